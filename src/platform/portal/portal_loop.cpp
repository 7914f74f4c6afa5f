// The portal thread's loop: one poll() over the command wake-up fd, the bus connection and
// the EIS socket, plus the one-second reconnect pause. Nothing else runs on this thread.

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "platform/portal/eis.hpp"
#include "platform/portal/portal_barriers.hpp"
#include "platform/portal/portal_capture.hpp"
#include "platform/portal/portal_input.hpp"
#include "platform/x11/x11_capture.hpp"  // WakeFd
#include "runtime/log.hpp"

namespace tandemdesk::platform {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Keeps one portal session at a time and turns commands, portal signals and EIS input into calls
// of the sink. run() alternates between connect(), which builds the bus, the session and the EIS
// link, and serve(), which handles one item per pass until the session or the queue ends. The
// edges and the sink outlast a session, so a reconnect arms the same edges again; state_ and
// signal_ belong to one session and are reset after it. A failed connect waits for a command, a
// lost session for the reconnect delay.
constexpr std::string_view k_target = "tandemdesk_platform::linux::portal";

// Destroyed from the bottom up, so the EIS connection closes before the bus connection that
// supplied its socket.
struct PortalSession {
    std::unique_ptr<portal::Bus> bus;
    portal::SessionInfo info;
    std::unique_ptr<eis::Connection> eis;
    // EIS events that came with the end of the handshake.
    std::deque<eis::Event> early;
};

// Where along the edge the pointer met the barrier, 0..1 over the bounding box of all zones.
double position_along(core::Edge edge, const std::optional<PointerPos>& cursor, const std::optional<portal::Zones>& zones) {
    // Without a cursor or a layout the middle of the edge is the answer.
    if (!cursor || !zones || zones->zones.empty()) return 0.5;
    double left = 0, top = 0, right = 0, bottom = 0;
    bool first = true;
    for (const auto& z : zones->zones) {
        // The sums are made in double, so signed origins and unsigned sizes do not wrap: x -1920
        // with width 1920 ends at 0.
        const double x = z.x, y = z.y, r = x + z.width, b = y + z.height;
        // The first zone sets the box. Starting from the zeros above would pull the origin in, so
        // that a single zone at x 1920 would seem to begin at 0.
        left = first ? x : std::min(left, x);
        top = first ? y : std::min(top, y);
        right = first ? r : std::max(right, r);
        bottom = first ? b : std::max(bottom, b);
        first = false;
    }
    double p = 0.5;
    // Vertical edges measure along y, the others along x. With two 1920x1080 zones side by side
    // the box is 3840 wide, so x 960 on the top edge gives 0.25. The minimum of 1.0 avoids
    // dividing by zero for a box without extent.
    if (edge == core::Edge::Left || edge == core::Edge::Right) {
        p = (cursor->y - top) / std::max(bottom - top, 1.0);
    } else {
        p = (cursor->x - left) / std::max(right - left, 1.0);
    }
    return std::clamp(p, 0.0, 1.0);
}

// Everything here runs on the portal thread, the sink's calls included, so a slow sink holds up
// the whole loop. Only the queue, the wake-up fd and the ready flag are shared with PortalCapture.
class PortalLoop {
public:
    PortalLoop(rt::Receiver<PortalCommand> commands, std::shared_ptr<WakeFd> wake, std::shared_ptr<std::atomic<bool>> ready,
               const PortalOptions& options)
        : commands_(std::move(commands)), wake_(std::move(wake)), ready_(std::move(ready)), options_(options) {}

    // Returns only when the command queue has closed; every other failure leads to another
    // connect().
    void run() {
        for (;;) {
            auto session = connect();
            if (!session) {
                ready_->store(false);
                rt::log::info(k_target, fmt::format("InputCapture portal unavailable: {}", session.error()));
                // No timer retries a failed connect: the next command of either kind does. An Arm
                // is stored so that serve() can arm it once a session exists, while a Release has
                // no capture to end and is dropped.
                auto command = next_command_blocking();
                if (!command) return;
                if (auto* arm = std::get_if<portal_command::Arm>(&*command)) store(std::move(*arm));
                continue;
            }
            ready_->store(true);
            rt::log::info(k_target, "InputCapture portal session established");
            state_ = PortalState{};
            auto lost = serve(**session);
            ready_->store(false);
            // A capture cut off by the end of the session gets its Deactivated here, or the sink
            // would go on believing it active. This has to come before state_ is reset.
            if (state_.capture_active) deliver(capture::Deactivated{});
            state_ = PortalState{};
            signal_.reset();
            if (!lost) return;
            rt::log::warn(k_target, fmt::format("portal session lost: {} — will reconnect", *lost));
            // Commands that arrive during the pause stay queued for the next session. The old
            // session object lives until this pass of the loop ends, so its connections close
            // after the pause and before the next connect().
            if (!pause(options_.reconnect_delay)) return;
            // The old session goes with its connection; no portal call closes it.
        }
    }

private:
    std::expected<std::unique_ptr<PortalSession>, std::string> connect() {
        auto s = std::make_unique<PortalSession>();
        rt::log::debug(k_target, "portal: connecting to InputCapture");
        auto bus = portal::Bus::open(options_.bus);
        if (!bus) return std::unexpected(bus.error());
        s->bus = std::move(*bus);
        rt::log::debug(k_target, "portal: creating session");
        auto info = s->bus->create_session();
        if (!info) return std::unexpected(info.error());
        s->info = std::move(*info);
        rt::log::debug(k_target, "portal: session created, connecting to EIS",
                       {rt::log::field("capabilities", s->info.capabilities)});
        auto fd = s->bus->connect_to_eis(s->info.handle);
        if (!fd) return std::unexpected(fd.error());
        // The descriptor is the caller's to close, so it gets an owner before the next step that
        // can fail.
        eis::OwnedFd socket(*fd);
        if (auto ok = eis::prepare_socket(socket.get()); !ok) return std::unexpected(ok.error());
        s->eis = std::make_unique<eis::Connection>(std::move(socket));
        rt::log::debug(k_target, "portal: EIS connected, handshaking");
        if (auto ok = handshake(*s); !ok) return std::unexpected(fmt::format("ei handshake: {}", ok.error()));
        return s;
    }

    std::expected<void, std::string> handshake(PortalSession& s) {
        // One deadline for the whole handshake: a server that answers in small pieces does not
        // extend it.
        const auto deadline = Clock::now() + options_.handshake_timeout;
        auto& c = *s.eis;
        while (!c.protocol().connected()) {
            // Rounded up, so that 0.4 ms left polls for 1 ms and does not spin with a timeout of
            // 0.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left <= 0ms) return std::unexpected(std::string("timed out"));
            // POLLOUT is asked for only with output pending, since a writable socket would
            // otherwise end each poll at once. The result of poll() is not needed: after a timeout
            // or an interruption the pass goes on and the time left is computed anew.
            pollfd p{c.fd(), static_cast<short>(POLLIN | (c.wants_write() ? POLLOUT : 0)), 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
            if (auto ok = c.flush(); !ok) return ok;
            auto events = c.read_events();
            if (!events) return std::unexpected(events.error());
            for (auto& e : *events) s.early.push_back(std::move(e));
            // Reading may have queued replies. They go out now because this pass may be the one
            // that ends the loop.
            if (auto ok = c.flush(); !ok) return ok;
        }
        return {};
    }

    // None: the queue closed; else the reason the session ended.
    std::optional<std::string> serve(PortalSession& s) {
        // Subscribed before the barriers are armed, so that an activation right after arming is
        // not missed.
        if (auto ok = s.bus->subscribe(s.info.handle); !ok) return ok.error();
        // Edges are already here after a reconnect, or when an Arm came while the portal was
        // unavailable.
        if (!edges_.empty()) {
            if (auto ok = arm_barriers(*s.bus, s.info.handle, state_, edges_); !ok) {
                return fmt::format("arming barriers: {}", ok.error());
            }
        }
        std::deque<eis::Event> eis_events = std::move(s.early);
        // The end of the stream is kept and not returned at once, so that events read before it
        // are still handled first.
        std::optional<std::string> eis_end;
        std::optional<PortalCommand> command;
        bool queue_closed = false;
        for (;;) {
            // One item per pass, from a source picked at random among those that have one.
            if (!command && !queue_closed) {
                auto next = commands_.try_recv();
                if (next) {
                    command = std::move(*next);
                } else if (next.error() == rt::RecvError::closed) {
                    // The closed queue counts as an item of the command source, and a command
                    // already in hand is handled before it.
                    queue_closed = true;
                }
            }
            if (!signal_) signal_ = s.bus->take_signal();
            const bool have_eis = !eis_events.empty() || eis_end.has_value();
            const bool have[3] = {command.has_value() || queue_closed, signal_.has_value(), have_eis};
            if (have[0] || have[1] || have[2]) {
                std::uniform_int_distribution<int> pick(0, 2);
                // The random start keeps a steady stream of motion from starving commands and
                // signals. A source without an item passes its turn to the next: with only a
                // signal and EIS events waiting, 0 and 1 both lead to the signal and 2 to EIS.
                int i = pick(rng_);
                while (!have[i]) i = (i + 1) % 3;
                std::optional<std::string> end;
                if (i == 0) {
                    if (!command) return std::nullopt;  // the queue closed: a normal end
                    // The exchange empties the slot. A moved-from optional would still count as
                    // filled, and the same command would be picked again.
                    end = on_command(s, std::exchange(command, std::nullopt).value());
                } else if (i == 1) {
                    end = on_signal(s, std::exchange(signal_, std::nullopt).value());
                } else if (!eis_events.empty()) {
                    auto e = std::move(eis_events.front());
                    eis_events.pop_front();
                    end = on_eis(s, e);
                } else {
                    end = eis_end;
                }
                if (end) return end;
                // A handler may have queued EIS output, so it is sent before the next item.
                if (auto ok = s.eis->flush(); !ok) return fmt::format("ei flush: {}", ok.error());
                continue;
            }
            // Reached only with nothing in hand. The queue and take_signal() were both tried in
            // this pass, so a signal queued during a handler's blocking bus call is not slept
            // over.
            wait(s);
            if (auto ok = s.bus->process(); !ok) return ok.error();
            // After the end of the stream there is nothing more to read, and the reason first
            // recorded must stay.
            if (!eis_end) {
                auto events = s.eis->read_events();
                if (events) {
                    for (auto& e : *events) eis_events.push_back(std::move(e));
                } else {
                    eis_end = s.eis->ended() ? std::string("ei stream ended") : fmt::format("ei stream: {}", events.error());
                }
            }
        }
    }

    void wait(PortalSession& s) {
        pollfd fds[3] = {{wake_->fd(), POLLIN, 0},
                         {s.bus->fd(), s.bus->events(), 0},
                         {s.eis->fd(), static_cast<short>(POLLIN | (s.eis->wants_write() ? POLLOUT : 0)), 0}};
        ::poll(fds, 3, s.bus->timeout_ms());
        // Cleared after the poll and before the next try_recv(). send() queues first and rings
        // second, so a command that comes in between is either found by that try_recv() or rings
        // again.
        wake_->clear();
        if ((fds[2].revents & POLLOUT) != 0) (void)s.eis->flush();
    }

    // Like the other handlers, returns the reason to give up the session, or none to go on.
    std::optional<std::string> on_command(PortalSession& s, PortalCommand command) {
        if (auto* arm = std::get_if<portal_command::Arm>(&command)) {
            // Stored before arming, so that the new edges survive a failure here and are armed
            // after the reconnect.
            store(std::move(*arm));
            if (auto ok = arm_barriers(*s.bus, s.info.handle, state_, edges_); !ok) {
                return fmt::format("arming barriers: {}", ok.error());
            }
            return std::nullopt;
        }
        const auto& release = std::get<portal_command::Release>(command);
        // The compositor may have ended the capture before this Release was handled; then there is
        // nothing to give back.
        if (!state_.capture_active) return std::nullopt;
        // Set so that the Deactivated which follows our own release is swallowed by on_signal():
        // the core asked for it and needs no notice. Clearing capture_active makes on_eis() drop
        // input from here on, even if the release call fails.
        state_.release_pending = true;
        state_.capture_active = false;
        const auto id = std::exchange(state_.activation_id, std::nullopt);
        if (auto ok = s.bus->release(s.info.handle, id, release.cursor_position); !ok) {
            rt::log::warn(k_target, fmt::format("portal release failed: {}", ok.error()));
        }
        return std::nullopt;
    }

    std::optional<std::string> on_signal(PortalSession& s, const portal::Signal& signal) {
        if (const auto* a = std::get_if<portal::Activated>(&signal)) {
            // A missing id and an id of 0 are treated like an unknown one.
            const auto known = a->barrier_id && *a->barrier_id != 0 ? state_.barrier_edges.find(*a->barrier_id)
                                                                    : state_.barrier_edges.end();
            if (known == state_.barrier_edges.end()) {
                rt::log::warn(k_target, "activation without a known barrier — ignoring");
                // The compositor holds mouse and keyboard now: give them back to the desktop.
                if (state_.capture_active) {
                    // The capture the sink knew about is over, so it hears of that before the
                    // release.
                    state_.capture_active = false;
                    deliver(capture::Deactivated{});
                }
                state_.activation_id.reset();
                state_.release_pending = true;
                // The id comes from this signal and not from state_, which described the earlier
                // capture.
                if (auto ok = s.bus->release(s.info.handle, a->activation_id, std::nullopt); !ok) {
                    rt::log::warn(k_target, fmt::format("portal release failed: {}", ok.error()));
                }
                return std::nullopt;
            }
            const core::Edge edge = known->second;
            // A new activation replaces a release still waiting for its Deactivated, so the next
            // Deactivated counts for this capture and reaches the sink.
            state_.release_pending = false;
            state_.capture_active = true;
            state_.activation_id = a->activation_id;
            const double position = position_along(edge, a->cursor_position, state_.zones);
            rt::log::info(k_target, "capture activated by compositor",
                          {rt::log::field("edge", edge_name(edge)), rt::log::field("position", position)});
            deliver(capture::EdgeActivated{edge, position});
            return std::nullopt;
        }
        if (std::holds_alternative<portal::Deactivated>(signal)) {
            if (state_.release_pending) {
                state_.release_pending = false;
                return std::nullopt;
            }
            if (!state_.capture_active) return std::nullopt;
            rt::log::info(k_target, "compositor deactivated capture");
            state_.capture_active = false;
            state_.activation_id.reset();
            deliver(capture::Deactivated{});
            return std::nullopt;
        }
        rt::log::info(k_target, "zones changed — re-arming barriers");
        // The old layout no longer holds. Without a new one position_along() answers 0.5 and does
        // not measure against screens that have changed.
        state_.zones.reset();
        const auto edges = edges_;
        if (auto ok = arm_barriers(*s.bus, s.info.handle, state_, edges); !ok) {
            return fmt::format("re-arming barriers: {}", ok.error());
        }
        return std::nullopt;
    }

    std::optional<std::string> on_eis(PortalSession& s, const eis::Event& e) {
        if (std::holds_alternative<eis::event::Disconnected>(e)) return std::string("ei server disconnected");
        if (const auto* seat = std::get_if<eis::event::SeatAdded>(&e)) {
            // Seats and the disconnect are handled before the capture check below, because they
            // also come while no capture runs. Binding uses only the capabilities this seat
            // announced.
            if (auto ok = s.eis->protocol().bind(seat->seat, seat_bind_mask(*seat)); !ok) {
                return fmt::format("ei stream: {}", ok.error());
            }
            if (auto ok = s.eis->flush(); !ok) return fmt::format("ei flush: {}", ok.error());
            return std::nullopt;
        }
        // Input still on its way after a release is dropped here.
        if (!state_.capture_active) return std::nullopt;
        for (auto& input : translate_eis_input(e)) deliver(capture::Input{std::move(input)});
        return std::nullopt;
    }

    void store(portal_command::Arm arm) {
        // Edges and sink are replaced together, so a later event never reaches the sink of an
        // earlier Arm.
        edges_ = std::move(arm.edges);
        sink_ = std::move(arm.sink);
    }

    void deliver(CaptureEvent event) {
        // There is no sink until the first Arm.
        if (sink_) (*sink_)(std::move(event));
    }

    // Blocks until a command comes; none when the queue closed.
    std::optional<PortalCommand> next_command_blocking() {
        for (;;) {
            // Tried before polling, so a command already queued is returned without a wait.
            auto next = commands_.try_recv();
            if (next) return std::move(*next);
            if (next.error() == rt::RecvError::closed) return std::nullopt;
            pollfd p{wake_->fd(), POLLIN, 0};
            ::poll(&p, 1, -1);
            wake_->clear();
        }
    }

    // Sleeps; false when the queue closed meanwhile (commands stay queued).
    bool pause(std::chrono::milliseconds length) {
        const auto deadline = Clock::now() + length;
        for (;;) {
            if (commands_.is_closed()) return false;
            // Each ring ends the poll early, so the time left is computed again: woken after 300
            // of 1000 ms, it sleeps another 700.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left <= 0ms) return true;
            pollfd p{wake_->fd(), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
            wake_->clear();
        }
    }

    rt::Receiver<PortalCommand> commands_;
    std::shared_ptr<WakeFd> wake_;
    std::shared_ptr<std::atomic<bool>> ready_;
    // A reference: the options have to outlive the loop, which they do as portal_main() returns
    // only after run().
    const PortalOptions& options_;
    std::vector<core::Edge> edges_;
    std::optional<CaptureSink> sink_;
    PortalState state_;
    // Taken from the bus but not yet handled. run() clears it so that a signal of a lost session
    // is not applied to the next one.
    std::optional<portal::Signal> signal_;
    std::minstd_rand rng_{std::random_device{}()};
};

}  // namespace

void portal_main(rt::Receiver<PortalCommand> commands, std::shared_ptr<WakeFd> wake,
                 std::shared_ptr<std::atomic<bool>> ready, const PortalOptions& options) {
    // The loop lives on this thread's stack, so the last sink is also destroyed on this thread.
    PortalLoop loop(std::move(commands), std::move(wake), std::move(ready), options);
    loop.run();
}

}  // namespace tandemdesk::platform
