// The web bridge's server on its own, for tests that speak HTTP to it (curl, Python's
// http.client, a browser):
//
//   bridge_peer --listen ADDR:PORT --folder DIR --pin DIGITS [--space BYTES] [--text TEXT]
//               [--head-ms N] [--read-ms N] [--stall-ms N]
//
// Serves on ADDR (port 0: one the system picks) and lets in the peers of ADDR's subnet as
// its interface lists it. Without --listen it picks the LAN address as the program does,
// waiting for one. Prints {"event":"listening","port":N,"url":…}, then one JSON line per
// bridge event ({"event":"upload_started","id":…,"name":…,"size":…}, "upload_progress",
// "file_received", "upload_failed", "text_received", "pin_lockout"). --space gives a
// fixed reading of BYTES total, free and usable; without it the folder is measured. A
// received text becomes the text offered back, as the program's core does. The --*-ms
// options shorten the time limits for tests of slow clients. Reads standard input: a
// line "cancel ID" cancels that upload; its end stops the bridge and the program.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "core/overloaded.hpp"
#include "net/bridge/server.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

namespace td = tandemdesk;
namespace bridge = tandemdesk::net::bridge;
using nlohmann::json;

namespace {

std::mutex g_out;

void emit(const json& j) {
    std::lock_guard lock(g_out);
    std::fputs(j.dump(-1, ' ', false, json::error_handler_t::replace).c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

[[noreturn]] void usage(const std::string& why) {
    std::cerr << "bridge_peer: " << why << "\n"
              << "usage: bridge_peer --listen ADDR:PORT --folder DIR --pin DIGITS [--space BYTES] [--text TEXT]"
                 " [--head-ms N] [--read-ms N] [--stall-ms N]\n";
    std::exit(64);
}

std::uint64_t number(const std::string& text, const char* what) {
    try {
        std::size_t used = 0;
        const auto n = std::stoull(text, &used);
        if (used != text.size()) usage(std::string("bad value for ") + what);
        return n;
    } catch (const std::logic_error&) {
        usage(std::string("bad value for ") + what);
    }
}

json event_json(const bridge::BridgeEvent& event) {
    return std::visit(
        td::core::Overloaded{
            [](const bridge::ev::UploadStarted& e) -> json {
                return {{"event", "upload_started"}, {"id", e.id}, {"name", e.name}, {"size", e.size}};
            },
            [](const bridge::ev::UploadProgress& e) -> json {
                return {{"event", "upload_progress"}, {"id", e.id}, {"name", e.name}, {"done", e.done}, {"total", e.total}};
            },
            [](const bridge::ev::FileReceived& e) -> json {
                return {{"event", "file_received"}, {"id", e.id}, {"name", e.name}, {"path", e.path.string()},
                        {"size", e.size}};
            },
            [](const bridge::ev::UploadFailed& e) -> json {
                return {{"event", "upload_failed"}, {"id", e.id}, {"name", e.name}, {"reason", e.reason}};
            },
            [](const bridge::ev::TextReceived& e) -> json { return {{"event", "text_received"}, {"text", e.text}}; },
            [](const bridge::ev::PinLockout& e) -> json { return {{"event", "pin_lockout"}, {"peer_ip", e.peer_ip}}; },
        },
        event);
}

asio::awaitable<void> print_events(td::rt::Receiver<bridge::BridgeEvent> events, td::rt::Watch<std::string> text) {
    while (auto event = co_await events.recv()) {
        if (const auto* t = std::get_if<bridge::ev::TextReceived>(&*event)) text.set(t->text);
        emit(event_json(*event));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    std::optional<std::string> listen;
    bridge::BridgeOptions options;
    std::optional<std::uint64_t> space;
    std::string text;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto value = [&]() -> std::string {
            if (i + 1 >= a.size()) usage("missing value for " + a[i]);
            return a[++i];
        };
        if (a[i] == "--listen") {
            listen = value();
        } else if (a[i] == "--folder") {
            options.folder = value();
        } else if (a[i] == "--pin") {
            options.pin = value();
        } else if (a[i] == "--space") {
            space = number(value(), "--space");
        } else if (a[i] == "--text") {
            text = value();
        } else if (a[i] == "--head-ms") {
            options.io.head = std::chrono::milliseconds(number(value(), "--head-ms"));
        } else if (a[i] == "--read-ms") {
            options.io.read = std::chrono::milliseconds(number(value(), "--read-ms"));
        } else if (a[i] == "--stall-ms") {
            options.io.stall_window = std::chrono::milliseconds(number(value(), "--stall-ms"));
        } else {
            usage("unknown argument " + a[i]);
        }
    }
    if (options.folder.empty()) usage("--folder is needed");
    if (options.pin.size() != 6 || options.pin.find_first_not_of("0123456789") != std::string::npos) {
        usage("--pin takes six digits");
    }

    if (listen) {
        const auto colon = listen->rfind(':');
        std::error_code ec;
        const auto address = colon == std::string::npos ? asio::ip::address_v4()
                                                        : asio::ip::make_address_v4(listen->substr(0, colon), ec);
        if (colon == std::string::npos || ec) usage("--listen takes ADDR:PORT with an IPv4 address");
        const auto port = number(listen->substr(colon + 1), "--listen");
        if (port > 65535) usage("bad port for --listen");
        options.lan = bridge::lan_of(address).value_or(bridge::Lan{address, 32});
        options.port = static_cast<std::uint16_t>(port);
    } else {
        std::optional<bridge::Lan> lan;
        while (!(lan = bridge::choose_lan())) {
            emit({{"event", "waiting"}});
            std::this_thread::sleep_for(std::chrono::seconds(3));
        }
        options.lan = *lan;
        options.port = 0;
    }

    if (space) options.space.emplace(bridge::SpaceReading{*space, *space, *space});
    td::rt::Watch<std::string> shared_text(text);
    options.shared_text = shared_text;
    auto events = td::rt::make_unbounded_channel<bridge::BridgeEvent>();
    options.events = std::move(events.sender);

    td::rt::Runtime runtime(td::rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 8});
    auto printer = runtime.spawn(print_events(std::move(events.receiver), shared_text), "bridge events");
    auto started = runtime.block_on(bridge::BridgeServer::start(runtime, std::move(options)));
    if (!started) {
        emit({{"event", "failed"}, {"error", started.error().text()}});
        runtime.shutdown();
        return 1;
    }
    std::unique_ptr<bridge::BridgeServer> server = std::move(*started);
    emit({{"event", "listening"}, {"port", server->port()}, {"url", server->url()}});

    for (std::string line; std::getline(std::cin, line);) {
        if (line.starts_with("cancel ")) {
            server->cancel_upload(line.substr(7));
        }
    }
    runtime.block_on(server->stop());
    server.reset();
    printer.abort();
    runtime.shutdown();
    return 0;
}
