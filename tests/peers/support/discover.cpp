// The `discover` subcommand shared by the test programs: announces this computer and
// prints every discovery event as one JSON line (see discovery_peer.cpp for the interface).

#include "peers/support/discover.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "app/config_store.hpp"
#include "app/messages/core_event.hpp"
#include "app/sessions/dial.hpp"
#include "app/sessions/listener.hpp"
#include "net/discovery.hpp"
#include "net/identity.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace td = tandemdesk;
using nlohmann::json;

namespace {

// Announces this device and prints what it hears, and can also accept and dial sessions.
// discover_command parses the arguments for discover_main, which runs one coroutine per channel:
// watch_discovery prints announcements and may start dials, and watch_sessions prints the outcomes
// that dials and the listener post. The calling thread only waits for the end of standard input,
// then stops discovery and joins both watchers. The joins must come before discover_main returns,
// because watch_sessions stores session handles in a vector in its frame.
struct DiscoverArgs {
    std::string config_dir;
    std::optional<std::string> name;
    std::uint16_t port = 0;
    bool listen = false;
    bool dial = false;
    bool mdns = true;
    bool beacon = true;
};

// Shared by both watchers and the calling thread, so their lines do not mix.
std::mutex g_out;

// Takes finished text because discovery events arrive already formatted as JSON.
void emit_line(const std::string& line) {
    std::lock_guard lock(g_out);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Writes one line, and replaces bytes that are not valid UTF-8, as a peer's name might hold, where
// the default handler would throw.
void emit(const json& j) { emit_line(j.dump(-1, ' ', false, json::error_handler_t::replace)); }

// Prints each heard computer; dials each new one once when asked to.
asio::awaitable<void> watch_discovery(td::rt::Receiver<td::net::DiscoveryEvent> found, bool dial,
                                      td::net::IntroInfo intro, std::shared_ptr<const td::net::DeviceIdentity> identity,
                                      td::app::CoreEventSender events) {
    // Grows only: a device is dialled once per run, even if that dial fails or the device is heard
    // later at another address.
    std::set<td::core::DeviceId> dialled;
    auto ex = co_await asio::this_coro::executor;
    while (auto ev = co_await found.recv()) {
        // Printed before the filter below, so repeated announcements show up even though they
        // start no second dial.
        emit_line(td::net::discovery_event_json(*ev));
        // Without --dial the test stops at its first part and nothing is recorded.
        if (!dial || !dialled.insert(ev->announcement.uuid).second) continue;
        asio::ip::tcp::endpoint address(ev->addr, ev->announcement.session_port);
        // Runs as a separate task so that a slow dial does not hold up later announcements. Its
        // outcome comes back through events.
        td::rt::spawn(ex,
                      td::app::sessions::dial_session(intro, address, identity, events, ev->announcement.uuid,
                                                      td::core::DialIntent::Manual),
                      "dial");
    }
}

// Prints session outcomes and keeps the sessions open until the program ends.
asio::awaitable<void> watch_sessions(td::app::CoreEventReceiver events, std::vector<td::net::SessionHandle>& keep) {
    while (auto ev = co_await events.recv()) {
        // Only established sessions and failed dials are printed; other events are read and
        // dropped.
        if (auto* up = std::get_if<td::app::SessionEstablished>(&*ev)) {
            emit({{"event", "session_up"},
                  {"uuid", up->intro.uuid.to_string()},
                  {"name", up->intro.name},
                  {"initiated_by_us", up->initiated_by_us},
                  {"peer_ip", up->peer_ip ? up->peer_ip->to_string() : ""}});
            // Moved out last, after the line has been printed. The vector belongs to
            // discover_main.
            keep.push_back(std::move(up->session));
        } else if (auto* failed = std::get_if<td::app::DialFailed>(&*ev)) {
            emit({{"event", "dial_failed"}, {"uuid", failed->uuid.to_string()}, {"error", failed->error}});
        }
    }
}

// The `discover` subcommand; returns the exit code.
int discover_main(const DiscoverArgs& args) {
    ::setenv("TANDEMDESK_CONFIG_DIR", args.config_dir.c_str(), 1);
    auto identity = td::app::load_or_create_identity();
    const td::app::Config config = td::app::load_config();
    const std::string name = args.name.value_or(config.device_name);

    td::rt::Runtime runtime;
    auto events = td::rt::make_channel<td::app::CoreEvent>(td::app::k_core_event_queue);
    auto found = td::rt::make_channel<td::net::DiscoveryEvent>(64);
    std::vector<td::net::SessionHandle> sessions;
    // Stays empty without --listen, and the shutdown aborts it in either case.
    td::rt::TaskHandle listener;

    // Without --listen no socket is opened and this number is announced as given. With --listen
    // the real port replaces it.
    std::uint16_t port = args.port;
    if (args.listen) {
        asio::ip::tcp::acceptor acceptor(runtime.executor());
        // Port 0 lets the system choose, and the any-address accepts connections on all IPv4
        // interfaces.
        const asio::ip::tcp::endpoint where(asio::ip::address_v4::any(), 0);
        std::error_code ec;
        acceptor.open(where.protocol(), ec);
        if (!ec) acceptor.bind(where, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            emit({{"event", "listen_failed"}, {"error", ec.message()}});
            // No task has been started yet, so there is nothing to stop.
            return 1;
        }
        // Must be read before the acceptor is moved into the inputs.
        port = acceptor.local_endpoint().port();
        td::app::sessions::ListenerInputs inputs{std::move(acceptor),
                                                 identity->device_id(),
                                                 identity,
                                                 td::rt::Watch<std::string>(name),
                                                 td::rt::Watch<std::vector<std::string>>({}),
                                                 events.sender,
                                                 false};
        listener = runtime.spawn(td::app::sessions::listen_loop(std::move(inputs)), "listener");
    }

    // Built only now, because the listening branch may have changed the port.
    const td::net::Announcement self{identity->device_id(), name,
                                     std::string(td::core::os_name(td::core::current_os())),
                                     std::string(td::net::k_app_version), port};
    // Printed before discovery starts, so it comes ahead of any heard device, and a --listen
    // socket is already open by then.
    emit({{"event", "ready"}, {"uuid", self.uuid.to_string()}, {"name", name}, {"port", port}});

    auto session_watch = runtime.spawn(watch_sessions(std::move(events.receiver), sessions), "sessions");
    td::net::IntroInfo intro{name, self.uuid, {}};
    auto discovery_watch =
        runtime.spawn(watch_discovery(std::move(found.receiver), args.dial, intro, identity, events.sender),
                      "discovery events");
    td::net::DiscoveryOptions options;
    options.use_mdns = args.mdns;
    if (!args.beacon) {
        // Sends nowhere and listens on a port nobody announces to.
        options.beacon.targets.emplace();
        options.beacon.bind_port = 0;
    }
    auto handle = td::net::start_discovery(runtime.executor(), self, found.sender, options);

    std::string line;
    // The content of the lines is ignored; only the end of input matters.
    while (std::getline(std::cin, line)) {
    }

    // Discovery stops while its receiver is still being read; the watchers are aborted after it.
    td::net::stop_discovery(std::move(handle));
    listener.abort();
    discovery_watch.abort();
    session_watch.abort();
    // Both joins come before the last line, so no watcher can print after "exiting".
    discovery_watch.blocking_join();
    session_watch.blocking_join();
    emit({{"event", "exiting"}});
    runtime.shutdown();
    return 0;
}

[[noreturn]] void usage(const std::string& why) {
    std::cerr << "discover: " << why << "\n"
              << "usage: <peer> --config-dir DIR discover [--name NAME] [--port N] [--listen] [--dial]"
                 " [--no-mdns] [--no-beacon]\n";
    std::exit(64);
}

}  // namespace

namespace tandemdesk::peers {

int discover_command(const std::vector<std::string>& a) {
    DiscoverArgs args;
    std::string mode;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto value = [&]() -> std::string {
            // Names the option, since i moves on only in the next statement.
            if (i + 1 >= a.size()) usage("missing value for " + a[i]);
            return a[++i];
        };
        if (a[i] == "--config-dir") {
            args.config_dir = value();
        } else if (a[i] == "--name") {
            args.name = value();
        } else if (a[i] == "--port") {
            const std::string v = value();
            try {
                const auto n = std::stoul(v);
                // Catches numbers that std::stoul accepts but a port cannot hold: 70000 is refused
                // here, while "abc" throws and is caught below.
                if (n > 65535) usage("bad value for --port");
                args.port = static_cast<std::uint16_t>(n);
            } catch (const std::logic_error&) {
                usage("bad value for --port");
            }
        } else if (a[i] == "--listen") {
            args.listen = true;
        } else if (a[i] == "--dial") {
            args.dial = true;
        } else if (a[i] == "--no-mdns") {
            args.mdns = false;
        } else if (a[i] == "--no-beacon") {
            args.beacon = false;
        } else if (a[i].starts_with("--")) {
            usage("unknown option " + a[i]);
        } else if (mode.empty()) {
            // The arguments come with the mode word still in them, so "discover" itself lands here
            // and is checked after the loop.
            mode = a[i];
        } else {
            usage("unexpected argument " + a[i]);
        }
    }
    if (args.config_dir.empty()) usage("--config-dir is required");
    if (mode != "discover") usage("no mode given");
    return discover_main(args);
}

}  // namespace tandemdesk::peers
