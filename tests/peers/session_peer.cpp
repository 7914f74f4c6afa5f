// A test program around the session code, so that tests in any language can drive one
// end of a Tandemdesk session:
//
//   session_peer --config-dir DIR listen [--port N] [--bind ADDR]
//   session_peer --config-dir DIR dial HOST:PORT [--expect UUID] [--video] [--intent auto]
//   session_peer --config-dir DIR identity
//   session_peer --config-dir DIR discover [--name NAME] [--port N] [...]   (see discovery_peer)
//
// It stands in for the core: every core event is printed as one JSON line on standard
// output with an "event" key. Each line on standard input holds one packet's
// MessagePack bytes in hex and is sent on the newest session; end of input closes every
// session with Goodbye and ends the program. Logs go to standard error.
//
// Options that shorten the time limits for tests: --handshake-timeout-ms,
// --intro-timeout-ms, --ping-period-ms, --liveness-ms, --rate-window-ms, --rate-limit,
// --max-handshakes, --linger-ms; --name overrides the device name, --restrict-lan turns
// the listener's local-network filter on.

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "app/config_store.hpp"
#include "app/messages/core_event.hpp"
#include "app/sessions/dial.hpp"
#include "app/sessions/listener.hpp"
#include "app/sessions/runner.hpp"
#include "runtime/waiting_send.hpp"
#include "core/packet.hpp"
#include "net/dial.hpp"
#include "net/identity.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "peers/support/discover.hpp"
#include "peers/support/endpoint.hpp"

namespace td = tandemdesk;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Runs one end of a session from the command line and reports what happens as JSON lines.
// Arguments become Options, then main starts a listener or a dial on the runtime. Either one posts
// its outcome to the core event channel, which consume drains into Peer one event at a time. Peer
// prints each event and keeps sessions in a map keyed by generation, where the stdin thread finds
// the newest one to send a packet on. Main waits for the first exit code given to finish, then
// aborts the listener or dial before it closes the sessions.
struct Options {
    std::string config_dir;
    std::string mode;
    std::string target;  // dial: HOST:PORT
    std::uint16_t port = 0;
    std::string bind = "127.0.0.1";
    std::optional<std::string> name;
    std::optional<td::core::DeviceId> expect;
    bool video = false;
    bool restrict_lan = false;
    td::core::DialIntent intent = td::core::DialIntent::Manual;
    td::app::sessions::ListenerConfig listener;
    td::net::SessionTimeouts timeouts;
    td::app::sessions::RunnerConfig runner;
};

// Ends the process at once, so code after a failed check may rely on the checked value.
[[noreturn]] void usage(const std::string& why) {
    std::cerr << "session_peer: " << why << "\n"
              << "usage: session_peer --config-dir DIR (listen [--port N] | dial HOST:PORT | identity) [options]\n";
    std::exit(64);
}

// Throws std::invalid_argument or std::out_of_range on bad text. Both are std::logic_error, which
// parse catches and turns into a usage message.
std::chrono::milliseconds ms_arg(const std::string& v) { return std::chrono::milliseconds(std::stoll(v)); }

// One pass from left to right: the first plain word is the mode, and a second one is accepted only
// as the target of dial. Required parts are checked after the loop, so options may stand before or
// after the mode.
Options parse(int argc, char** argv) {
    Options o;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Bound to the option itself, so messages still name the option after value() has moved i
        // on to its value.
        const std::string& a = args[i];
        // Consumes the next argument whatever it looks like: "--name --video" sets the name to
        // "--video" and does not turn video on.
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) usage("missing value for " + a);
            return args[++i];
        };
        try {
            if (a == "--config-dir") {
                o.config_dir = value();
            } else if (a == "--port") {
                o.port = static_cast<std::uint16_t>(std::stoul(value()));
            } else if (a == "--bind") {
                o.bind = value();
            } else if (a == "--name") {
                o.name = value();
            } else if (a == "--expect") {
                o.expect = td::core::Uuid::parse(value());
                if (!o.expect) usage("--expect needs a UUID");
            } else if (a == "--video") {
                o.video = true;
            } else if (a == "--restrict-lan") {
                o.restrict_lan = true;
            } else if (a == "--intent") {
                const std::string v = value();
                // Words other than "auto" and "recover" select Manual, with no usage error.
                o.intent = v == "auto"      ? td::core::DialIntent::Auto
                           : v == "recover" ? td::core::DialIntent::Recover
                                            : td::core::DialIntent::Manual;
            } else if (a == "--handshake-timeout-ms") {
                o.timeouts.handshake = ms_arg(value());
            } else if (a == "--intro-timeout-ms") {
                o.timeouts.intro = ms_arg(value());
            } else if (a == "--linger-ms") {
                o.timeouts.session.linger = ms_arg(value());
            } else if (a == "--ping-period-ms") {
                o.runner.ping_period = ms_arg(value());
            } else if (a == "--liveness-ms") {
                o.runner.liveness = ms_arg(value());
            } else if (a == "--rate-window-ms") {
                o.listener.rate_window = ms_arg(value());
            } else if (a == "--rate-limit") {
                o.listener.rate_limit = static_cast<std::uint32_t>(std::stoul(value()));
            } else if (a == "--max-handshakes") {
                o.listener.max_handshakes = std::stoul(value());
            } else if (a.starts_with("--")) {
                usage("unknown option " + a);
            } else if (o.mode.empty()) {
                o.mode = a;
            } else if (o.mode == "dial" && o.target.empty()) {
                o.target = a;
            } else {
                usage("unexpected argument " + a);
            }
        } catch (const std::logic_error&) {
            // Reached when std::stoul or std::stoll finds no number or one out of its range, for
            // example "--rate-limit abc".
            usage("bad value for " + a);
        }
    }
    if (o.config_dir.empty()) usage("--config-dir is required");
    // "discover" is refused here because main hands that mode over before it calls parse.
    if (o.mode != "listen" && o.mode != "dial" && o.mode != "identity") usage("no mode given");
    if (o.mode == "dial" && o.target.empty()) usage("dial needs HOST:PORT");
    // The listener reads its own copy of the time limits. Copying after the loop makes the timeout
    // options count wherever they stood on the command line; without it, listen mode would ignore
    // them.
    o.listener.timeouts = o.timeouts;
    return o;
}

// Keeps lines whole: the event consumer, the stdin thread and main all print through emit.
std::mutex g_out_mutex;

// Flushes after each line because standard output is block-buffered on a pipe, and a test waiting
// for an event would otherwise not see it.
void emit(const json& line) {
    std::lock_guard lock(g_out_mutex);
    std::fputs(line.dump().c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string hex(std::span<const std::uint8_t> bytes) { return td::net::hex_encode(bytes); }

std::string role_name(td::core::StreamRole r) { return r == td::core::StreamRole::Video ? "video" : "control"; }

// The default branch covers Manual, so a value outside the named ones also prints as "manual".
std::string intent_name(td::core::DialIntent i) {
    switch (i) {
        case td::core::DialIntent::Auto:
            return "auto";
        case td::core::DialIntent::Recover:
            return "recover";
        default:
            return "manual";
    }
}

// What the stand-in core keeps of a session.
struct Entry {
    td::core::DeviceId uuid;
    // Packets from standard input go in here. The queue can close only once this sender is
    // dropped, which happens when the entry is destroyed.
    td::rt::Sender<td::core::Packet> priority;
    // Nothing here sends on it; it is held so that the queue keeps a sender while the session is
    // registered.
    td::rt::Sender<td::core::Packet> second;
    // Left default-constructed for video sessions, which have no runner. close_all still calls
    // abort and blocking_join on it.
    td::rt::TaskHandle runner;
    std::optional<td::net::SessionHandle> video;  // a video session keeps its whole handle
};

// Used from three sides: the consumer coroutine calls handle, the stdin thread calls send_line and
// finish, and main calls wait_finished and close_all. mutex_ guards the session data and
// done_mutex_ the exit code. No method holds one of them while taking the other, and printing
// happens outside both.
class Peer {
public:
    // Keeps a reference to the runtime, which must outlive this object, but its own copy of the
    // options.
    Peer(td::rt::Runtime& runtime, Options options) : runtime_(runtime), options_(std::move(options)) {}

    // Picks the branch by the event's type at compile time. The event is taken by value so that a
    // branch can move the session out of it. Types without a branch are dropped with no output.
    void handle(td::app::CoreEvent event, const td::app::CoreEventSender& events) {
        using namespace td::app;
        std::visit(
            [&](auto& ev) {
                using T = std::decay_t<decltype(ev)>;
                if constexpr (std::is_same_v<T, SessionEstablished>) {
                    on_established(ev, events);
                } else if constexpr (std::is_same_v<T, VideoSessionUp>) {
                    // Built before the session is moved into the map, because it reads the
                    // handshake hash from it.
                    json line = {{"event", "video_session_up"},
                                 {"uuid", ev.uuid.to_string()},
                                 {"initiated_by_us", ev.initiated_by_us},
                                 {"handshake_hash", hex(ev.session.handshake_hash)}};
                    {
                        // Registered before the line is printed, so input sent in answer to
                        // video_session_up already finds this session.
                        std::lock_guard lock(mutex_);
                        const auto gen = ++generation_;
                        // Braced initializers run from left to right, so both senders are copied
                        // before the last one moves the whole session away. Putting the video
                        // field first would copy from a moved-from session.
                        Entry e{ev.uuid, ev.session.priority, ev.session.second, {}, std::move(ev.session)};
                        sessions_.emplace(gen, std::move(e));
                        // From here on, packet lines go to the video session, even if a control
                        // session is still open.
                        newest_ = gen;
                    }
                    emit(line);
                } else if constexpr (std::is_same_v<T, DialFailed> || std::is_same_v<T, VideoDialFailed>) {
                    emit({{"event", std::is_same_v<T, DialFailed> ? "dial_failed" : "video_dial_failed"},
                          {"uuid", ev.uuid.to_string()},
                          {"error", ev.error}});
                    // A failed dial ends the program with code 2, unless an earlier call to finish
                    // has already set a code.
                    finish(2);
                } else if constexpr (std::is_same_v<T, SessionClosed>) {
                    emit({{"event", "session_closed"},
                          {"uuid", ev.uuid.to_string()},
                          {"gen", ev.gen},
                          {"by_peer", ev.by_peer},
                          {"reason", ev.by_peer ? "goodbye" : "connection ended"}});
                    bool none_left = false;
                    {
                        std::lock_guard lock(mutex_);
                        // Erases by generation, so another session with the same device stays. An
                        // unknown generation, such as one close_all has already taken out, changes
                        // nothing.
                        sessions_.erase(ev.gen);
                        none_left = sessions_.empty();
                    }
                    // A dialling program is done when its last session closes. A listener keeps
                    // running and waits for the next peer.
                    if (options_.mode == "dial" && none_left) finish(0);
                } else if constexpr (std::is_same_v<T, RoundTrip>) {
                    emit({{"event", "round_trip"}, {"uuid", ev.uuid.to_string()}, {"rtt_ms", ev.rtt_ms}});
                } else if constexpr (std::is_same_v<T, PingAge>) {
                    emit({{"event", "ping_age"}, {"uuid", ev.uuid.to_string()}, {"age_ms", ev.age_ms}});
                } else if constexpr (std::is_same_v<T, Inbound>) {
                    // The hex is the received packet encoded again from its decoded form, not a
                    // copy of the bytes that arrived.
                    std::vector<std::uint8_t> bytes;
                    (void)td::core::encode_packet(ev.packet, bytes);
                    emit({{"event", "packet"},
                          {"uuid", ev.uuid.to_string()},
                          {"kind", std::string(td::core::packet_name(ev.packet))},
                          {"debug", td::core::debug_text(ev.packet)},
                          {"hex", hex(bytes)}});
                }
            },
            event);
    }

    // From the stdin thread.
    void send_line(const std::string& line) {
        // Hex, packet and session are checked in that order. A failed step prints input_error and
        // drops the line, and the program goes on with the next one.
        auto bytes = td::net::hex_decode(line);
        if (!bytes) {
            emit({{"event", "input_error"}, {"error", "not hex"}});
            return;
        }
        auto packet = td::core::decode_packet(*bytes);
        if (!packet) {
            emit({{"event", "input_error"}, {"error", packet.error().text()}});
            return;
        }
        // Stays empty when the newest session is gone or none has come up yet. The code counts on
        // blocking_send returning false for it, which gives "no live session". Older sessions that
        // are still open are not tried.
        td::rt::Sender<td::core::Packet> target;
        {
            // Only the lookup happens under the lock. The send can block on a full queue, and
            // holding mutex_ meanwhile would stop the consumer from adding or erasing sessions.
            std::lock_guard lock(mutex_);
            auto it = sessions_.find(newest_);
            if (it != sessions_.end()) target = it->second.priority;
        }
        // Taken now because the send moves the packet away.
        const std::string debug = td::core::debug_text(*packet);
        if (!target.blocking_send(std::move(*packet))) {
            emit({{"event", "input_error"}, {"error", "no live session"}});
            return;
        }
        // Means that the packet entered the queue, not that it has reached the wire.
        emit({{"event", "queued"}, {"debug", debug}});
    }

    // Aborting the runners and dropping the senders closes every priority queue, so each
    // write pump sends Goodbye.
    void close_all() {
        // The entries move to a local map so that the joins run without mutex_, which handle may
        // need at the same time. The senders held here are dropped when this map is destroyed on
        // return.
        std::map<std::uint64_t, Entry> gone;
        {
            std::lock_guard lock(mutex_);
            gone.swap(sessions_);
        }
        // All runners are told to stop before the first join, so they wind down side by side
        // instead of one after another.
        for (auto& [gen, e] : gone) e.runner.abort();
        for (auto& [gen, e] : gone) e.runner.blocking_join();
    }

    // The first code wins: if a dial fails with 2 and standard input then ends with 0, the program
    // still exits with 2.
    void finish(int code) {
        std::lock_guard lock(done_mutex_);
        if (!exit_code_) exit_code_ = code;
        done_cv_.notify_all();
    }

    int wait_finished() {
        std::unique_lock lock(done_mutex_);
        // The predicate covers a finish that came before this wait, as well as spurious wakeups.
        done_cv_.wait(lock, [&] { return exit_code_.has_value(); });
        return *exit_code_;
    }

    const Options& options() const { return options_; }

private:
    // Registered before it is reported, so that a packet line sent in answer to the
    // report finds the session.
    void on_established(td::app::SessionEstablished& ev, const td::app::CoreEventSender& events) {
        // Refers into ev, and stays valid below because only parts of ev.session are moved out,
        // never the intro.
        const auto& intro = ev.intro;
        json features = json::array();
        for (const auto& f : intro.features) features.push_back(f);
        json line = {{"event", "session_up"},
                     {"name", intro.name},
                     {"uuid", intro.uuid.to_string()},
                     {"handshake_hash", hex(ev.session.handshake_hash)},
                     {"peer_key", hex(ev.session.peer_static)},
                     {"initiated_by_us", ev.initiated_by_us},
                     {"role", role_name(intro.role)},
                     {"intent", intent_name(intro.intent)},
                     {"os", std::string(td::core::os_name(intro.os))},
                     {"version", intro.app_version},
                     {"features", features},
                     {"peer_ip", ev.peer_ip ? ev.peer_ip->to_string() : ""}};
        {
            // Held from taking the number to setting newest_, so send_line cannot see a newest_
            // whose entry is not in the map yet.
            std::lock_guard lock(mutex_);
            const auto gen = ++generation_;
            // The runner takes the inbound side and a copy of the priority sender. It must start
            // before the next statement moves the original sender into the entry, or it would get
            // a moved-from one.
            auto runner = runtime_.spawn(td::app::sessions::run_session(intro.uuid, gen, std::move(ev.session.inbound),
                                                                        ev.session.priority, events, options_.runner),
                                         "session runner");
            sessions_.emplace(gen, Entry{intro.uuid, std::move(ev.session.priority), std::move(ev.session.second),
                                         std::move(runner), std::nullopt});
            newest_ = gen;
        }
        emit(line);
    }

    td::rt::Runtime& runtime_;
    Options options_;
    // Guards sessions_, generation_ and newest_.
    std::mutex mutex_;
    // Keyed by generation and not by device, so two sessions with one device can be open together
    // and SessionClosed removes the right one.
    std::map<std::uint64_t, Entry> sessions_;
    // Incremented before use and shared by control and video sessions: the first session gets 1,
    // the next 2, and no number is used twice.
    std::uint64_t generation_ = 0;
    // Starts at 0, which matches no session. It is not reset when that session closes, so the
    // lookup in send_line then finds nothing.
    std::uint64_t newest_ = 0;
    std::mutex done_mutex_;
    std::condition_variable done_cv_;
    // Guarded by done_mutex_; empty until finish is first called.
    std::optional<int> exit_code_;
};

// Takes the only receiver, so events are printed in the order they leave the channel. The sender
// is passed on to each session runner, which reports through the same channel.
asio::awaitable<void> consume(Peer& peer, td::app::CoreEventReceiver events, td::app::CoreEventSender sender) {
    while (auto ev = co_await events.recv()) peer.handle(std::move(*ev), sender);
}

// Dial without a known peer UUID: the dial task's steps, accepting whoever answers.
asio::awaitable<void> dial_anyone(td::net::IntroInfo info, asio::ip::tcp::endpoint address,
                                  std::shared_ptr<const td::net::DeviceIdentity> identity,
                                  td::app::CoreEventSender events, Options options) {
    // std::nullopt stands where a known peer's UUID would go, so no particular device is demanded.
    auto session = co_await td::net::connect_peer(address, identity, std::nullopt, options.timeouts);
    // Exactly one event is posted for each call: DialFailed from either failing step, or
    // SessionEstablished.
    td::app::CoreEvent outcome;
    if (!session) {
        // The UUID stays empty, since no peer has introduced itself.
        outcome = td::app::DialFailed{{}, td::net::dial_error_text(session.error())};
        co_await td::rt::send_waiting(events, outcome);
        co_return;
    }
    auto hello = td::net::build_intro(info, td::net::IntroKind::Hello, td::core::StreamRole::Control, options.intent);
    // Our Hello is queued before the exchange that expects the peer's Welcome, which has its own
    // time limit.
    co_await td::rt::send_waiting(session->priority, hello);
    auto intro = co_await td::net::intro_exchange(*session, td::net::IntroKind::Welcome, options.timeouts.intro);
    if (!intro) {
        outcome = td::app::DialFailed{{}, td::net::dial_error_text(intro.error())};
    } else {
        // Moves the whole session into the event, so Peer owns it from here. The flag marks it as
        // initiated by us.
        outcome = td::app::SessionEstablished{std::move(*intro), std::move(*session), true, address.address()};
    }
    co_await td::rt::send_waiting(events, outcome);
}

}  // namespace

// True when the mode word (the first argument that is neither an option nor an option's
// value) is "discover".
bool wants_discover(int argc, char** argv) {
    // The options that take a value in discover mode. Their values must be skipped, or "--name
    // discover listen" would be taken for the discover mode.
    static const std::set<std::string_view> k_with_value = {"--config-dir", "--name", "--port"};
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (k_with_value.contains(arg)) {
            ++i;
        } else if (!arg.starts_with("--")) {
            return arg == "discover";
        }
    }
    return false;
}

int main(int argc, char** argv) {
    // Comes before parse, which knows neither this mode nor its own options such as --listen.
    if (wants_discover(argc, argv)) {
        return td::peers::discover_command(std::vector<std::string>(argv + 1, argv + argc));
    }
    Options options = parse(argc, argv);
    ::setenv("TANDEMDESK_CONFIG_DIR", options.config_dir.c_str(), 1);

    // Must follow the setenv above, through which the stores learn the folder given by
    // --config-dir.
    auto identity = td::app::load_or_create_identity();
    // Answers and returns before a runtime or any task exists. This line has no "event" key.
    if (options.mode == "identity") {
        emit({{"uuid", identity->device_id().to_string()},
              {"public_key", hex(identity->public_key())},
              {"fingerprint", identity->fingerprint()}});
        return 0;
    }

    const td::app::Config config = td::app::load_config();
    // --name wins over the stored device name for this run only; the configuration is not saved.
    td::net::IntroInfo info{options.name.value_or(config.device_name), identity->device_id(), {}};

    td::rt::Runtime runtime;
    auto channel = td::rt::make_channel<td::app::CoreEvent>(td::app::k_core_event_queue);
    Peer peer(runtime, options);
    // Started before the listener or dial, so their first event already has a reader.
    auto consumer = runtime.spawn(consume(peer, std::move(channel.receiver), channel.sender), "core stand-in");

    // One handle for either mode, so the shutdown below need not know which one ran.
    td::rt::TaskHandle main_task;
    if (options.mode == "listen") {
        std::error_code ec;
        const auto bind_ip = asio::ip::make_address(options.bind, ec);
        if (ec) usage("bad --bind address");
        asio::ip::tcp::acceptor acceptor(runtime.executor());
        const asio::ip::tcp::endpoint where(bind_ip, options.port);
        acceptor.open(where.protocol(), ec);
        // Set before bind, where it takes effect, so that a restarted test can reuse a port with
        // old connections still in TIME_WAIT. Each step runs only if the one before succeeded, so
        // ec keeps the first error.
        if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor.bind(where, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            emit({{"event", "listen_failed"}, {"error", ec.message()}});
            return 1;
        }
        // The port is read back because --port 0, the default, lets the system choose one. This
        // must come before the acceptor is moved away. A peer may connect as soon as it reads the
        // line, since the socket is already listening.
        emit({{"event", "listening"}, {"port", acceptor.local_endpoint().port()}});
        td::app::sessions::ListenerInputs inputs{std::move(acceptor),
                                                 identity->device_id(),
                                                 identity,
                                                 td::rt::Watch<std::string>(info.device_name),
                                                 td::rt::Watch<std::vector<std::string>>({}),
                                                 channel.sender,
                                                 options.restrict_lan};
        main_task = runtime.spawn(td::app::sessions::listen_loop(std::move(inputs), options.listener), "listener");
    } else {
        auto address = td::peers::parse_endpoint(options.target);
        if (!address) usage("bad HOST:PORT");
        // --video is tested first, so together with --expect it dials a video session to that
        // device. Without --expect a default UUID is passed, and --intent has no effect on this
        // path.
        if (options.video) {
            main_task = runtime.spawn(td::app::sessions::dial_video_session(info, *address, identity, channel.sender,
                                                                            options.expect.value_or(td::core::Uuid{}),
                                                                            options.timeouts),
                                      "video dial");
        } else if (options.expect) {
            main_task = runtime.spawn(td::app::sessions::dial_session(info, *address, identity, channel.sender,
                                                                      *options.expect, options.intent, options.timeouts),
                                      "dial");
        } else {
            main_task = runtime.spawn(dial_anyone(info, *address, identity, channel.sender, options), "dial");
        }
    }

    // A thread of its own, because getline and blocking_send block and would hold up a runtime
    // task. Blank lines are skipped, and a trailing carriage return from CRLF input is removed
    // before the hex is decoded.
    std::thread input([&peer] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty()) peer.send_line(line);
        }
        // Reached only after every earlier line has been handled, since one thread does both.
        peer.finish(0);
    });
    // Detached because it may still sit in getline when a closed session or failed dial ends the
    // program, and a join would then hang.
    input.detach();

    const int code = peer.wait_finished();
    // Stopped first, so that the listener or dial is told to quit before the session map is
    // emptied.
    main_task.abort();
    peer.close_all();
    // Give the write pumps a moment to put their Goodbye on the wire.
    std::this_thread::sleep_for(300ms);
    emit({{"event", "exiting"}, {"code", code}});
    // Skips destructors and exit handlers, as the stdin thread may still be using peer. No output
    // is lost, because emit has flushed each line.
    std::_Exit(code);
}
