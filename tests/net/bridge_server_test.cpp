// The web bridge's server on 127.0.0.1, spoken to in raw HTTP from the test thread: the
// head and address checks, the PIN accounting, uploads of hostile names, the chunked
// protocol, the room check, downloads (token, stale links, swapped-in links), text, and
// the listing's cache (fresh at once after the bridge's own uploads, after a second for
// files put in from elsewhere, shared by concurrent requests).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "net/bridge/server.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

namespace tandemdesk::net::bridge {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The table of head checks writes this PIN out again inside a query string, so both must change
// together.
constexpr std::string_view k_pin = "135790";

// A directory that lives as long as the object. The destructor removes the whole tree, so each
// directory should have one owner only.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "tdbridge-XXXXXX").string();
        // mkdtemp replaces the six X's in place, which is why the template is a modifiable string
        // and the path is taken only afterwards.
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        // With an error code the removal does not throw for file system errors, which would end
        // the program from a destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The status stays 0 when the connection ended before a whole head had come, so a cut connection
// fails a status check instead of passing for an answer.
struct Answer {
    int status = 0;
    std::string head;
    std::string body;
    // Finds "\r\nName: " with the exact spelling and returns what follows up to the line's end, or
    // an empty string if the header is missing. The 4 covers the line break before the name and
    // the colon and blank after it.
    std::string header(std::string_view name) const {
        const auto at = head.find("\r\n" + std::string(name) + ": ");
        if (at == std::string::npos) return {};
        const auto from = at + 4 + name.size();
        return head.substr(from, head.find("\r\n", from) - from);
    }
    // Parsing does not throw: a body that is no JSON gives a discarded value. Calling value() on
    // that does throw, so a test expecting an error object still fails.
    json body_json() const { return json::parse(body, nullptr, false); }
};

// Each test gets its own folder, runtime, clock and running server. The server works on the
// runtime's threads while the test thread speaks to it over blocking sockets, so effects that come
// after an answer, or without one, have to be polled for.
class BridgeServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // One level below the temporary directory, so a test can look beside it for anything that
        // landed outside.
        folder_ = dir_.path() / "Tandemdesk";
        BridgeOptions options;
        options.lan = Lan{asio::ip::make_address_v4("127.0.0.1"), 8};
        // Port 0 lets the system pick a free one, so host_ can only be put together after the
        // start.
        options.port = 0;
        options.folder = folder_;
        options.pin = std::string(k_pin);
        options.shared_text = text_;
        options.space = space_;
        // Nothing here waits for a time limit; the clock moves only when a test says so.
        options.clock = &clock_;
        // The test keeps the receiving end, and events wait there until take_events() fetches
        // them.
        auto channel = rt::make_unbounded_channel<BridgeEvent>();
        options.events = std::move(channel.sender);
        events_.emplace(std::move(channel.receiver));
        auto started = runtime_.block_on(BridgeServer::start(runtime_, std::move(options)));
        ASSERT_TRUE(started) << started.error().text();
        server_ = std::move(*started);
        host_ = fmt::format("127.0.0.1:{}", server_->port());
    }
    // The server is stopped while the runtime can still run its coroutine, then destroyed, and
    // only then is the runtime shut down. Tests that stop the server themselves lead to a second
    // stop here. The pointer is empty if the start failed.
    void TearDown() override {
        if (server_) runtime_.block_on(server_->stop());
        server_.reset();
        runtime_.shutdown();
    }

    // Uses only blocking calls, so io_ is never run. The socket closes when the caller drops it.
    asio::ip::tcp::socket connect() {
        asio::ip::tcp::socket s(io_);
        s.connect({asio::ip::make_address("127.0.0.1"), server_->port()});
        return s;
    }

    // Sends one request on a connection of its own and reads until the server closes it, so it
    // would hang on a connection that was kept open. The error code takes the end of the stream,
    // which is the normal way for the read to finish.
    Answer exchange(const std::string& raw) {
        auto s = connect();
        asio::write(s, asio::buffer(raw));
        std::string all;
        std::error_code ec;
        asio::read(s, asio::dynamic_buffer(all), ec);
        Answer a;
        const auto end = all.find("\r\n\r\n");
        if (end == std::string::npos) return a;
        // Keeps the line break after the last header, because header() looks for one at the end of
        // each value.
        a.head = all.substr(0, end + 2);
        a.body = all.substr(end + 4);
        if (all.starts_with("HTTP/1.1 ")) a.status = std::stoi(all.substr(9, 3));
        return a;
    }

    // Content-Length is added only when a body is passed, and an empty body counts as one. A test
    // that wants to promise more bytes than it sends passes its own Content-Length and appends the
    // data itself.
    std::string request(std::string_view method, std::string_view path, std::vector<std::string> headers = {},
                        std::optional<std::string> body = std::nullopt) {
        std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", method, path, host_);
        for (const auto& h : headers) out += h + "\r\n";
        if (body) out += fmt::format("Content-Length: {}\r\n", body->size());
        out += "\r\n";
        if (body) out += *body;
        return out;
    }
    std::string pin_header() const { return "X-Pin: " + std::string(k_pin); }

    // The name goes into the header as it is, so callers do the percent-encoding.
    Answer upload(std::string_view name, const std::string& body) {
        return exchange(request("POST", "/api/upload", {pin_header(), "X-Name: " + std::string(name)}, body));
    }

    // Empties the queue without waiting. A test that cares only about later events calls it once
    // beforehand and drops the result; one that expects an event from a background task has to
    // call it repeatedly.
    std::vector<BridgeEvent> take_events() {
        std::vector<BridgeEvent> out;
        while (auto e = events_->try_recv()) out.push_back(std::move(*e));
        return out;
    }

    // The error code makes a missing .webtmp give an empty list, so an empty result means that
    // nothing is staged, not that the folder exists.
    std::vector<fs::path> staged() const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder_ / ".webtmp", ec)) out.push_back(e.path());
        return out;
    }

    // Declared before the runtime and the server, and so destroyed after both: the server was
    // given its address.
    rt::ManualClock clock_;
    // The test that holds up the listing builds occupies all four blocking threads, so its count
    // of holders must follow this number.
    rt::Runtime runtime_{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4}};
    TempDir dir_;
    fs::path folder_;
    rt::Watch<std::string> text_{std::string("offered text")};
    // Can be set while the server runs: the room test changes it after the start and the next
    // upload is judged by the new reading.
    rt::Watch<SpaceReading> space_{SpaceReading{}};
    std::optional<rt::Receiver<BridgeEvent>> events_;
    std::unique_ptr<BridgeServer> server_;
    std::string host_;
    asio::io_context io_;
};

// The request is made by a function because the host contains the port, which is known only once
// the server has started.
struct HeadCase {
    const char* name;
    std::function<std::string(const std::string& host)> raw;
    int status;
    std::string error;  // the answer's "error"; empty: not checked
};

TEST_F(BridgeServerTest, HeadAndAddressChecksAnswerAsTheTableSays) {
    const std::vector<HeadCase> cases{
        {"a second Host", [](auto& h) { return "GET / HTTP/1.1\r\nHost: " + h + "\r\nHost: " + h + "\r\n\r\n"; }, 400,
         "more than one Host header"},
        {"localhost with our port",
         [this](auto&) { return fmt::format("GET / HTTP/1.1\r\nHost: localhost:{}\r\n\r\n", server_->port()); }, 403,
         "host not allowed"},
        {"no Host", [](auto&) { return std::string("GET / HTTP/1.1\r\n\r\n"); }, 403, "host not allowed"},
        {"Origin null", [](auto& h) { return "GET / HTTP/1.1\r\nHost: " + h + "\r\nOrigin: null\r\n\r\n"; }, 403,
         "origin not allowed"},
        {"our own Origin", [](auto& h) { return "GET / HTTP/1.1\r\nHost: " + h + "\r\nOrigin: http://" + h + "\r\n\r\n"; },
         200, ""},
        {"differing Content-Length",
         [](auto& h) {
             // The body has four bytes, enough for either length, so the refusal comes from the
             // two headers disagreeing.
             return "POST /api/text HTTP/1.1\r\nHost: " + h + "\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd";
         },
         400, "conflicting content-length"},
        {"Transfer-Encoding",
         [](auto& h) { return "POST /api/upload HTTP/1.1\r\nHost: " + h + "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"; },
         400, "content-length bodies only"},
        {"Transfer-Encoding and Content-Length",
         [](auto& h) {
             return "POST /api/upload HTTP/1.1\r\nHost: " + h + "\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n";
         },
         400, "content-length bodies only"},
        {"a head of 8193 bytes",
         [](auto& h) {
             // The padding is worked out so that the whole head, with the 4 bytes of its final
             // line breaks, has 8193 bytes, one above the limit.
             std::string head = "GET /nothing HTTP/1.1\r\nHost: " + h + "\r\nX-Pad: ";
             head += std::string(8193 - head.size() - 4, 'p') + "\r\n\r\n";
             return head;
         },
         431, "request head too large"},
        {"a head of exactly 8192 bytes",
         [](auto& h) {
             // The same head one byte shorter gets past the size check and reaches the routing,
             // where the unknown path gives 404.
             std::string head = "GET /nothing HTTP/1.1\r\nHost: " + h + "\r\nX-Pad: ";
             head += std::string(8192 - head.size() - 4, 'p') + "\r\n\r\n";
             return head;
         },
         404, "not found"},
        {"20 KiB without an end of head", [](auto&) { return "GET / HTTP/1.1\r\nX: " + std::string(20'000, 'x'); }, 431,
         "request head too large"},
        {"lower-case method", [](auto& h) { return "get / HTTP/1.1\r\nHost: " + h + "\r\n\r\n"; }, 400, "bad method"},
        {"HEAD", [](auto& h) { return "HEAD / HTTP/1.1\r\nHost: " + h + "\r\n\r\n"; }, 405, "method not allowed"},
        {"PUT text", [](auto& h) { return "PUT /api/text HTTP/1.1\r\nHost: " + h + "\r\n\r\n"; }, 405,
         "method not allowed"},
        {"GET of an upload route", [](auto& h) { return "GET /api/upload HTTP/1.1\r\nHost: " + h + "\r\n\r\n"; }, 404,
         "not found"},
        {"listing with a trailing slash", [](auto& h) { return "GET /api/list/ HTTP/1.1\r\nHost: " + h + "\r\n\r\n"; },
         404, "not found"},
        {"listing without a PIN", [](auto& h) { return "GET /api/list HTTP/1.1\r\nHost: " + h + "\r\n\r\n"; }, 401,
         "wrong PIN"},
        {"download with the PIN in the query",
         [](auto& h) { return "GET /api/file/0/a?pin=135790 HTTP/1.1\r\nHost: " + h + "\r\n\r\n"; }, 401, "wrong PIN"},
    };
    for (const auto& c : cases) {
        const auto a = exchange(c.raw(host_));
        EXPECT_EQ(a.status, c.status) << c.name;
        if (!c.error.empty()) {
            EXPECT_EQ(a.body_json().value("error", ""), c.error) << c.name;
        }
        // Errors must carry these headers just as the page does, and the search text fixes their
        // order as well.
        EXPECT_NE(a.head.find("\r\nConnection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"),
                  std::string::npos)
            << c.name;
    }
}

TEST_F(BridgeServerTest, RequestsWithoutAPinCountNothingWrongOnesLockTheAddressOut) {
    // Twenty is more than the five wrong PINs an address may send and the ten that unknown
    // addresses share, so the 200 that follows shows that none of these was counted.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(exchange(request("GET", "/api/list")).status, 401);
    EXPECT_EQ(exchange(request("GET", "/api/list", {pin_header()})).status, 200);
    // The fifth of these trips the lockout but is itself still answered 401; the 429 begins with
    // the next request, though that one carries the right PIN.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(exchange(request("GET", "/api/list", {"X-Pin: 000000"})).status, 401);
    const auto locked = exchange(request("GET", "/api/list", {pin_header()}));
    EXPECT_EQ(locked.status, 429);
    EXPECT_EQ(locked.header("Retry-After"), "60");
    EXPECT_EQ(locked.body, R"({"error":"too many attempts","retry_after_s":60})");
    clock_.advance(std::chrono::seconds(43));
    // 43 of the 60 seconds have passed, which leaves 17.
    EXPECT_EQ(exchange(request("GET", "/api/list", {pin_header()})).header("Retry-After"), "17");
    EXPECT_EQ(exchange(request("GET", "/")).status, 200) << "the page never touches the PIN";
    const auto events = take_events();
    // Only the trip is reported: the two requests refused during the lockout add no event.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<ev::PinLockout>(events[0]).peer_ip, "127.0.0.1");
}

TEST_F(BridgeServerTest, HostileNamesLandAsOneCleanNameInsideTheFolder) {
    // Pairs of the header as sent and the name that must land. Both kinds of slash separate parts
    // and the last part is kept; a name with nothing left becomes "received-file". The leading dot
    // of ".webtmp" is dropped, so an upload cannot take the staging folder's name, and 300 letters
    // are cut to 200.
    const std::vector<std::pair<std::string, std::string>> names{
        {"..%2F..%2Fx", "x"},           {"%2e%2e%2f", "received-file"}, {"%2Fetc%2Fpasswd", "passwd"},
        {"a%5Cb", "b"},                 {".webtmp", "webtmp"},          {std::string(300, 'z'), std::string(200, 'z')},
        {"%E2%82%AC.txt", "€.txt"},
    };
    for (const auto& [header, landed] : names) {
        const auto a = upload(header, "body");
        ASSERT_EQ(a.status, 200) << header << " " << a.body;
        EXPECT_EQ(a.body_json().value("name", ""), landed);
        EXPECT_TRUE(fs::is_regular_file(folder_ / landed)) << landed;
    }
    // A zero byte, an overlong UTF-8 form of a dot and a percent sign without hex digits: these
    // are refused, not cleaned up.
    for (const char* refused : {"%00", "%C0%AE", "%zz"}) {
        const auto a = upload(refused, "body");
        EXPECT_EQ(a.status, 400) << refused;
        EXPECT_EQ(a.body_json().value("error", ""), "missing or malformed X-Name");
    }
    EXPECT_EQ(exchange(request("POST", "/api/upload", {pin_header()}, "x")).status, 400) << "no X-Name";
    std::size_t outside = 0;
    // Counts whatever stands beside the bridge's folder, where a name that climbed one level would
    // have landed.
    for (const auto& e : fs::directory_iterator(dir_.path())) outside += e.path() != folder_;
    EXPECT_EQ(outside, 0u);
    EXPECT_TRUE(staged().empty());
}

TEST_F(BridgeServerTest, AStagingFolderPlantedAsALinkIsRefusedNeverFollowed) {
    ASSERT_EQ(upload("first.txt", "x").status, 200);
    // The first upload has created the staging folder, and only its owner may have access to it.
    EXPECT_EQ(fs::status(folder_ / ".webtmp").permissions() & fs::perms::all, fs::perms::owner_all);
    fs::remove_all(folder_ / ".webtmp");
    const auto elsewhere = dir_.path() / "elsewhere";
    fs::create_directory(elsewhere);
    // From here on .webtmp leads to a real, writable directory, so the uploads would succeed if
    // the link were followed.
    fs::create_directory_symlink(elsewhere, folder_ / ".webtmp");
    EXPECT_EQ(upload("second.txt", "x").body_json().value("error", ""), "upload failed");
    // The chunked way is tried as well as the single upload, as each of them has to stage a file.
    const auto begun = exchange(request("POST", "/api/upload/begin", {pin_header(), "X-Name: b.bin", "X-Size: 9"}));
    EXPECT_EQ(begun.status, 500);
    EXPECT_TRUE(begun.body_json().value("error", "").starts_with("could not start the upload: ")) << begun.body;
    EXPECT_TRUE(fs::is_empty(elsewhere));
    runtime_.block_on(server_->stop());
    EXPECT_TRUE(fs::is_directory(elsewhere)) << "the stop removes the link, not what it names";
    // symlink_status looks at the link itself. A plain exists() would follow it and answer for the
    // directory behind it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder_ / ".webtmp")));
}

TEST_F(BridgeServerTest, SameNameTwiceLandsUnderTwoNamesWithTwoIds) {
    ASSERT_EQ(upload("photo.jpg", "one").status, 200);
    const auto second = upload("photo.jpg", "two");
    EXPECT_EQ(second.body_json().value("name", ""), "photo (2).jpg");
    std::vector<std::string> received;
    for (const auto& e : take_events()) {
        if (auto* r = std::get_if<ev::FileReceived>(&e)) {
            received.push_back(r->id);
            // The event carries the name the phone asked for, also for the file that landed as
            // "photo (2).jpg"; the ids tell the two apart.
            EXPECT_EQ(r->name, "photo.jpg");
        }
    }
    ASSERT_EQ(received.size(), 2u);
    EXPECT_NE(received[0], received[1]);
    // A body of zero bytes is a valid upload and must still leave a file.
    EXPECT_EQ(upload("empty.bin", "").status, 200);
    EXPECT_EQ(fs::file_size(folder_ / "empty.bin"), 0u);
}

TEST_F(BridgeServerTest, ChunkedUploadRealignsFinishesOnceAndAnswersARepeatedFinishTheSame) {
    const auto begun = exchange(request("POST", "/api/upload/begin", {pin_header(), "X-Name: big.bin", "X-Size: 10"}));
    ASSERT_EQ(begun.status, 200) << begun.body;
    const auto id = begun.body_json().value("id", "");
    ASSERT_EQ(id.size(), 36u);
    const auto chunk = [&](std::uint64_t offset, std::string body) {
        return exchange(request("POST", "/api/upload/chunk",
                                {pin_header(), "X-Id: " + id, fmt::format("X-Offset: {}", offset)}, std::move(body)));
    };
    EXPECT_EQ(chunk(0, "012345").body, R"({"written":6})");
    // What a phone does when the answer to its first chunk got lost. The 409 names the 6 bytes
    // already written, so the phone knows where to go on.
    const auto replayed = chunk(0, "012345");
    EXPECT_EQ(replayed.status, 409);
    EXPECT_EQ(replayed.body, R"({"error":"offset mismatch","written":6})");
    // 6 + 5 = 11 bytes would pass the declared 10. The chunk is refused as a whole: the four right
    // bytes are accepted at offset 6 afterwards.
    EXPECT_EQ(chunk(6, "6789X").body_json().value("error", ""), "chunk runs past the declared size");
    // Finishing too early is refused but does not end the upload, which goes on with the next
    // chunk.
    const auto early = exchange(request("POST", "/api/upload/finish", {pin_header(), "X-Id: " + id}));
    EXPECT_EQ(early.body, R"({"error":"upload incomplete","written":6})");
    EXPECT_EQ(chunk(6, "6789").status, 200);
    const auto finished = exchange(request("POST", "/api/upload/finish", {pin_header(), "X-Id: " + id}));
    EXPECT_EQ(finished.body, R"({"name":"big.bin","size":10})");
    // The same answer again, so a phone that missed the first one can repeat the request without
    // getting an error or a second file.
    EXPECT_EQ(exchange(request("POST", "/api/upload/finish", {pin_header(), "X-Id: " + id})).body, finished.body);
    std::ifstream landed(folder_ / "big.bin");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(landed), {}), "0123456789");
    EXPECT_TRUE(staged().empty());
    // Aborting an id the server does not know is answered like a success.
    EXPECT_EQ(exchange(request("POST", "/api/upload/abort", {pin_header(), "X-Id: nothing"})).body, "{}");
}

TEST_F(BridgeServerTest, RoomIsTheUsableSpaceLessWhatRegisteredUploadsStillOwe) {
    // The last number is the one the answers give as sendable, 100 bytes, so an upload of 101 is
    // the smallest that must fail.
    space_.set(SpaceReading{10'000, 2'000, 100});
    const auto too_big = upload("a.bin", std::string(101, 'a'));
    EXPECT_EQ(too_big.status, 413);
    EXPECT_EQ(too_big.body_json().value("error", ""), "not enough disk space on the computer — 100 bytes sendable");
    // Registering is enough to reserve the room: no byte has been sent yet, but the next upload
    // finds only 100 - 60 = 40 left.
    ASSERT_EQ(exchange(request("POST", "/api/upload/begin", {pin_header(), "X-Name: b.bin", "X-Size: 60"})).status, 200);
    const auto second = exchange(request("POST", "/api/upload/begin", {pin_header(), "X-Name: c.bin", "X-Size: 50"}));
    EXPECT_EQ(second.status, 413);
    EXPECT_EQ(second.body_json().value("error", ""), "not enough disk space on the computer — 40 bytes sendable");
    // Exactly the remaining 40 bytes fit, so the limit itself is still allowed.
    EXPECT_EQ(upload("d.bin", std::string(40, 'd')).status, 200);
}

TEST_F(BridgeServerTest, DownloadsTakeTheTokenAndRefuseStaleLinksAndSwappedInFiles) {
    ASSERT_EQ(upload("a.txt", "alpha").status, 200);
    ASSERT_EQ(upload("b.txt", "beta").status, 200);
    const auto listed = exchange(request("GET", "/api/list", {pin_header()}));
    EXPECT_EQ(listed.body, R"({"files":[{"i":0,"name":"a.txt","size":5},{"i":1,"name":"b.txt","size":4}]})");
    const auto cookie = listed.header("Set-Cookie");
    ASSERT_TRUE(cookie.starts_with("tdx=")) << listed.head;
    EXPECT_NE(cookie.find("; HttpOnly; SameSite=Strict"), std::string::npos);
    // Sends back only the name and value, as a browser does; the attributes after the first
    // semicolon are meant for the client.
    const auto token = "Cookie: " + cookie.substr(0, cookie.find(';'));

    const auto got = exchange(request("GET", "/api/file/1/b.txt", {token}));
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "beta");
    EXPECT_EQ(got.header("Content-Length"), "4");
    EXPECT_EQ(exchange(request("GET", "/api/file/1/b.txt", {"Cookie: tdx=stale"})).status, 401);
    EXPECT_EQ(exchange(request("GET", "/api/file/1/b.txt")).status, 401);
    // Number 0 is a.txt, so this path's number and name disagree. Without the comparison an old
    // link would quietly deliver another file.
    EXPECT_EQ(exchange(request("GET", "/api/file/0/b.txt", {token})).body_json().value("error", ""),
              "no such file — refresh the list")
        << "a number whose file has another name";
    EXPECT_EQ(exchange(request("GET", "/api/file/1/b.txt", {pin_header()})).status, 200) << "the PIN serves too";

    // The clock stands still, so the cached listing still knows a.txt. The number and name match,
    // and the link has to be noticed when the file is opened.
    fs::remove(folder_ / "a.txt");
    fs::create_symlink("/etc/passwd", folder_ / "a.txt");
    EXPECT_EQ(exchange(request("GET", "/api/file/0/a.txt", {token})).body_json().value("error", ""),
              "the file vanished — refresh the list");
    fs::remove(folder_ / "b.txt");
    // An ordinary open of a FIFO for reading waits until someone writes to it, so the request
    // would hang instead of being answered.
    ASSERT_EQ(::mkfifo((folder_ / "b.txt").c_str(), 0600), 0);
    EXPECT_EQ(exchange(request("GET", "/api/file/1/b.txt", {token})).status, 404) << "a FIFO never blocks a thread";
    // Changes made from elsewhere show once the listing has served its second.
    clock_.advance(std::chrono::seconds(1));
    EXPECT_EQ(exchange(request("GET", "/api/list", {pin_header()})).body, R"({"files":[]})")
        << "links, FIFOs and hidden entries are not listed";
}

// Keeps the listing's order, which the tests compare, and gives an empty list when the answer has
// no "files".
std::vector<std::string> listed_names(const json& listing) {
    std::vector<std::string> out;
    for (const auto& row : listing.value("files", json::array())) out.push_back(row.value("name", ""));
    return out;
}

TEST_F(BridgeServerTest, AFileTheBridgeLandsIsListedAtOnce) {
    // Puts an empty listing into the cache first; without it the listing after the upload would be
    // a first walk and would prove nothing about the cache.
    ASSERT_EQ(exchange(request("GET", "/api/list", {pin_header()})).body, R"({"files":[]})");
    ASSERT_EQ(upload("one.txt", "1").status, 200);
    EXPECT_EQ(exchange(request("GET", "/api/list", {pin_header()})).body, R"({"files":[{"i":0,"name":"one.txt","size":1}]})")
        << "the clock has not moved: the bridge's own upload dropped the cached listing";

    const auto begun = exchange(request("POST", "/api/upload/begin", {pin_header(), "X-Name: two.txt", "X-Size: 2"}));
    const auto id = begun.body_json().value("id", "");
    // Now all bytes are there but the upload is not finished, so the file is still in the staging
    // folder and must not show.
    ASSERT_EQ(exchange(request("POST", "/api/upload/chunk", {pin_header(), "X-Id: " + id, "X-Offset: 0"}, "22")).status, 200);
    EXPECT_EQ(listed_names(exchange(request("GET", "/api/list", {pin_header()})).body_json()),
              std::vector<std::string>{"one.txt"})
        << "a staged upload is not listed";
    ASSERT_EQ(exchange(request("POST", "/api/upload/finish", {pin_header(), "X-Id: " + id})).status, 200);
    EXPECT_EQ(listed_names(exchange(request("GET", "/api/list", {pin_header()})).body_json()),
              (std::vector<std::string>{"one.txt", "two.txt"}))
        << "a chunked upload's finish drops it too";
}

TEST_F(BridgeServerTest, AFilePutInFromElsewhereIsListedOnceTheListingHasServedItsSecond) {
    ASSERT_EQ(upload("first.txt", "1").status, 200);
    ASSERT_EQ(listed_names(exchange(request("GET", "/api/list", {pin_header()})).body_json()),
              std::vector<std::string>{"first.txt"});
    // The stream is a temporary, so the file is written and closed by the end of this statement,
    // before the next request is sent.
    std::ofstream(folder_ / "outside.txt") << "from elsewhere";
    clock_.advance(std::chrono::milliseconds(999));
    EXPECT_EQ(listed_names(exchange(request("GET", "/api/list", {pin_header()})).body_json()),
              std::vector<std::string>{"first.txt"})
        << "within its second the listing answers without walking the folder";
    // Completes the 1000 ms: at exactly one second the listing no longer counts as fresh. The new
    // file has 14 bytes, the length of "from elsewhere".
    clock_.advance(std::chrono::milliseconds(1));
    const auto walked_again = exchange(request("GET", "/api/list", {pin_header()}));
    EXPECT_EQ(walked_again.body,
              R"({"files":[{"i":0,"name":"first.txt","size":1},{"i":1,"name":"outside.txt","size":14}]})");
    fs::remove(folder_ / "outside.txt");
    clock_.advance(std::chrono::seconds(1));
    EXPECT_EQ(listed_names(exchange(request("GET", "/api/list", {pin_header()})).body_json()),
              std::vector<std::string>{"first.txt"})
        << "and a file removed from elsewhere goes the same way";

    // The listing just made is still fresh, so a plain request does not see this file and one with
    // X-Refresh does.
    std::ofstream(folder_ / "refreshed.txt") << "r";
    EXPECT_EQ(listed_names(exchange(request("GET", "/api/list", {pin_header()})).body_json()),
              std::vector<std::string>{"first.txt"});
    EXPECT_EQ(listed_names(exchange(request("GET", "/api/list", {pin_header(), "X-Refresh: 1"})).body_json()),
              (std::vector<std::string>{"first.txt", "refreshed.txt"}))
        << "the page's Refresh button walks the folder at once";
    EXPECT_EQ(listed_names(exchange(request("GET", "/api/list", {pin_header()})).body_json()),
              (std::vector<std::string>{"first.txt", "refreshed.txt"}))
        << "and what it walked answers the next requests";
}

TEST_F(BridgeServerTest, ALinkOfAnEarlierListingWhoseNumberNowNamesAnotherFileIs404) {
    ASSERT_EQ(upload("b.txt", "beta").status, 200);
    ASSERT_EQ(exchange(request("GET", "/api/list", {pin_header()})).body, R"({"files":[{"i":0,"name":"b.txt","size":4}]})");
    ASSERT_EQ(exchange(request("GET", "/api/file/0/b.txt", {pin_header()})).body, "beta");
    // Through the bridge: "a.txt" sorts first, so b.txt is number 1 from the next listing on.
    ASSERT_EQ(upload("a.txt", "alpha").status, 200);
    // The upload has dropped the cached listing, yet the numbers handed out earlier stay in force
    // until the next listing, so 0 still means b.txt.
    EXPECT_EQ(exchange(request("GET", "/api/file/0/b.txt", {pin_header()})).body, "beta")
        << "until a listing is made, the numbering is the one the phone was shown";
    ASSERT_EQ(listed_names(exchange(request("GET", "/api/list", {pin_header()})).body_json()),
              (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(exchange(request("GET", "/api/file/0/b.txt", {pin_header()})).body_json().value("error", ""),
              "no such file — refresh the list");
    EXPECT_EQ(exchange(request("GET", "/api/file/1/b.txt", {pin_header()})).body, "beta");

    // From elsewhere: "0.txt" sorts first; once the listing is walked again, 1 names a.txt.
    std::ofstream(folder_ / "0.txt") << "zero";
    clock_.advance(std::chrono::seconds(1));
    ASSERT_EQ(listed_names(exchange(request("GET", "/api/list", {pin_header()})).body_json()),
              (std::vector<std::string>{"0.txt", "a.txt", "b.txt"}));
    // Number 1 was b.txt a moment ago and is a.txt now, so the old link must fail rather than send
    // the wrong file.
    EXPECT_EQ(exchange(request("GET", "/api/file/1/b.txt", {pin_header()})).status, 404);
    EXPECT_EQ(exchange(request("GET", "/api/file/2/b.txt", {pin_header()})).body, "beta");
    EXPECT_EQ(exchange(request("GET", "/api/file/0/0.txt", {pin_header()})).body, "zero");
}

// Holds blocking-pool threads until opened.
class Gate {
public:
    // Checks the flag before sleeping, so a thread that arrives after open() goes straight
    // through.
    void wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return open_; });
    }
    void open() {
        {
            // The flag changes under the mutex, so a waiter cannot read it as closed and then go
            // to sleep after the notification has passed.
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Holds both arguments by reference, so the runtime and the gate must outlive the task; the test
// joins the tasks before its gate goes away.
asio::awaitable<void> hold_a_blocking_thread(rt::Runtime& runtime, Gate& gate) {
    co_await runtime.spawn_blocking([&gate] { gate.wait(); });
}

TEST_F(BridgeServerTest, ListingsShareTheBuildUnderWayUnlessItWasAskedForBeforeTheirSecond) {
    // Every pool thread held: a listing's build waits in the pool's queue, where it counts
    // as blocking work in flight, so the builds begun can be counted.
    fs::create_directories(folder_);
    Gate gate;
    std::vector<rt::TaskHandle> holders;
    // One holder for each of the four blocking threads. With fewer, a listing's build would run at
    // once and the count could not be relied on.
    for (int i = 0; i < 4; ++i) holders.push_back(runtime_.spawn(hold_a_blocking_thread(runtime_, gate), "hold"));
    // Polls for up to five seconds, 500 times 10 ms, and then compares once more, so a count that
    // is never reached gives false instead of a hang.
    const auto in_flight_reaches = [&](std::size_t n) {
        for (int i = 0; i < 500 && runtime_.blocking_in_flight() != n; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return runtime_.blocking_in_flight() == n;
    };
    ASSERT_TRUE(in_flight_reaches(4));
    // Sized before the clients start: each thread writes only its own element and the vector does
    // not grow, so no lock is needed.
    std::vector<Answer> answers(5);
    std::vector<std::thread> clients;
    const auto list_into = [&](std::size_t at) {
        clients.emplace_back([&, at] { answers[at] = exchange(request("GET", "/api/list", {pin_header()})); });
    };
    list_into(0);
    list_into(1);
    // The four held threads and one build make 5. The pause that follows gives a second build time
    // to appear if the other request were to begin one.
    EXPECT_TRUE(in_flight_reaches(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(runtime_.blocking_in_flight(), 5u) << "the second request waits for the first one's build";

    std::ofstream(folder_ / "outside.txt") << "x";
    // The build in the queue was now asked for a full second ago, so the next request may not rely
    // on it and begins its own, making 6.
    clock_.advance(std::chrono::seconds(1));
    list_into(2);
    EXPECT_TRUE(in_flight_reaches(6)) << "a build asked for a second ago may have walked before the file came";
    list_into(3);
    list_into(4);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(runtime_.blocking_in_flight(), 6u) << "these share the build asked for in their second";

    // Has to come before the joins: the clients wait for builds that are queued behind the held
    // threads.
    gate.open();
    for (auto& c : clients) c.join();
    for (auto& h : holders) h.blocking_join();
    for (std::size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i].status, 200) << i;
    // Only the last three answers must show the file. The first two were asked for before it was
    // written, so for them just the status is checked.
    for (std::size_t i = 2; i < answers.size(); ++i) {
        EXPECT_EQ(answers[i].body, R"({"files":[{"i":0,"name":"outside.txt","size":1}]})") << i;
    }
}

TEST_F(BridgeServerTest, ConcurrentListingsWhileFilesLandAreAllWholeAndSeeEveryLandedFile) {
    constexpr int k_files = 12;
    constexpr int k_listers = 3;  // with the uploader, at most 8 places taken even while the last ones close
    // Keeps the listing threads going while files land. It is cleared before they are joined, as
    // they would otherwise never end.
    std::atomic<bool> uploading{true};
    std::atomic<int> listings{0};
    // The threads collect what they find here under the mutex, and the test thread reports it all
    // in one assertion after the joins.
    std::vector<std::string> problems;
    std::mutex problems_mutex;
    const auto problem = [&](std::string what) {
        std::lock_guard lock(problems_mutex);
        problems.push_back(std::move(what));
    };
    // A whole listing: numbered 0..n-1 in name order, names among those uploaded.
    const auto check = [&](const Answer& a) -> std::vector<std::string> {
        if (a.status != 200) {
            problem(fmt::format("status {}: {}", a.status, a.body));
            return {};
        }
        const auto body = a.body_json();
        const auto names = listed_names(body);
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (body["files"][i].value("i", -1) != static_cast<int>(i)) problem("numbering: " + a.body);
            // Each file is named f and a number and holds "abc", so a listed size other than 3 is
            // not a whole file.
            if (!names[i].starts_with("f") || body["files"][i].value("size", 0) != 3) problem("row: " + a.body);
        }
        if (!std::is_sorted(names.begin(), names.end())) problem("order: " + a.body);
        return names;
    };
    std::vector<std::thread> listers;
    for (int t = 0; t < k_listers; ++t) {
        listers.emplace_back([&] {
            while (uploading) {
                check(exchange(request("GET", "/api/list", {pin_header()})));
                ++listings;
            }
        });
    }
    for (int n = 0; n < k_files; ++n) {
        const auto name = fmt::format("f{:02}.txt", n);
        // Files 2, 5, 8 and 11 are written directly into the folder; the other eight go through
        // the bridge, which must list them without the clock moving.
        if (n % 3 == 2) {
            // From elsewhere: listed by every request that comes once its second has passed,
            // even while a walk begun before it is still under way.
            std::ofstream(folder_ / name) << "abc";
            clock_.advance(std::chrono::seconds(1));
        } else if (const auto landed = upload(name, "abc"); landed.status != 200) {
            problem("upload: " + landed.body);
        }
        const auto names = check(exchange(request("GET", "/api/list", {pin_header()})));
        // The two-digit numbers sort in the order the files land, so the newest must be the last
        // name. When check() found an error it returned no names, and the size comparison keeps
        // back() from being called on an empty list.
        if (names.size() != static_cast<std::size_t>(n + 1) || names.back() != name) {
            problem(fmt::format("after {} landed: {}", name, fmt::join(names, ",")));
        }
    }
    uploading = false;
    for (auto& t : listers) t.join();
    EXPECT_TRUE(problems.empty()) << fmt::format("{}", fmt::join(problems, "\n"));
    // Without this the test could pass although no listing ever ran alongside the uploads.
    EXPECT_GT(listings.load(), 0);
}

TEST_F(BridgeServerTest, TextGoesBothWays) {
    EXPECT_EQ(exchange(request("GET", "/api/text", {pin_header()})).body, "offered text");
    EXPECT_EQ(exchange(request("POST", "/api/text", {pin_header()}, "from the phone")).body, "{}");
    // The byte ff occurs in no UTF-8 text. The size tried next, 65,537, is one byte above 64 KiB.
    EXPECT_EQ(exchange(request("POST", "/api/text", {pin_header()}, "\xff")).body_json().value("error", ""),
              "text must be UTF-8");
    EXPECT_EQ(exchange(request("POST", "/api/text", {pin_header()}, std::string(65'537, 't'))).status, 413);
    const auto events = take_events();
    // Only the accepted text may reach the owner; the two refused ones leave no event.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<ev::TextReceived>(events[0]).text, "from the phone");
}

TEST_F(BridgeServerTest, EightConnectionsFromOneAddressThenBusy) {
    std::vector<asio::ip::tcp::socket> idle;
    // These send nothing and still take up a place each, so it is open connections that are
    // limited, not requests.
    for (int i = 0; i < 8; ++i) idle.push_back(connect());
    // The accept loop sees them in order; the ninth is answered busy by a task of its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto busy = exchange(request("GET", "/"));
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, R"({"error":"busy"})");
    idle.clear();
    Answer served;
    // The server notices the closed connections in its own time, so the request is repeated for
    // about a second before the test gives up.
    for (int i = 0; i < 50 && served.status != 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        served = exchange(request("GET", "/"));
    }
    EXPECT_EQ(served.status, 200) << "places come back as connections close";
}

// Returns a copy of the first event of the wanted type, because callers pass the temporary result
// of take_events(). The other events of that batch are lost to the test.
template <typename E>
std::optional<E> first_of(const std::vector<BridgeEvent>& events) {
    for (const auto& e : events) {
        if (auto* x = std::get_if<E>(&e)) return *x;
    }
    return std::nullopt;
}

TEST_F(BridgeServerTest, IdleRegisteredUploadsAreSweptEveryMinute) {
    const auto begun = exchange(request("POST", "/api/upload/begin", {pin_header(), "X-Name: idle.bin", "X-Size: 9"}));
    const auto id = begun.body_json().value("id", "");
    ASSERT_EQ(staged().size(), 1u);
    take_events();
    // One second short of the 1800 that make 30 minutes, so the upload must survive a sweep that
    // happens now.
    clock_.advance(std::chrono::seconds(1799));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(staged().size(), 1u) << "not idle for 30 minutes yet";
    // Comes to 1860 s in all, a full minute past the limit, so a sweep that runs once a minute has
    // fallen due.
    clock_.advance(std::chrono::seconds(61));
    std::optional<ev::UploadFailed> failed;
    // The clock jumps but the sweep runs in its own task, so the test polls in real time, for up
    // to about two seconds.
    for (int i = 0; i < 200 && !failed; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        failed = first_of<ev::UploadFailed>(take_events());
    }
    ASSERT_TRUE(failed) << "swept without waiting for another begin";
    EXPECT_EQ(failed->id, id);
    EXPECT_EQ(failed->reason, "upload abandoned (idle 30 min)");
    EXPECT_TRUE(staged().empty());
    // The id is forgotten along with the staged file, so the phone cannot finish an upload that
    // was swept.
    EXPECT_EQ(exchange(request("POST", "/api/upload/finish", {pin_header(), "X-Id: " + id})).status, 404);
}

TEST_F(BridgeServerTest, TheOwnerCancelsChunkedAndSingleUploads) {
    const auto begun = exchange(request("POST", "/api/upload/begin", {pin_header(), "X-Name: c.bin", "X-Size: 9"}));
    const auto chunked = begun.body_json().value("id", "");
    take_events();
    // The failure is expected in the queue as soon as this call returns, which is why the events
    // are read without polling.
    server_->cancel_upload(chunked);
    const auto cancelled = first_of<ev::UploadFailed>(take_events());
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->id, chunked);
    EXPECT_EQ(cancelled->reason, "cancelled");
    const auto late = exchange(request("POST", "/api/upload/chunk", {pin_header(), "X-Id: " + chunked, "X-Offset: 0"}, "abc"));
    EXPECT_EQ(late.body_json().value("error", ""), "unknown upload");

    auto s = connect();
    // Promises 99 bytes and sends 4, so the server keeps the upload open, waiting for the rest,
    // while the test cancels it.
    asio::write(s, asio::buffer(request("POST", "/api/upload", {pin_header(), "X-Name: s.bin", "Content-Length: 99"}) +
                                "part"));
    std::optional<ev::UploadStarted> started;
    // Waits for the start event, which carries the id needed for the cancel, and also for the
    // staged file, so that its removal can be observed later.
    for (int i = 0; i < 200 && (!started || staged().empty()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!started) started = first_of<ev::UploadStarted>(take_events());
    }
    ASSERT_TRUE(started);
    server_->cancel_upload(started->id);
    std::string rest;
    std::error_code ec;
    asio::read(s, asio::dynamic_buffer(rest), ec);
    // The phone gets no HTTP answer at all, only a connection that ends.
    EXPECT_TRUE(rest.empty()) << "cut, not answered: " << rest;
    const auto single = first_of<ev::UploadFailed>(take_events());
    ASSERT_TRUE(single);
    EXPECT_EQ(single->id, started->id);
    // The event is there at once, but the staged file may go a little later, so its removal is
    // polled for.
    for (int i = 0; i < 100 && !staged().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(staged().empty());
    EXPECT_FALSE(fs::exists(folder_ / "s.bin"));
    // The aborted connection unwinds without a word of its own: the row fails once.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Whatever is still in the queue after the pause counts as a failure, above all a second
    // report for the same upload.
    for (const auto& e : take_events()) ADD_FAILURE() << "an event after the cancel, alternative " << e.index();
}

TEST_F(BridgeServerTest, StopCutsConnectionsAndRemovesTheStagingFolder) {
    auto s = connect();
    const auto head = request("POST", "/api/upload", {pin_header(), "X-Name: cut.bin", "Content-Length: 1000"});
    // Sends 11 of the promised 1000 bytes, which keeps the connection busy in the middle of an
    // upload when the stop comes.
    asio::write(s, asio::buffer(head + "first bytes"));
    for (int i = 0; i < 100 && staged().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(staged().size(), 1u);
    // Must return although the client never sends the rest. The part received is neither kept in
    // the staging folder nor landed under its name.
    runtime_.block_on(server_->stop());
    std::string rest;
    std::error_code ec;
    asio::read(s, asio::dynamic_buffer(rest), ec);
    EXPECT_TRUE(ec) << "the connection was cut";
    EXPECT_FALSE(fs::exists(folder_ / ".webtmp"));
    EXPECT_FALSE(fs::exists(folder_ / "cut.bin"));
}

}  // namespace
}  // namespace tandemdesk::net::bridge
