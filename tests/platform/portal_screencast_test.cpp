// The ScreenCast portal thread against tests/peers/mock_portal.py on a private bus: the
// conversation and its failures, the restore token's file and its use, the time bounds and a
// stop that comes while the dialog is open. HOME and XDG_CONFIG_HOME point into a scratch
// folder for every test.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/video/portal_screencast.hpp"
#include "support/mock_portal.hpp"

namespace tandemdesk::platform::video {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::Json;
using Clock = std::chrono::steady_clock;

// Compared as a whole, so any change to the wording of this refusal has to be made here too.
constexpr const char* k_virtual_text =
    "this desktop's portal cannot create virtual displays (needs GNOME 44+ or KDE Plasma 6)";

// Holds one environment variable at a chosen value and puts the earlier state back at scope end.
// The environment belongs to the whole process, so change it only while no portal thread is
// running.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        // Copied before set() runs, because setenv and unsetenv may invalidate the pointer getenv
        // returned.
        if (const char* old = std::getenv(name)) old_ = old;
        set(value);
    }
    ~ScopedEnv() { set(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    // No value removes the variable, while an empty string sets it to empty. The token folder test
    // needs both states apart.
    void set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A file that cannot be opened reads as an empty string, so a missing file fails a comparison with
// expected text rather than throwing.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void put(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the content is written out
    // before a portal thread can read it.
    std::ofstream(p, std::ios::binary) << content;
}

class ScratchFolder {
public:
    ScratchFolder() {
        // mkdtemp replaces the X characters in place, so it needs this string's own writable
        // buffer. On failure path_ stays empty, which the tests check before use.
        std::string t = (fs::temp_directory_path() / "td-screencast-XXXXXX").string();
        if (::mkdtemp(t.data())) path_ = t;
    }
    ~ScratchFolder() {
        std::error_code ec;
        // The error_code overload reports failure without throwing, which matters in a destructor.
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Every launched thread must be joined or detached before the members go, since destroying a
// joinable std::thread ends the process. TearDown sees to that. Members are destroyed in reverse
// order, so the environment is restored before the scratch folder is removed, and the mock goes
// last.
class ScreenCastPortal : public ::testing::Test {
protected:
    void SetUp() override {
        if (!mock.up()) GTEST_SKIP() << "no dbus-daemon here";
        ASSERT_FALSE(scratch.path().empty());
        // Has to precede any launch: the token path comes from these variables, and the tests
        // write and replace that file.
        home.set(scratch.path().string());
        xdg.set(std::nullopt);
    }
    void TearDown() override {
        // Releasing the sender counts as a stop. It comes before the join because a thread that
        // handed over a stream keeps its session until it is stopped.
        stop_sender = {};
        // False when the test already joined its thread or never launched one, as after a skip.
        if (thread.joinable()) {
            EXPECT_TRUE(joins_within(10s)) << "the portal thread did not end";
        }
    }

    fs::path token_file() const { return scratch.path() / ".config/Tandemdesk/extend-portal-token"; }

    PortalOptions options() const {
        PortalOptions o;
        o.bus_address = mock.address();
        o.call_timeout = 5s;
        // Both bounds are shorter than the 15 seconds wait_reply allows, so a stalled step arrives
        // as its own error text instead of a missing reply.
        o.start_timeout = 10s;
        return o;
    }

    // Two one-way handoffs connect the test to the thread: the reply comes out, the stop goes in.
    // An earlier thread must have been joined or detached first, because assigning to a joinable
    // std::thread ends the process. That is why the tests call joins_within before launching
    // again.
    void launch(PortalOptions o, std::uint32_t cursor_mode = 4) {
        auto [reply_tx, reply_rx] = make_handoff<PortalReply>();
        auto [stop_tx, stop_rx] = make_handoff<bool>();
        reply = std::move(reply_rx);
        stop_sender = std::move(stop_tx);
        PortalThreadInput input{std::move(reply_tx), std::move(stop_rx), cursor_mode, std::move(o)};
        // A new flag for each launch, so a thread that was let go can only set its own and never
        // make a later one look finished.
        ended = std::make_shared<std::atomic<bool>>(false);
        // The lambda owns its input and shares the flag, so it holds no reference to the fixture
        // and may outlive it. It is mutable so that the input can be moved on.
        thread = std::thread([input = std::move(input), e = ended]() mutable {
            run_portal_thread(std::move(input));
            e->store(true);
        });
    }
    void launch() { launch(options()); }

    PortalReply wait_reply(std::chrono::milliseconds within = 15s) {
        auto out = reply.wait_until(Clock::now() + within);
        // After a time-out the test is marked failed and gets a string, the error alternative, so
        // callers looking for a stream find none.
        if (!out.value) {
            ADD_FAILURE() << "no reply from the portal thread";
            return std::string("(no reply)");
        }
        return std::move(*out.value);
    }
    std::string wait_error(std::chrono::milliseconds within = 15s) {
        auto r = wait_reply(within);
        if (auto* text = std::get_if<std::string>(&r)) return *text;
        ADD_FAILURE() << "a stream instead of an error";
        return {};
    }
    // Joins the thread; false when it did not end within `within`.
    bool joins_within(std::chrono::milliseconds within) {
        // std::thread has no timed join, so the flag is polled first. Once it is set only the end
        // of the lambda remains, and the join below returns promptly.
        if (!testing::wait_until([&] { return ended->load(); }, within)) {
            // It owns all it uses: let it go rather than hang the run.
            thread.detach();
            // The thread is no longer joinable here, so TearDown does not wait for it a second
            // time.
            return false;
        }
        thread.join();
        return true;
    }

    // The options of the next SelectSources in the journal.
    Json select_options() {
        auto call = mock.wait_call("SelectSources");
        if (!call) {
            ADD_FAILURE() << "no SelectSources";
            // An empty object still accepts contains() and value(), so the caller's checks fail
            // normally instead of throwing.
            return Json::object();
        }
        return (*call)["args"]["options"];
    }

    // No portal is running at first. Tests start one with their own arguments, and NoPortalOrNoBus
    // depends on the name having no owner.
    testing::MockPortal mock{false};
    ScratchFolder scratch;
    ScopedEnv home{"HOME", std::nullopt};
    ScopedEnv xdg{"XDG_CONFIG_HOME", std::nullopt};
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
    HandoffReceiver<PortalReply> reply;
    HandoffSender<bool> stop_sender;
};

// The whole conversation: the calls in order with their options, a stream whose remote is the
// mock's socket, the session kept until the stop, then closed. A stop by value and a released
// sender end it alike.
TEST_F(ScreenCastPortal, StreamHandedOverAndSessionClosedOnStop) {
    for (const bool by_value : {true, false}) {
        SCOPED_TRACE(by_value ? "stop sent" : "stop sender released");
        ASSERT_TRUE(mock.start_with({"--node-id", "77"}));
        launch(options(), 2);
        auto r = wait_reply();
        auto* stream = std::get_if<PortalStream>(&r);
        // The error text is fetched only when the check fails, which is when the variant holds the
        // string.
        ASSERT_NE(stream, nullptr) << std::get<std::string>(r);
        EXPECT_EQ(stream->node_id, 77u);
        ASSERT_TRUE(stream->remote);
        // The mock echoes on its end of the socket.
        ASSERT_EQ(::send(stream->remote.get(), "ping", 4, MSG_NOSIGNAL), 4);
        pollfd p{stream->remote.get(), POLLIN, 0};
        // Bounds the wait, so the recv below does not hang when no echo comes.
        ASSERT_EQ(::poll(&p, 1, 5000), 1);
        char back[8] = {};
        ASSERT_EQ(::recv(stream->remote.get(), back, sizeof back, 0), 4);
        EXPECT_EQ(std::string(back, 4), "ping");

        // The window gives an early Session.Close time to show up. A list that ends with
        // OpenPipeWireRemote shows the session still open while nobody has stopped it.
        const auto calls = mock.calls_within(300ms);
        EXPECT_EQ(calls, (std::vector<std::string>{"Properties.Get", "ScreenCast.CreateSession", "SelectSources", "Start",
                                                   "OpenPipeWireRemote"}));

        if (by_value) {
            ASSERT_TRUE(stop_sender.send(true));
        } else {
            stop_sender = {};
        }
        auto close = mock.wait_call("Session.Close");
        ASSERT_TRUE(close);
        EXPECT_TRUE(joins_within(2s));
        mock.stop_mock();
    }
}

TEST_F(ScreenCastPortal, SelectSourcesAsksForOneVirtualMonitorThatPersists) {
    ASSERT_TRUE(mock.start_with({}));
    launch(options(), 2);
    auto created = mock.wait_call("ScreenCast.CreateSession");
    ASSERT_TRUE(created);
    const auto select = mock.wait_call("SelectSources");
    ASSERT_TRUE(select);
    const auto& o = (*select)["args"]["options"];
    // In the portal's source type mask 4 is the virtual bit. The cursor mode is the 2 passed to
    // launch, not the default of 4.
    EXPECT_EQ(o["types"], 4);
    EXPECT_EQ(o["multiple"], false);
    EXPECT_EQ(o["cursor_mode"], 2);
    EXPECT_EQ(o["persist_mode"], 2);
    EXPECT_TRUE(o.contains("handle_token"));
    // No token file exists yet, so the option must be absent rather than sent empty.
    EXPECT_FALSE(o.contains("restore_token"));
    // The session SelectSources names is the one CreateSession asked for.
    const std::string session_token = (*created)["args"]["options"]["session_handle_token"];
    const std::string session = (*select)["args"]["session"];
    // The slash makes the token match the whole last element of the path, not just the tail of a
    // longer one.
    EXPECT_TRUE(session.ends_with("/" + session_token)) << session;
    ASSERT_TRUE(std::holds_alternative<PortalStream>(wait_reply()));
}

TEST_F(ScreenCastPortal, PortalWithoutVirtualSourcesMakesNoSession) {
    // 3 offers the bits 1 and 2 only, so 3 & 4 is 0 and the thread gives up after reading the
    // property.
    ASSERT_TRUE(mock.start_with({"--source-types", "3"}));
    launch();
    EXPECT_EQ(wait_error(), k_virtual_text);
    EXPECT_TRUE(joins_within(2s));
    EXPECT_EQ(mock.calls_within(300ms), std::vector<std::string>{"Properties.Get"});
}

// Each failing step with its text; a session that was made is closed again.
TEST_F(ScreenCastPortal, FailuresNameTheirStep) {
    // The prefix leaves room for further detail after the text. `closes` is false only for the two
    // CreateSession failures, where no session came into being.
    struct Case {
        const char* label;
        std::vector<std::string> args;
        std::string control;  // a "fail" command, or none
        std::string prefix;
        bool closes;
    };
    const std::vector<Case> cases = {
        {"CreateSession error", {}, R"({"op": "fail", "method": "ScreenCast.CreateSession"})",
         "portal session: org.freedesktop.portal.Error.Failed: ScreenCast.CreateSession refused", false},
        {"CreateSession response", {}, R"({"op": "fail", "method": "ScreenCast.CreateSession", "mode": "response"})",
         "portal session: CreateSession failed (response 2)", false},
        {"SelectSources error", {}, R"({"op": "fail", "method": "SelectSources"})",
         "portal select_sources: org.freedesktop.portal.Error.Failed: SelectSources refused", true},
        {"SelectSources response", {}, R"({"op": "fail", "method": "SelectSources", "mode": "response"})",
         "portal select_sources: SelectSources failed (response 2)", true},
        {"Start error", {}, R"({"op": "fail", "method": "Start"})",
         "portal start: org.freedesktop.portal.Error.Failed: Start refused", true},
        {"Start refused", {"--start", "refuse"}, "", "screen sharing was refused: the dialog was dismissed", true},
        {"Start failed", {"--start", "fail"}, "", "screen sharing was refused: the portal ended the request (response 2)",
         true},
        {"no stream", {"--no-streams"}, "", "the portal returned no stream", true},
        {"streams of a wrong type", {}, R"({"op": "fail", "method": "Start", "mode": "wrong_type"})",
         "portal start: `streams` of type s", true},
        {"PipeWire remote", {}, R"({"op": "fail", "method": "OpenPipeWireRemote"})",
         "portal PipeWire remote: org.freedesktop.portal.Error.Failed: OpenPipeWireRemote refused", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(mock.start_with(c.args));
        // Sent before the launch, so the failure is in place when the thread reaches that method.
        if (!c.control.empty()) mock.control(c.control);
        launch();
        const auto text = wait_error();
        EXPECT_TRUE(text.starts_with(c.prefix)) << text;
        // It ends by itself: nobody has to stop it.
        EXPECT_TRUE(joins_within(2s));
        // Read after the thread has ended. The window also serves the cases where no close may
        // appear.
        const auto calls = mock.calls_within(300ms);
        const bool closed = std::find(calls.begin(), calls.end(), "Session.Close") != calls.end();
        EXPECT_EQ(closed, c.closes);
        mock.stop_mock();
    }
}

TEST_F(ScreenCastPortal, NoPortalOrNoBus) {
    // A bus where nobody owns the portal's name.
    launch();
    const auto text = wait_error();
    EXPECT_TRUE(text.starts_with("portal source types: org.freedesktop.DBus.Error.ServiceUnknown")) << text;
    EXPECT_TRUE(joins_within(2s));

    auto o = options();
    // Nothing listens at this path, so the connection itself fails, earlier than the missing owner
    // above and with a different text.
    o.bus_address = "unix:path=" + (scratch.path() / "no-bus-here").string();
    launch(o);
    const auto no_bus = wait_error();
    EXPECT_TRUE(no_bus.starts_with("no ScreenCast portal: ")) << no_bus;
    EXPECT_TRUE(joins_within(2s));
}

TEST_F(ScreenCastPortal, DialogWithoutAnswerEndsAtItsBound) {
    ASSERT_TRUE(mock.start_with({"--start", "never"}));
    auto o = options();
    // Only the dialog's bound is shortened. The call time-out stays at 5 seconds, so an end before
    // 3 seconds shows that Start is held to its own limit.
    o.start_timeout = 1s;
    // Taken before the launch, so the measured time includes the whole wait and cannot fall below
    // the bound.
    const auto began = Clock::now();
    launch(o);
    EXPECT_EQ(wait_error(5s), "screen sharing was refused: no answer within 1 second");
    const auto took = Clock::now() - began;
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 3s);
    EXPECT_TRUE(mock.wait_call("Session.Close"));
    EXPECT_TRUE(joins_within(2s));
}

// The requests that need no dialog are bounded by the call time-out.
TEST_F(ScreenCastPortal, SilentRequestEndsAtTheCallBound) {
    ASSERT_TRUE(mock.start_with({}));
    mock.control(R"({"op": "fail", "method": "SelectSources", "mode": "silent"})");
    auto o = options();
    // It applies to the other calls of this conversation too, so the mock has to answer those
    // within 300 ms. The Start bound stays at 10 seconds, beyond the 5 allowed for the error.
    o.call_timeout = 300ms;
    launch(o);
    EXPECT_EQ(wait_error(5s), "portal select_sources: SelectSources: no answer within 300 ms");
    EXPECT_TRUE(mock.wait_call("Session.Close"));
    EXPECT_TRUE(joins_within(2s));
}

// A stop while the dialog is open ends the thread at once and closes the session.
TEST_F(ScreenCastPortal, StopWhileTheDialogIsOpen) {
    for (const bool by_value : {true, false}) {
        SCOPED_TRACE(by_value ? "stop sent" : "stop sender released");
        ASSERT_TRUE(mock.start_with({"--start", "never"}));
        auto o = options();
        // Far beyond the limits below, so a quick end can only come from the stop and not from the
        // time-out.
        o.start_timeout = 60s;
        launch(o);
        ASSERT_TRUE(mock.wait_call("Start"));
        // The mock has seen Start, and the pause lets the thread settle into waiting for the
        // answer before the stop arrives.
        std::this_thread::sleep_for(200ms);
        const auto stopped_at = Clock::now();
        if (by_value) {
            ASSERT_TRUE(stop_sender.send(true));
        } else {
            stop_sender = {};
        }
        EXPECT_TRUE(joins_within(1s)) << "the thread kept waiting on the dialog";
        EXPECT_LT(Clock::now() - stopped_at, 1s);
        EXPECT_TRUE(mock.wait_call("Session.Close", 2s));
        // Nobody waits for it, but a reply still went out, and it is no stream.
        auto out = reply.wait_until(Clock::now());
        ASSERT_TRUE(out.value);
        EXPECT_TRUE(std::holds_alternative<std::string>(*out.value));
        mock.stop_mock();
    }
}

// What the stored file holds against what SelectSources sends.
TEST_F(ScreenCastPortal, StoredTokenReachesSelectSources) {
    struct Case {
        const char* label;
        std::string content;
        // No value means that restore_token must be missing from the options, which is how blank
        // and invalid files are treated.
        std::optional<std::string> sent;
    };
    const std::vector<Case> cases = {
        {"token", "tok-1", "tok-1"},
        {"line end", "tok-2\n", "tok-2"},
        {"white space around", " \t tok-3 \r\n", "tok-3"},
        {"blank", "", std::nullopt},
        {"only a line end", "\n", std::nullopt},
        {"not UTF-8", "tok\xff\xfe", std::nullopt},
    };
    ASSERT_TRUE(mock.start_with({}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        put(token_file(), c.content);
        launch();
        const auto o = select_options();
        if (c.sent) {
            // The default text makes a missing option show up in the failure message instead of
            // throwing.
            EXPECT_EQ(o.value("restore_token", std::string("(none)")), *c.sent);
        } else {
            EXPECT_FALSE(o.contains("restore_token")) << o.dump();
        }
        // The reply is awaited before the stop, since a stop in the middle of the conversation
        // would yield an error instead of a stream.
        ASSERT_TRUE(std::holds_alternative<PortalStream>(wait_reply()));
        stop_sender = {};
        EXPECT_TRUE(joins_within(5s));
        ASSERT_TRUE(mock.wait_call("Session.Close"));
    }
}

// The token of a Start result replaces the file, 0600, without a line end and without a
// temporary left; the next start sends it. A result without a token leaves the file alone.
TEST_F(ScreenCastPortal, StartResultTokenIsSavedAndUsedNextTime) {
    ASSERT_TRUE(mock.start_with({"--restore-token", "fresh-token"}));
    put(token_file(), "old-token\n");
    launch();
    EXPECT_EQ(select_options().value("restore_token", std::string()), "old-token");
    ASSERT_TRUE(std::holds_alternative<PortalStream>(wait_reply()));
    // Read as soon as the reply arrives, so this relies on the token being saved before the stream
    // is handed over.
    EXPECT_EQ(slurp(token_file()), "fresh-token");
    // The mask leaves out set-id and sticky bits and compares just the nine access bits with 0600.
    EXPECT_EQ(fs::status(token_file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // Listing the folder would reveal a temporary file left beside the token.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(token_file().parent_path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"extend-portal-token"});
    stop_sender = {};
    EXPECT_TRUE(joins_within(5s));

    // From here on the mock's Start results carry no token, so the file must keep what the first
    // round saved.
    mock.control(R"({"op": "screencast", "restore_token": null})");
    launch();
    EXPECT_EQ(select_options().value("restore_token", std::string()), "fresh-token");
    ASSERT_TRUE(std::holds_alternative<PortalStream>(wait_reply()));
    EXPECT_EQ(slurp(token_file()), "fresh-token");
}

TEST_F(ScreenCastPortal, TokenIsSavedEvenWithoutAStream) {
    ASSERT_TRUE(mock.start_with({"--restore-token", "kept", "--no-streams"}));
    launch();
    EXPECT_EQ(wait_error(), "the portal returned no stream");
    EXPECT_TRUE(joins_within(2s));
    // The token has to be stored before the missing stream turns the result into an error, or the
    // user's consent would be lost with it.
    EXPECT_EQ(slurp(token_file()), "kept");
}

TEST_F(ScreenCastPortal, TokenThatCannotBeSavedChangesNothing) {
    // The folder's name is taken by a file.
    put(scratch.path() / ".config/Tandemdesk", "in the way");
    ASSERT_TRUE(mock.start_with({"--restore-token", "lost"}));
    launch();
    EXPECT_TRUE(std::holds_alternative<PortalStream>(wait_reply()));
    EXPECT_EQ(slurp(scratch.path() / ".config/Tandemdesk"), "in the way");
}

// Where the token lives: an absolute XDG_CONFIG_HOME, else HOME's .config; neither, no token at
// all and the conversation goes on.
TEST_F(ScreenCastPortal, TokenFolderFollowsTheEnvironment) {
    struct Case {
        const char* label;
        std::optional<std::string> xdg;
        bool with_home;
        std::optional<fs::path> folder;  // relative to the scratch folder
    };
    const std::vector<Case> cases = {
        {"XDG_CONFIG_HOME absolute", (scratch.path() / "xdg").string(), true, fs::path("xdg")},
        {"XDG_CONFIG_HOME relative", "relative/config", true, fs::path(".config")},
        {"XDG_CONFIG_HOME empty", "", true, fs::path(".config")},
        {"HOME only", std::nullopt, true, fs::path(".config")},
        {"XDG_CONFIG_HOME without HOME", (scratch.path() / "xdg").string(), false, fs::path("xdg")},
        {"neither", std::nullopt, false, std::nullopt},
    };
    ASSERT_TRUE(mock.start_with({"--restore-token", "from-start"}));
    // A decoy: the token must ignore this variable, and the loop checks that its folder is never
    // created.
    ScopedEnv own_config{"TANDEMDESK_CONFIG_DIR", (scratch.path() / "own").string()};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::error_code ec;
        // Clears what the previous case stored, so a file found later comes from this case alone.
        for (const char* f : {".config", "xdg", "own", "relative"}) fs::remove_all(scratch.path() / f, ec);
        xdg.set(c.xdg);
        home.set(c.with_home ? std::optional<std::string>(scratch.path().string()) : std::nullopt);

        // Evaluated in the same environment the thread will see, which stays unchanged until that
        // thread is joined.
        const auto path = portal_token_path();
        // Fatal on a mismatch, so c.folder surely holds a value wherever path does.
        ASSERT_EQ(path.has_value(), c.folder.has_value());
        if (path) {
            const auto file = scratch.path() / *c.folder / "Tandemdesk/extend-portal-token";
            EXPECT_EQ(*path, file);
            put(file, "stored\n");
        }
        launch();
        const auto o = select_options();
        // With neither variable set the conversation still yields a stream, but no token is sent.
        EXPECT_EQ(o.value("restore_token", std::string("(none)")), path ? "stored" : "(none)");
        ASSERT_TRUE(std::holds_alternative<PortalStream>(wait_reply()));
        if (path) {
            EXPECT_EQ(slurp(*path), "from-start");
        }
        EXPECT_FALSE(fs::exists(scratch.path() / "own"));
        // A relative XDG_CONFIG_HOME taken literally would have created its folder under the
        // working directory.
        EXPECT_FALSE(fs::exists(fs::current_path() / "relative/config"));
        stop_sender = {};
        EXPECT_TRUE(joins_within(5s));
    }
}

// Files that are no token, read directly: none of them yields one or blocks.
TEST(PortalToken, OddFilesGiveNoTokenAndNeverBlock) {
    ScratchFolder scratch;
    ASSERT_FALSE(scratch.path().empty());
    const auto dir = scratch.path();
    // The size limit lies between these two files: 4096 bytes are accepted and 4097 are not.
    put(dir / "limit", std::string(4096, 'a'));
    put(dir / "over", std::string(4097, 'a'));
    put(dir / "mib", std::string(1 << 20, 'a'));
    // The explicit length keeps the bytes after the NUL, where a plain C string would end at
    // "tok".
    put(dir / "nul", std::string("tok\0en", 6));
    // An overlong form of "/", which strict UTF-8 forbids. The next two are U+D800, a surrogate,
    // and a three-byte sequence missing its last byte.
    put(dir / "overlong", "\xc0\xaf");
    put(dir / "surrogate", "\xed\xa0\x80");
    put(dir / "cut", "tok\xe2\x82");
    put(dir / "accented", " caf\xc3\xa9 \n");
    fs::create_directories(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // The target is a file that reads well by itself, so a refusal can only be due to the link.
    fs::create_symlink(dir / "limit", dir / "link");

    EXPECT_EQ(read_portal_token(dir / "limit"), std::string(4096, 'a'));
    EXPECT_EQ(read_portal_token(dir / "accented"), "caf\xc3\xa9");
    for (const char* name : {"over", "mib", "nul", "overlong", "surrogate", "cut", "folder", "link", "missing"}) {
        EXPECT_EQ(read_portal_token(dir / name), std::nullopt) << name;
    }
    // A FIFO without a writer: a blocking open would never return.
    auto fifo = std::async(std::launch::async, [&] { return read_portal_token(dir / "fifo"); });
    if (fifo.wait_for(2s) != std::future_status::ready) {
        ADD_FAILURE() << "reading a FIFO blocked";
        // Let it go: a writer ends the reader's open.
        const int w = ::open((dir / "fifo").c_str(), O_WRONLY | O_NONBLOCK);
        if (w >= 0) ::close(w);
    }
    // get() waits for the reader to finish, which is why a blocked one has to be released first.
    EXPECT_EQ(fifo.get(), std::nullopt);
}

}  // namespace
}  // namespace tandemdesk::platform::video
