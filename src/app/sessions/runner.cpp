// The control session's runner: Ping and Pong, latency, dead or sleeping peers, packets.
#include "app/sessions/runner.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/this_coro.hpp>

#include "runtime/waiting_send.hpp"
#include "runtime/log.hpp"
#include "runtime/select.hpp"

namespace tandemdesk::app::sessions {
// Not an anonymous namespace: Select handlers must be types with linkage (g++ warns
// about coroutine frames that refer to types without one).
namespace runner_detail {

constexpr std::string_view k_target = "tandemdesk_app::sessions::runner";

// Pings answered (and their ages passed to the core) per session: a few a second keep
// the clocks compared, and a peer that floods cannot load the core that others share.
constexpr int k_pings_answered_burst = 4;
constexpr auto k_ping_answer_every = std::chrono::milliseconds(250);
constexpr auto k_ping_drop_log_every = std::chrono::minutes(1);

// a - b as a signed number, saturating: a peer may write any u64 into its stamp.
std::int64_t signed_difference(std::uint64_t a, std::uint64_t b) {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (a >= b) {
        const std::uint64_t d = a - b;
        return d > max ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(d);
    }
    const std::uint64_t d = b - a;
    if (d > max) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(d);
}

class Runner {
public:
    Runner(core::DeviceId uuid, std::uint64_t gen, rt::Sender<core::Packet>& priority, CoreEventSender& events,
           const RunnerConfig& config)
        : uuid_(uuid),
          gen_(gen),
          priority_(priority),
          events_(events),
          config_(config),
          clock_(*config.clock),
          last_packet_(clock_.now()),
          last_wall_(config.wall_ms()) {}

    rt::Clock& clock() { return clock_; }

    // Each returns true when the runner must end (its SessionClosed is then sent).
    asio::awaitable<bool> on_tick() {
        const std::uint64_t wall = config_.wall_ms();
        const auto now = clock_.now();
        if (wall > last_wall_ && wall - last_wall_ > static_cast<std::uint64_t>(config_.wall_jump.count()) &&
            !probe_deadline_) {
            rt::log::info(k_target, "wall clock jumped across ping ticks (system slept) — probing peer",
                          {rt::log::field("uuid", uuid_.to_string())});
            probe_deadline_ = now + config_.probe;
        }
        last_wall_ = wall;

        const bool probe_expired = probe_deadline_ && now >= *probe_deadline_;
        const bool stale = now - last_packet_ > config_.liveness;
        if (stale || probe_expired) {
            rt::log::info(k_target, "session timed out — no reply within liveness window",
                          {rt::log::field("uuid", uuid_.to_string()), rt::log::field("probe_expired", probe_expired)});
            co_await closed(false);
            co_return true;
        }

        ++seq_;
        core::Packet ping = core::Ping{seq_, wall};
        if (!co_await rt::send_waiting(priority_, ping)) {
            co_await closed(false);
            co_return true;
        }
        co_return false;
    }

    asio::awaitable<bool> on_packet(core::Packet packet) {
        last_packet_ = clock_.now();
        probe_deadline_.reset();

        if (std::holds_alternative<core::Hello>(packet) || std::holds_alternative<core::Welcome>(packet)) {
            rt::log::debug(k_target, "intro packet on a live session — ignored",
                           {rt::log::field("uuid", uuid_.to_string())});
        } else if (const auto* ping = std::get_if<core::Ping>(&packet)) {
            if (!take_ping_answer()) co_return false;
            const std::int64_t age = signed_difference(config_.wall_ms(), ping->sent_at_ms);
            // A closed queue only means the write pump is gone; the inbound side tells.
            core::Packet pong = core::Pong{ping->seq, ping->sent_at_ms};
            co_await rt::send_waiting(priority_, pong);
            PingAge event{uuid_, age};
            co_await send(std::move(event));
        } else if (const auto* pong = std::get_if<core::Pong>(&packet)) {
            const std::uint64_t wall = config_.wall_ms();
            const double rtt = wall > pong->sent_at_ms ? static_cast<double>(wall - pong->sent_at_ms) : 0.0;
            RoundTrip event{uuid_, rtt};
            co_await send(std::move(event));
        } else if (std::holds_alternative<core::Goodbye>(packet)) {
            co_await closed(true);
            co_return true;
        } else if (std::holds_alternative<core::VideoFrame>(packet) ||
                   std::holds_alternative<core::VideoConfig>(packet) ||
                   std::holds_alternative<core::VideoNack>(packet)) {
            rt::log::debug(k_target, "video packet on the control session — ignored",
                           {rt::log::field("uuid", uuid_.to_string())});
        } else {
            Inbound event{uuid_, std::move(packet)};
            co_await send(std::move(event));
        }
        co_return false;
    }

    asio::awaitable<void> closed(bool by_peer) {
        SessionClosed event{uuid_, gen_, by_peer};
        co_await send(std::move(event));
    }

private:
    // One answer from a bucket of k_pings_answered_burst that refills one every
    // k_ping_answer_every; a Ping over it is dropped, counted and logged once a minute.
    bool take_ping_answer() {
        const auto now = clock_.now();
        if (ping_answers_left_ < k_pings_answered_burst) {
            const auto room = static_cast<std::int64_t>(k_pings_answered_burst - ping_answers_left_);
            const auto added = std::min<std::int64_t>((now - ping_refill_at_) / k_ping_answer_every, room);
            ping_answers_left_ += static_cast<int>(added);
            ping_refill_at_ += added * k_ping_answer_every;
        }
        if (ping_answers_left_ == k_pings_answered_burst) ping_refill_at_ = now;  // a full bucket saves nothing up
        if (ping_answers_left_ > 0) {
            --ping_answers_left_;
            return true;
        }
        ++pings_dropped_;
        if (!ping_drop_logged_at_ || now - *ping_drop_logged_at_ >= k_ping_drop_log_every) {
            rt::log::warn(k_target, "peer pings too often — pings dropped",
                          {rt::log::field("uuid", uuid_.to_string()), rt::log::field("dropped", pings_dropped_)});
            ping_drop_logged_at_ = now;
            pings_dropped_ = 0;
        }
        return false;
    }

    // Waits for room; a core that has gone is ignored. The event is built here, not in
    // the caller's co_await expression, where g++ 12 mishandles temporaries.
    template <typename E>
    asio::awaitable<void> send(E&& e) {
        CoreEvent event = std::forward<E>(e);
        co_await rt::send_waiting(events_, event);
    }

    core::DeviceId uuid_;
    std::uint64_t gen_;
    rt::Sender<core::Packet>& priority_;
    CoreEventSender& events_;
    const RunnerConfig& config_;
    rt::Clock& clock_;
    rt::Clock::time_point last_packet_;
    std::uint64_t last_wall_;
    std::optional<rt::Clock::time_point> probe_deadline_;
    std::uint64_t seq_ = 0;
    int ping_answers_left_ = k_pings_answered_burst;
    rt::Clock::time_point ping_refill_at_ = clock_.now();  // since when the next answer refills
    std::uint64_t pings_dropped_ = 0;                      // since the last line about them
    std::optional<rt::Clock::time_point> ping_drop_logged_at_;
};

struct PacketHandler {
    Runner* runner;
    bool* ended;
    asio::awaitable<void> operator()(std::optional<core::Packet> packet) const {
        if (!packet) {
            co_await runner->closed(false);
            *ended = true;
            co_return;
        }
        *ended = co_await runner->on_packet(std::move(*packet));
    }
};

struct Tick {};

struct TickHandler {
    bool* due;
    void operator()(std::optional<Tick>) const { *due = true; }
};

// One timer per tick: it drops a Tick into the runner's own queue, which the Select
// watches like the inbound queue, so a pass over packets arms nothing.
rt::TimerToken arm_tick(rt::Clock& clock, rt::Clock::time_point at, const asio::any_io_executor& ex,
                        const rt::Sender<Tick>& ticks) {
    return clock.call_at(at, ex, [ticks] { (void)ticks.try_send(Tick{}); });
}

}  // namespace runner_detail

asio::awaitable<void> run_session(core::DeviceId uuid, std::uint64_t gen, rt::Receiver<core::Packet> inbound,
                                  rt::Sender<core::Packet> priority, CoreEventSender events, RunnerConfig config) {
    runner_detail::Runner runner(uuid, gen, priority, events, config);
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto ticks = rt::make_channel<runner_detail::Tick>(1);
    auto next_tick = runner.clock().now();
    bool tick_due = false;
    bool ended = false;

    // Its random start keeps a stream of packets from starving the tick, and the tick
    // from delaying packets.
    rt::Select select(runner.clock());
    select.on(inbound, runner_detail::PacketHandler{&runner, &ended});
    select.on(ticks.receiver, runner_detail::TickHandler{&tick_due});
    rt::TimerToken tick_timer = runner_detail::arm_tick(runner.clock(), next_tick, ex, ticks.sender);

    for (;;) {
        co_await select.run_once();
        if (ended) co_return;
        if (!tick_due) continue;
        tick_due = false;
        // Ticks missed while busy fire one after another: the next one may be due already.
        next_tick += config.ping_period;
        if (co_await runner.on_tick()) co_return;
        tick_timer = runner_detail::arm_tick(runner.clock(), next_tick, ex, ticks.sender);
    }
}

}  // namespace tandemdesk::app::sessions
