#pragma once

// Two or three real cores on one thread and one manual clock, linked by in-memory
// sessions. Each direction of a session is the core's two outgoing queues (256 first,
// 64 second, as the session layer makes them) and the far core's inbound queue (256);
// settle() carries packets across as a session's write pump would (the first queue
// always before the second), encoding and decoding each one with the packet codec.
// Each core has the recording capture, geometry and injector of CoreHarness, its
// desktop-notice spy (`notices`) and UI-event spy (`take_ui`, `take_ui_of`).
//
//   Mesh m{3};                            // cores "A", "B", "C", started, all trusting each other
//   m.place(0, {0, 0, 1920, 1080});       // the same arrangement on every core
//   m.place(1, {1920, 0, 1920, 1080});
//   m.link(0, 1);                         // a live session between A and B
//   m.settle();                           // runs every core and pump until nothing moves
//   m.core(0).capture_events.try_send(...);
//   m.advance(20ms);                      // moves the shared clock, settling at every step
//   m.wire(0, 1);                         // what A sent B since the last look (no Ping/Pong)
//   m.injected(1);                        // B's injector calls since the last look
//   m.core(1).state().control.controlled_by ...
//
// Use the mesh's clock (advance), not a core's own: every core runs on `clock`. A
// core's geometry pointer follows its injector's moves and warps, so a controlled
// core's pointer goes where the controller drove it. Log records of all cores are in
// `logs`. cut() drops a connection (both cores see the session end); stall() stops
// one direction from being read, as a peer that never reads would. Each core has its own
// drop folder (`drop_dir`); settle() also waits for the blocking jobs the cores started.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/control/control.hpp"
#include "app/control/hotkeys.hpp"
#include "app/control/motion.hpp"
#include "core/os.hpp"
#include "core/packet.hpp"
#include "runtime/clock.hpp"
#include "runtime/log.hpp"
#include "core_harness.hpp"

namespace tandemdesk::testing {

class Mesh {
public:
    struct Node {
        CoreHarness::Options options;  // device_name "Desk" becomes "A", "B", "C"
        core::OsKind os = core::OsKind::Linux;
    };

    explicit Mesh(int cores) : Mesh(std::vector<Node>(static_cast<std::size_t>(cores))) {}
    explicit Mesh(std::vector<Node> nodes) {
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            auto& o = nodes[i].options;
            if (o.config.device_name == "Desk") o.config.device_name = std::string(1, static_cast<char>('A' + i));
            names_.push_back(o.config.device_name);
            os_.push_back(nodes[i].os);
            cores_.push_back(std::make_unique<CoreHarness>(std::move(o)));
        }
        // Constructed after the cores' own captures, so it sees every record.
        logs_.emplace();
        for (std::size_t i = 0; i < cores_.size(); ++i) {
            for (std::size_t j = 0; j < cores_.size(); ++j) {
                if (i != j) cores_[i]->trust(cores_[j]->self(), names_[j]);
            }
        }
        for (auto& h : cores_) {
            auto s = h->services();
            s.clock = &clock;
            s.wall_ms = [this] { return wall_ms(); };
            auto make = std::move(s.make_platform);
            CoreHarness* core = h.get();
            s.make_platform = [make = std::move(make), core] {
                auto set = make();
                core->injector->follow(&core->geometry->pointer);
                return set;
            };
            h->start(std::move(s));
        }
        settle();
    }

    ~Mesh() {
        logs_.reset();
        // Last built, first gone: each core's log capture restores the one before it.
        while (!cores_.empty()) cores_.pop_back();
        links_.clear();
    }

    Mesh(const Mesh&) = delete;
    Mesh& operator=(const Mesh&) = delete;

    int size() const { return static_cast<int>(cores_.size()); }
    CoreHarness& core(int i) { return *cores_.at(static_cast<std::size_t>(i)); }
    const core::DeviceId& id(int i) const { return cores_.at(static_cast<std::size_t>(i))->self(); }
    const std::string& name(int i) const { return names_.at(static_cast<std::size_t>(i)); }
    // The core with this id; -1 for none.
    int index_of(const core::DeviceId& id) const {
        for (int i = 0; i < size(); ++i) {
            if (this->id(i) == id) return i;
        }
        return -1;
    }
    // The core that core `i` controls (focus Remote), -1 when it drives none.
    int controls(int i) { return core(i).state().control.focus ? index_of(*core(i).state().control.focus) : -1; }
    // The core that controls core `i`, -1 when none does.
    int controlled_by(int i) {
        const auto& c = core(i).state().control.controlled_by;
        return c ? index_of(c->first) : -1;
    }

    // A live session between `a` and `b`, dialled by `a`, as a finished handshake hands
    // it to both cores. Settled.
    void link(int a, int b) {
        auto [handle_a, far_a] = core(a).make_session(id(b));
        auto [handle_b, far_b] = core(b).make_session(id(a));
        auto& ab = links_[{a, b}];
        ab = Direction{std::move(far_a.priority), std::move(far_a.second), far_b.inbound};
        auto& ba = links_[{b, a}];
        ba = Direction{std::move(far_b.priority), std::move(far_b.second), far_a.inbound};
        core(a).event(app::SessionEstablished{intro(a, b), std::move(handle_a), true, std::nullopt});
        core(b).event(app::SessionEstablished{intro(b, a), std::move(handle_b), false, std::nullopt});
        settle();
    }

    // The connection between `a` and `b` drops: both inbound queues close unread.
    void cut(int a, int b) {
        for (auto key : {std::pair{a, b}, std::pair{b, a}}) {
            if (auto it = links_.find(key); it != links_.end()) it->second.shut();
        }
        settle();
    }

    // Packets from `from` to `to` stay in `from`'s queues (the peer does not read).
    void stall(int from, int to, bool stalled = true) {
        links_.at({from, to}).stalled = stalled;
        if (!stalled) settle();
    }

    // Puts core `i` at `place` in every core's arrangement and re-arms the edges.
    void place(int i, core::Place p) {
        for (auto& h : cores_) {
            h->state().config().layout.places[id(i)] = p;
            app::update_edge_barriers(h->state());
            app::arm_capture_edges(h->state());
        }
        settle();
    }

    // Runs every core and carries packets until nothing moves.
    void settle() {
        for (int guard = 0; guard < 10'000; ++guard) {
            for (auto& h : cores_) h->settle();
            std::size_t moved = 0;
            for (auto& [key, d] : links_) moved += d.pump();
            if (moved == 0) return;
        }
        ADD_FAILURE() << "the cores kept sending to each other without end";
    }

    // Moves the shared clock in steps of `step`, settling after each.
    void advance(rt::Clock::duration by, rt::Clock::duration step = std::chrono::milliseconds(1)) {
        const auto end = clock.now() + by;
        while (clock.now() < end) {
            clock.advance_to(std::min(end, clock.now() + step));
            settle();
        }
    }

    // Puts a packet on the wire from `from` to `to` as if core `from` had sent it: an
    // input packet takes `from`'s next sequence number. For packets a core would not
    // make by itself (stale, hostile, out of turn). Settled.
    void send(int from, int to, core::Packet packet) {
        std::visit(
            [&](auto& p) {
                if constexpr (requires { p.seq; }) p.seq = ++core(from).state().outbound_seq;
            },
            packet);
        auto& d = links_.at({from, to});
        d.extra.push_back(std::move(packet));
        settle();
    }

    // Puts a packet on the wire from `from` to `to` as it stands (a transfer chunk keeps
    // its own seq). Settled.
    void send_raw(int from, int to, core::Packet packet) {
        links_.at({from, to}).extra.push_back(std::move(packet));
        settle();
    }

    // Core `i`'s folder for received files.
    std::filesystem::path drop_dir(int i) { return core(i).drop_dir(); }

    // What `from` sent `to` over their session since the last look, without Ping and
    // Pong, in the order the far core read it.
    std::vector<core::Packet> wire(int from, int to) { return std::exchange(links_.at({from, to}).carried, {}); }

    // Core `i`'s injector calls since the last look.
    std::vector<std::string> injected(int i) {
        std::vector<std::string> out;
        std::vector<std::string> rest;
        for (auto& j : core(i).journal) {
            (j.starts_with("inject.") ? out : rest).push_back(std::move(j));
        }
        core(i).journal = std::move(rest);
        return out;
    }

    // Records with this exact message, from any core.
    std::vector<rt::log::Record> records(std::string_view message) const {
        std::vector<rt::log::Record> out;
        for (auto& r : (*logs_)->records()) {
            if (r.message == message) out.push_back(std::move(r));
        }
        return out;
    }
    rt::log::ScopedCapture& logs() { return *logs_; }

    std::uint64_t wall_ms() const {
        return CoreHarness::k_wall_base +
               static_cast<std::uint64_t>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - clock_start_).count());
    }

    rt::ManualClock clock;

private:
    // One direction of a session: the sender core's queues and the reader's inbound.
    struct Direction {
        rt::Receiver<core::Packet> priority;
        rt::Receiver<core::Packet> second;
        rt::Sender<core::Packet> inbound;
        std::optional<core::Packet> in_hand;  // read, waiting for room at the far end
        std::deque<core::Packet> extra;       // put on the wire by the test, sent first
        std::vector<core::Packet> carried;
        bool stalled = false;
        bool done = false;

        // Moves what the far end takes; the number moved.
        std::size_t pump() {
            std::size_t moved = 0;
            while (!stalled && !done) {
                if (!in_hand && !(in_hand = next())) break;
                auto bytes = std::vector<std::uint8_t>{};
                if (auto e = core::encode_packet(*in_hand, bytes); !e) {
                    ADD_FAILURE() << "encode failed: " << e.error().text();
                    in_hand.reset();
                    continue;
                }
                auto decoded = core::decode_packet(bytes);
                if (!decoded) {
                    ADD_FAILURE() << "decode failed: " << decoded.error().text();
                    in_hand.reset();
                    continue;
                }
                const bool noise = std::holds_alternative<core::Ping>(*decoded) || std::holds_alternative<core::Pong>(*decoded);
                auto copy = *decoded;
                auto r = inbound.try_send(std::move(*decoded));
                if (!r && r.error().is_full()) break;  // the reader is behind; try again later
                in_hand.reset();
                ++moved;
                if (r && !noise) carried.push_back(std::move(copy));
            }
            return moved;
        }

        // The next packet as the write pump takes it: the first queue, then the second.
        // A closed first queue sends Goodbye and ends the direction.
        std::optional<core::Packet> next() {
            if (!extra.empty()) {
                auto e = std::move(extra.front());
                extra.pop_front();
                return e;
            }
            auto p = priority.try_recv();
            if (p) return std::move(*p);
            if (p.error() == rt::RecvError::closed) {
                (void)inbound.try_send(core::Goodbye{});
                shut();
                return std::nullopt;
            }
            if (auto s = second.try_recv()) return std::move(*s);
            return std::nullopt;
        }

        void shut() {
            done = true;
            inbound = {};
            priority = {};
            second = {};
        }
    };

    net::PeerIntro intro(int at, int peer) {
        auto in = core(at).intro_for(id(peer), names_.at(static_cast<std::size_t>(peer)));
        in.os = os_.at(static_cast<std::size_t>(peer));
        return in;
    }

    std::vector<std::string> names_;
    std::vector<core::OsKind> os_;
    std::map<std::pair<int, int>, Direction> links_;
    std::vector<std::unique_ptr<CoreHarness>> cores_;
    std::optional<rt::log::ScopedCapture> logs_;
    rt::Clock::time_point clock_start_ = clock.now();
};

}  // namespace tandemdesk::testing
