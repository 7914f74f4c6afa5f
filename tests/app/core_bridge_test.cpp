// The core's web bridge: a real bridge on a loopback address the test hands the core,
// spoken to in raw HTTP from a second thread while the core's executor turns. Start,
// stop, restarts on a new or lost address, the card's state, upload rows keyed by the
// upload id, the rows a stop leaves open, Cancel, texts from the phone, and the staging
// folder on quit.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/bridge/bridge.hpp"
#include "core/packet_helpers.hpp"
#include "support/core_harness.hpp"

namespace tandemdesk::app {
namespace {

namespace fs = std::filesystem;
namespace bev = net::bridge::ev;
using namespace std::chrono_literals;
using testing::CoreHarness;

net::bridge::Lan loopback(const char* address) { return {asio::ip::make_address_v4(address), 8}; }

struct Reply {
    int status = 0;
    std::string body;
    nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// One request on a connection of its own, as the phone's browser sends it.
Reply exchange(std::uint16_t port, const std::string& raw) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    std::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return {};
    asio::write(s, asio::buffer(raw), ec);
    std::string all;
    asio::read(s, asio::dynamic_buffer(all), ec);
    Reply r;
    if (all.starts_with("HTTP/1.1 ")) r.status = std::stoi(all.substr(9, 3));
    if (const auto end = all.find("\r\n\r\n"); end != std::string::npos) r.body = all.substr(end + 4);
    return r;
}

bool port_open(std::uint16_t port) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    std::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
}

const ui::WebBridge k_waiting_card{"", "", true, "Waiting for a network connection"};

ui::TransferStatus failed(std::string reason) { return ui::TransferFailed{std::move(reason)}; }

class CoreBridge : public ::testing::Test {
protected:
    explicit CoreBridge(bool on = true) : h(options(on)) {}

    static CoreHarness::Options options(bool on) {
        CoreHarness::Options o;
        o.config.web_bridge = on;
        o.config.web_bridge_port = 0;
        o.lan = asio::ip::make_address("127.0.0.1");
        return o;
    }

    void start() {
        auto s = h.services();
        s.bridge_lan = [this](const std::optional<asio::ip::address>&) { return lan; };
        h.start(std::move(s));
    }

    // Runs the core while `raw` goes to the bridge from another thread.
    Reply send(const std::string& raw) {
        auto reply = std::async(std::launch::async, [port = port(), raw] { return exchange(port, raw); });
        EXPECT_TRUE(h.run_until([&] { return reply.wait_for(0s) == std::future_status::ready; }));
        return reply.get();
    }
    std::string request(std::string_view method, std::string_view path, std::vector<std::string> headers,
                        const std::string& body = {}) {
        std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: {}:{}\r\nX-Pin: {}\r\n", method, path,
                                      h.state().bridge.lan->address.to_string(), port(), h.state().bridge.pin);
        for (const auto& line : headers) out += line + "\r\n";
        return out + fmt::format("Content-Length: {}\r\n\r\n", body.size()) + body;
    }
    Reply upload(std::string_view name, const std::string& body) {
        return send(request("POST", "/api/upload", {fmt::format("X-Name: {}", name)}, body));
    }
    // A chunked upload begun and left open: its row stays in progress.
    std::string begin(std::string_view name, std::uint64_t size) {
        const auto r = send(request("POST", "/api/upload/begin", {fmt::format("X-Name: {}", name),
                                                                  fmt::format("X-Size: {}", size)}));
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json().value("id", std::string());
    }

    std::uint16_t port() { return h.state().bridge.server ? h.state().bridge.server->port() : 0; }
    std::vector<ui::Transfer> rows() { return h.take_ui_of<ui::Transfer>(); }

    template <typename T>
    static std::vector<T> only(const std::vector<UiEvent>& events) {
        std::vector<T> out;
        for (const auto& e : events) {
            if (const auto* v = std::get_if<T>(&e)) out.push_back(*v);
        }
        return out;
    }
    // What the UI is sent until `n` events of kind T came: the bridge's side (connections,
    // the joins of a stop) answers from other threads, which settle() does not wait for.
    std::vector<UiEvent> ui_until_count(std::size_t n, std::size_t (*count)(const std::vector<UiEvent>&)) {
        std::vector<UiEvent> out;
        h.run_until(
            [&] {
                for (auto& e : h.take_ui()) out.push_back(std::move(e));
                return count(out) >= n;
            },
            10s);
        return out;
    }
    template <typename T>
    std::vector<UiEvent> ui_until(std::size_t n) {
        return ui_until_count(n, [](const std::vector<UiEvent>& all) { return only<T>(all).size(); });
    }
    template <typename T>
    std::vector<T> wait_for(std::size_t n) {
        return only<T>(ui_until<T>(n));
    }
    std::vector<ui::Transfer> rows_until(std::size_t n) { return wait_for<ui::Transfer>(n); }
    // An event as the running bridge would report it.
    void report(net::bridge::BridgeEvent e) {
        (void)h.state().bridge.events.try_send(BridgeEvent{h.state().bridge.generation, std::move(e)});
        h.settle();
    }
    void tick() { h.advance(3s, 100ms); }

    std::optional<net::bridge::Lan> lan = loopback("127.0.0.1");
    CoreHarness h;
};

class CoreBridgeOff : public CoreBridge {
protected:
    CoreBridgeOff() : CoreBridge(false) {}
};

TEST(CoreBridgeDevice, IsTheNameBasedUuidOfTheBridgesName) {
    // As Python's uuid.uuid5(uuid.NAMESPACE_OID, "tandemdesk-web-bridge") gives it.
    EXPECT_EQ(k_web_bridge_device.to_string(), "567af29c-0b1c-59c3-8da1-05595dc48be4");
}

TEST_F(CoreBridgeOff, SwitchedOnItServesAndPublishesSwitchedOffItClosesAndSaysSo) {
    start();
    EXPECT_TRUE(h.take_ui_of<ui::WebBridge>().empty());
    tick();
    EXPECT_TRUE(h.take_ui_of<ui::WebBridge>().empty()) << "an idle bridge publishes nothing";

    h.command(cmd::SetWebBridge{true});
    const auto first = wait_for<ui::WebBridge>(1);
    ASSERT_TRUE(h.state().bridge.server);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].url, fmt::format("http://127.0.0.1:{}/", port()));
    EXPECT_EQ(first[0].pin.size(), 6u);
    EXPECT_EQ(first[0].pin.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_TRUE(first[0].running);
    EXPECT_EQ(first[0].status, "");
    const auto open_port = port();
    EXPECT_TRUE(port_open(open_port));

    // While it runs the card is told again on every tick, with the same PIN.
    tick();
    const auto again = wait_for<ui::WebBridge>(1);
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(again.back(), first[0]);

    h.command(cmd::SetWebBridge{false});
    EXPECT_EQ(wait_for<ui::WebBridge>(1), std::vector<ui::WebBridge>{ui::WebBridge{}});
    EXPECT_FALSE(h.state().config().web_bridge);
    EXPECT_FALSE(port_open(open_port));

    h.command(cmd::SetWebBridge{true});
    const auto second = wait_for<ui::WebBridge>(1);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0].pin, first[0].pin) << "every start makes a new PIN (a one-in-a-million clash)";
}

TEST_F(CoreBridgeOff, AStartThatFailsSaysWhyKeepsTheSwitchOnAndTriesAgain) {
    lan = loopback("127.0.0.1");
    lan->address = asio::ip::make_address_v4("192.0.2.77");  // on no interface here
    start();
    h.take_ui();
    h.command(cmd::SetWebBridge{true});
    h.settle();
    EXPECT_FALSE(h.state().bridge.server);
    auto errors = h.take_ui_of<ui::Error>();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].text.starts_with("web bridge failed to start: io error: binding 192.0.2.77:0: "))
        << errors[0].text;

    tick();
    EXPECT_EQ(h.take_ui_of<ui::Error>().size(), 1u) << "the next tick tries again";
    lan = loopback("127.0.0.1");
    tick();
    EXPECT_TRUE(h.run_until([&] { return h.state().bridge.server != nullptr; }));
}

TEST_F(CoreBridge, UploadsBecomeRowsOfTheBridgeThatEndReceivedWithANotice) {
    start();
    ASSERT_TRUE(h.state().bridge.server);
    h.take_ui();
    const auto r = upload("photo.jpg", "hello");
    ASSERT_EQ(r.status, 200) << r.body;
    auto got = rows_until(2);
    ASSERT_GE(got.size(), 2u);
    const auto& started = got.front();
    const auto& done = got.back();
    EXPECT_EQ(started.uuid, k_web_bridge_device);
    EXPECT_EQ(started.label, "Receiving \"photo.jpg\" (5 bytes) from the web bridge");
    EXPECT_EQ(started.status, ui::TransferStatus{ui::TransferInProgress{}});
    EXPECT_EQ(started.bytes_total, 5u);
    EXPECT_EQ(done.transfer_id, started.transfer_id);
    EXPECT_EQ(done.label, "Received \"photo.jpg\" (5 bytes) from the web bridge");
    EXPECT_EQ(done.status, ui::TransferStatus{ui::TransferDone{}});
    EXPECT_EQ(done.bytes_done, 5u);
    EXPECT_EQ(h.notices, std::vector<std::string>{"Tandemdesk — file received / photo.jpg → Tandemdesk folder"});
    EXPECT_TRUE(fs::exists(h.drop_dir() / "photo.jpg"));
    EXPECT_TRUE(h.state().bridge.uploads.empty());
}

TEST_F(CoreBridge, RowsFollowTheUploadIdNotTheName) {
    start();
    h.take_ui();
    report(bev::UploadStarted{"id-a", "photo.jpg", 0});
    report(bev::UploadStarted{"id-b", "photo.jpg", 2048});
    auto started = rows();
    ASSERT_EQ(started.size(), 2u);
    const auto a = started[0].transfer_id;
    const auto b = started[1].transfer_id;
    EXPECT_NE(a, b);
    EXPECT_EQ(started[0].bytes_total, 1u) << "an empty upload counts as one byte";
    EXPECT_EQ(started[1].label, "Receiving \"photo.jpg\" (2 KB) from the web bridge");

    report(bev::UploadProgress{"id-b", "photo.jpg", 1024, 2048});
    report(bev::UploadProgress{"no-such-id", "photo.jpg", 1, 2});
    report(bev::FileReceived{"id-a", "photo.jpg", h.drop_dir() / "photo (1).jpg", 0});
    report(bev::UploadFailed{"id-b", "photo.jpg", "connection closed mid-upload"});
    report(bev::UploadFailed{"id-b", "photo.jpg", "a second end"});
    const auto later = rows();
    ASSERT_EQ(later.size(), 3u);
    EXPECT_EQ(later[0].transfer_id, b);
    EXPECT_EQ(later[0].bytes_done, 1024u);
    EXPECT_EQ(later[1].transfer_id, a);
    EXPECT_EQ(later[1].status, ui::TransferStatus{ui::TransferDone{}});
    EXPECT_EQ(later[1].bytes_done, 1u);
    EXPECT_EQ(later[1].bytes_total, 1u);
    EXPECT_EQ(later[2].transfer_id, b);
    EXPECT_EQ(later[2].label, "Receiving \"photo.jpg\" from the web bridge");
    EXPECT_EQ(later[2].status, failed("connection closed mid-upload"));
    // The notice names the file as saved.
    EXPECT_EQ(h.notices, std::vector<std::string>{"Tandemdesk — file received / photo (1).jpg → Tandemdesk folder"});
}

TEST_F(CoreBridge, BridgeRowsTakeIdsFromTheTransfersCounter) {
    start();
    const auto before = h.state().transfer.next_id;
    report(bev::UploadStarted{"id-a", "a.txt", 1});
    const auto got = rows();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].transfer_id, before + 1);
    EXPECT_EQ(h.state().transfer.next_id, before + 1);
}

TEST_F(CoreBridge, ATextFromThePhoneLandsOnTheClipboardAndIsOfferedBack) {
    start();
    h.take_clipboard();
    report(bev::TextReceived{"from the phone"});
    const auto commands = h.take_clipboard();
    ASSERT_EQ(commands.size(), 1u);
    const auto* set = std::get_if<clipcmd::SetText>(&commands[0]);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->text, "from the phone");
    EXPECT_EQ(set->hash, core::content_hash("from the phone"));
    EXPECT_EQ(h.state().clipboard.text_tx.get(), "from the phone");
    EXPECT_EQ(h.notices, std::vector<std::string>{"Tandemdesk — text received / copied to the clipboard"});

    // And the phone reads it back from the bridge.
    const auto r = send(request("GET", "/api/text", {}));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("from the phone"), std::string::npos) << r.body;
}

TEST_F(CoreBridge, APinLockoutShowsTheLockoutText) {
    start();
    h.take_ui();
    report(bev::PinLockout{"127.0.0.9"});
    const auto errors = h.take_ui_of<ui::Error>();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].text, "web bridge: too many wrong PIN attempts — locked for 60 seconds");
}

TEST_F(CoreBridge, ANewAddressRestartsWithANewPinAndAStaleBridgesEventsAreDropped) {
    start();
    const auto old_generation = h.state().bridge.generation;
    const auto old_pin = h.state().bridge.pin;
    report(bev::UploadStarted{"id-open", "big.iso", 100});
    h.take_ui();

    lan = loopback("127.0.0.2");
    tick();
    const auto cards = wait_for<ui::WebBridge>(1);
    ASSERT_TRUE(h.state().bridge.server);
    EXPECT_TRUE(h.logs->contains(rt::log::Level::Info, "LAN IP changed — restarting the web bridge"));
    ASSERT_FALSE(cards.empty());
    EXPECT_TRUE(cards.front().url.starts_with("http://127.0.0.2:")) << cards.front().url;
    EXPECT_NE(cards.front().pin, old_pin);

    // The old bridge's open row failed with the stop; its late events open nothing.
    (void)h.state().bridge.events.try_send(BridgeEvent{old_generation, bev::UploadStarted{"id-late", "late.txt", 1}});
    h.settle();
    EXPECT_TRUE(h.take_ui_of<ui::Transfer>().empty());
    EXPECT_TRUE(h.state().bridge.uploads.empty());
}

TEST_F(CoreBridge, ALostAddressFailsOpenRowsAndShowsTheWaitingCardOnce) {
    start();
    report(bev::UploadStarted{"id-open", "big.iso", 100});
    const auto open = rows();
    ASSERT_EQ(open.size(), 1u);
    const auto closed_port = port();

    lan.reset();
    tick();
    const auto events = ui_until<ui::WebBridge>(1);
    EXPECT_FALSE(h.state().bridge.server);
    EXPECT_FALSE(port_open(closed_port));
    std::vector<ui::Transfer> failed_rows;
    std::vector<ui::WebBridge> cards;
    for (const auto& e : events) {
        if (const auto* t = std::get_if<ui::Transfer>(&e)) failed_rows.push_back(*t);
        if (const auto* w = std::get_if<ui::WebBridge>(&e)) cards.push_back(*w);
    }
    ASSERT_EQ(failed_rows.size(), 1u);
    EXPECT_EQ(failed_rows[0].transfer_id, open[0].transfer_id);
    EXPECT_EQ(failed_rows[0].status, failed("the web bridge stopped"));
    EXPECT_EQ(cards, std::vector<ui::WebBridge>{k_waiting_card});

    tick();
    EXPECT_TRUE(h.take_ui_of<ui::WebBridge>().empty()) << "waiting is told once";
    h.command(cmd::ResyncUi{});
    h.settle();
    EXPECT_EQ(h.take_ui_of<ui::WebBridge>(), std::vector<ui::WebBridge>{k_waiting_card});

    lan = loopback("127.0.0.1");
    tick();
    const auto back = wait_for<ui::WebBridge>(1);
    ASSERT_FALSE(back.empty());
    EXPECT_TRUE(back.front().running);
    EXPECT_EQ(back.front().status, "");
    EXPECT_FALSE(back.front().pin.empty());
}

TEST_F(CoreBridge, CancelOnABridgeRowAbortsThatUploadAlone) {
    start();
    h.take_ui();
    const auto first = begin("a.bin", 1000);
    const auto second = begin("a.bin", 1000);
    ASSERT_FALSE(first.empty());
    const auto started = rows_until(2);
    ASSERT_EQ(started.size(), 2u);
    ASSERT_EQ(h.state().bridge.uploads.size(), 2u);
    const auto cancelled = h.state().bridge.uploads.at(first).transfer_id;

    h.command(cmd::CancelTransfer{k_web_bridge_device, cancelled});
    const auto ended = rows_until(1);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].transfer_id, cancelled);
    EXPECT_EQ(ended[0].status, failed("cancelled"));
    EXPECT_TRUE(h.state().bridge.uploads.contains(second));
    EXPECT_FALSE(h.state().bridge.uploads.contains(first));

    // A number that is no row of the bridge changes nothing.
    h.command(cmd::CancelTransfer{k_web_bridge_device, cancelled + 1000});
    h.settle();
    EXPECT_TRUE(h.state().bridge.uploads.contains(second));
}

TEST_F(CoreBridge, QuitStopsTheBridgeFailsItsRowsAndRemovesTheStaging) {
    start();
    h.take_ui();
    (void)begin("half.bin", 1000);
    (void)rows_until(1);
    ASSERT_TRUE(fs::exists(h.drop_dir() / ".webtmp"));
    const auto closed_port = port();

    h.command(cmd::Quit{});
    ASSERT_TRUE(h.run_until([&] { return h.finished(); }));
    EXPECT_FALSE(fs::exists(h.drop_dir() / ".webtmp"));
    EXPECT_FALSE(port_open(closed_port));
    const auto ended = h.take_ui_of<ui::Transfer>();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].status, failed("the web bridge stopped"));
}

TEST_F(CoreBridge, ANewReceivedFilesFolderStartsANewBridgeThere) {
    start();
    const auto generation = h.state().bridge.generation;
    auto next = h.state().config();
    next.drop_folder = (h.dir() / "elsewhere").string();
    h.command(cmd::UpdateConfig{next});
    ASSERT_TRUE(h.run_until([&] { return h.state().bridge.server && h.state().bridge.generation == generation + 1; }));
    const auto r = upload("moved.txt", "abc");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(fs::exists(h.dir() / "elsewhere" / "moved.txt"));
}

}  // namespace
}  // namespace tandemdesk::app
