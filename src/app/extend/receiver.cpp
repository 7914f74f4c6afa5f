// The receiving side of one extend session: the video session's loop, the decode thread
// and the statistics.
#include "app/extend/receiver.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <expected>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "app/extend/frame_slot.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "runtime/thread.hpp"

namespace tandemdesk::app {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view k_target = "tandemdesk_app::extend::receiver";

constexpr std::size_t k_decode_queue = 12;
constexpr std::size_t k_max_piece_bytes = 49'152;
constexpr std::uint16_t k_chunk_limit = 683;  // a frame has fewer pieces than this
constexpr std::size_t k_max_frame_bytes = 33'554'432;
constexpr std::uint64_t k_max_queued_bytes = std::uint64_t{64} << 20;
constexpr std::uint16_t k_broken = 65'535;  // next chunk index of a broken frame
constexpr auto k_tick = 250ms;
constexpr auto k_nack_repeat = 250ms;
constexpr auto k_report_window = 5s;
constexpr std::uint32_t k_max_consecutive_failures = 240;

__extension__ using Wide = __int128;

std::int64_t saturate(Wide v) {
    constexpr Wide lo = std::numeric_limits<std::int64_t>::min();
    constexpr Wide hi = std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(std::clamp(v, lo, hi));
}

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// now - offset - stamp; a stamp near 2^64 or a wild offset saturates instead of wrapping.
std::int64_t frame_age_ms(std::uint64_t now_ms, std::int64_t offset_ms, std::uint64_t stamp_ms) {
    return saturate(Wide{now_ms} - Wide{offset_ms} - Wide{stamp_ms});
}

bool stream_size_supported(std::uint32_t width, std::uint32_t height) {
    return platform::check_stream_size(width, height).empty();
}

std::string unsupported_size_text(std::uint32_t width, std::uint32_t height) {
    return platform::check_stream_size(width, height);
}

void store_max(std::atomic<std::uint32_t>& cell, std::uint32_t value) {
    auto seen = cell.load(std::memory_order_relaxed);
    while (value > seen && !cell.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

struct AgeStats {
    std::int64_t total_ms = 0;
    std::int64_t max_ms = 0;
    std::uint32_t count = 0;

    void add(std::int64_t ms) {
        total_ms = saturate(Wide{total_ms} + Wide{ms});
        max_ms = count == 0 ? ms : std::max(max_ms, ms);
        if (count != std::numeric_limits<std::uint32_t>::max()) ++count;
    }
    std::int64_t avg_or_none() const { return count == 0 ? -1 : total_ms / static_cast<std::int64_t>(count); }
    std::int64_t max_or_none() const { return count == 0 ? -1 : max_ms; }
};

// Microsecond totals to whole milliseconds, rounded; -1 without samples.
std::int64_t lag_avg_ms(const ui::LagCounter& lag) {
    if (lag.count == 0) return -1;
    return static_cast<std::int64_t>((lag.total_us / lag.count + 500) / 1000);
}
std::int64_t lag_max_ms(const ui::LagCounter& lag) {
    if (lag.count == 0) return -1;
    return static_cast<std::int64_t>((lag.max_us + 500) / 1000);
}

using Steady = std::chrono::steady_clock;

std::int64_t steady_us(Steady::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

struct AccessUnit {
    core::Bytes data;
    bool keyframe = false;
    std::uint64_t stamp_ms = 0;
    std::uint64_t frame_seq = 0;
    Steady::time_point last_piece;  // stamped only while frame times are logged
};

// A unit handed to the decoder, until its picture is published (pictures come out in order).
struct UnitTimes {
    std::uint64_t frame_seq = 0;
    Steady::time_point last_piece;
    Steady::time_point handed;
};

// Shared between the task and extend-decode.
struct DecodeShared {
    std::atomic<std::uint32_t> queue_depth{0};
    std::atomic<std::uint32_t> queue_depth_max{0};
    std::atomic<std::uint64_t> queued_bytes{0};
    std::atomic<std::uint32_t> decode_errors{0};
    std::atomic<bool> decoder_died{false};
    std::atomic<bool> resync{false};
    std::atomic<bool> stop{false};  // released: leave without decoding what is still queued
    // extend-decode's end of the channel; closing it (a thread-safe call) wakes the thread.
    rt::Receiver<AccessUnit> units;
    // The first decoded picture of a size the receiver does not show.
    std::atomic<bool> unsupported_seen{false};
    std::mutex unsupported_mutex;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> unsupported_size;  // guarded by unsupported_mutex
    std::mutex age_mutex;
    AgeStats decoded_age;  // guarded by age_mutex
    // Set once at the start: per-frame stamps go to the log (see k_frame_times_target).
    bool frame_times = false;
    std::mutex times_mutex;
    std::deque<UnitTimes> times;  // guarded by times_mutex
};

void run_decode_thread(std::unique_ptr<platform::VideoDecoder> decoder, DecodeShared& shared,
                       const PeerClock* peer_clock) {
    bool need_keyframe = false;
    std::uint32_t consecutive = 0;
    while (auto unit = shared.units.blocking_recv()) {
        if (shared.stop.load(std::memory_order_acquire)) break;
        shared.queue_depth.fetch_sub(1, std::memory_order_relaxed);
        shared.queued_bytes.fetch_sub(unit->data.size(), std::memory_order_relaxed);
        if (shared.resync.exchange(false, std::memory_order_acq_rel)) need_keyframe = true;
        if (need_keyframe && !unit->keyframe) continue;
        need_keyframe = true;  // until a decode succeeds
        if (shared.frame_times) {
            // Queued before the call: the picture may be published before it returns.
            std::lock_guard lock(shared.times_mutex);
            shared.times.push_back({unit->frame_seq, unit->last_piece, Steady::now()});
        }
        const platform::DecodeResult result = decoder->decode(unit->data);
        if (!result && shared.frame_times) {
            std::lock_guard lock(shared.times_mutex);  // this thread alone pushes: the last is this unit's
            if (!shared.times.empty()) shared.times.pop_back();
        }
        if (result) {
            consecutive = 0;
            need_keyframe = false;
            if (const auto offset = peer_clock ? peer_clock->smallest_age_ms() : std::nullopt) {
                const auto age = frame_age_ms(rt::now_unix_ms(), *offset, unit->stamp_ms);
                std::lock_guard lock(shared.age_mutex);
                shared.decoded_age.add(age);
            }
            continue;
        }
        if (result.error().kind == platform::DecodeFailure::Kind::Retry) {
            ++consecutive;
            shared.decode_errors.fetch_add(1, std::memory_order_relaxed);
            rt::log::debug(k_target, "decode error",
                           {rt::log::field("error", result.error().text), rt::log::field("consecutive", consecutive)});
            if (consecutive < k_max_consecutive_failures) continue;
        } else {
            rt::log::warn(k_target, "video decoder died", {rt::log::field("reason", result.error().text)});
        }
        shared.decoder_died.store(true, std::memory_order_release);
        break;
    }
    // The task sees a closed channel from now on; what is queued is let go of here.
    shared.units.close();
    while (shared.units.try_recv()) {
    }
    // Stops the decoder's own threads before this one counts as ended.
    decoder.reset();
}

// extend-decode, and the frame-slot generation its pictures are published under.
// Finishing it stops and joins the thread (which drops the decoder, joining its
// conversion thread) and then empties the slot and the pool, so nothing of this pipeline
// outlives it.
class DecodeThread {
public:
    DecodeThread() = default;
    DecodeThread(std::jthread thread, std::uint64_t generation, std::shared_ptr<DecodeShared> shared)
        : thread_(std::move(thread)), generation_(generation), shared_(std::move(shared)) {}
    DecodeThread(DecodeThread&& other) noexcept
        : thread_(std::move(other.thread_)),
          generation_(std::exchange(other.generation_, 0)),
          shared_(std::move(other.shared_)) {}
    DecodeThread& operator=(DecodeThread&&) = delete;
    ~DecodeThread() { finish(); }

    bool held() const { return thread_.joinable() || generation_ != 0; }

    // Blocks: on the blocking pool, but when a task is torn down.
    void finish() {
        if (thread_.joinable()) {
            shared_->stop.store(true, std::memory_order_release);
            shared_->units.close();
            thread_.join();
        }
        if (generation_ != 0) ui::close_frame_generation(std::exchange(generation_, 0));
    }

private:
    std::jthread thread_;
    std::uint64_t generation_ = 0;
    std::shared_ptr<DecodeShared> shared_;
};

asio::awaitable<void> finish_on_pool(rt::Runtime* runtime, DecodeThread thread) {
    if (runtime == nullptr) {
        thread.finish();
        co_return;
    }
    co_await runtime->spawn_blocking([&thread] { thread.finish(); });
}

struct DecodePipeline {
    core::VideoConfig config;
    rt::Sender<AccessUnit> units;
    std::shared_ptr<DecodeShared> shared;
    DecodeThread thread;
    rt::Runtime* runtime = nullptr;

    // Stops feeding the thread and hands it over to be finished.
    DecodeThread stop() {
        units = {};
        return std::move(thread);
    }

    // A task aborted with its pipeline in place: the thread is finished on the blocking
    // pool by a task of its own. When the runtime is going down, that task's frame is
    // destroyed unrun and the thread is finished right there.
    ~DecodePipeline() {
        if (!thread.held()) return;
        DecodeThread left = stop();
        if (runtime == nullptr) return;  // finished as `left` goes
        try {
            rt::spawn(runtime->executor(), finish_on_pool(runtime, std::move(left)), "extend-decode-release");
        } catch (const std::exception&) {
            // `left` (or the frame that took it) finishes the thread here.
        }
    }
};

// TANDEMDESK_VIDEO names a decoder backend; the factory refuses a name it does not know.
std::optional<std::string> forced_decoder() {
    const char* value = std::getenv("TANDEMDESK_VIDEO");
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// How the task ends: with an extend failure, or (none) with the video session's end.
struct Ending {
    std::optional<std::string> failure;
};

Ending failed(std::string text) { return Ending{std::move(text)}; }

class VideoReceiver {
public:
    explicit VideoReceiver(ReceiverStart start)
        : start_(std::move(start)), clock_(start_.clock != nullptr ? *start_.clock : rt::system_clock()) {}

    asio::awaitable<void> run();

private:
    struct Assembly {
        bool started = false;  // the first piece sets the expected frame_seq
        std::uint64_t expected = 0;
        std::uint16_t next = 0;
        std::uint16_t chunks = 0;
        std::uint8_t flags = 0;
        std::uint64_t stamp_ms = 0;
        core::Bytes bytes;

        void broken() {
            next = k_broken;
            bytes.clear();
        }
    };

    struct Stream {
        std::uint64_t frames = 0;
        std::uint64_t bytes = 0;
        std::uint64_t dropped = 0;
        rt::Clock::time_point window_start{};
    };

    asio::awaitable<std::optional<Ending>> on_packet(core::Packet packet);
    asio::awaitable<std::optional<Ending>> on_config(const core::VideoConfig& config);
    std::optional<Ending> on_piece(core::VideoFrame piece);
    std::optional<Ending> on_complete(core::Bytes data, std::uint8_t flags, std::uint64_t stamp_ms,
                                      std::uint64_t frame_seq, Steady::time_point last_piece);
    std::optional<Ending> on_tick();
    std::optional<Ending> pipeline_gone_bad() const;
    void request_keyframe(std::uint64_t frame_seq);
    void count_lost(std::uint64_t frames) { lost_ = add_saturating(lost_, frames); }
    void statistics_step();
    void flush_stream_stats();
    void report_presentation();
    asio::awaitable<void> release_pipeline();
    asio::awaitable<void> end(Ending ending);
    platform::FramePublisher publisher(std::uint64_t generation, std::shared_ptr<DecodeShared> shared) const;

    ReceiverStart start_;
    rt::Clock& clock_;
    std::unique_ptr<DecodePipeline> pipeline_;
    Assembly assembly_;
    Stream stream_;
    std::uint64_t lost_ = 0;
    std::uint64_t lost_at_request_ = 0;
    std::uint64_t skipped_total_ = 0;
    std::uint64_t nacks_total_ = 0;
    AgeStats arrival_age_;
    bool waiting_for_keyframe_ = true;
    std::optional<rt::Clock::time_point> last_request_;
    rt::Clock::time_point report_start_{};
};

asio::awaitable<void> VideoReceiver::run() {
    const auto started = clock_.now();
    stream_.window_start = started;
    report_start_ = started;
    auto next_tick = started + k_tick;

    std::optional<std::optional<core::Packet>> got;
    bool ticked = false;
    // Kept from pass to pass until its tick rings, so a packet costs no timer.
    std::optional<rt::Select> select;
    for (;;) {
        if (!select) {
            select.emplace(clock_);
            select->on(start_.session.inbound, [&got](std::optional<core::Packet> p) { got.emplace(std::move(p)); });
            select->on_timer(next_tick, [&ticked] { ticked = true; });
        }
        co_await select->run_once();

        std::optional<Ending> ending;
        if (ticked) {
            ticked = false;
            select.reset();
            next_tick += k_tick;
            if (next_tick <= clock_.now()) next_tick = clock_.now() + k_tick;
            ending = on_tick();
        } else if (got) {
            std::optional<core::Packet> packet = std::move(*got);
            got.reset();
            if (!packet) {
                ending = Ending{};
            } else {
                std::optional<Ending> handled = co_await on_packet(std::move(*packet));
                ending = std::move(handled);
            }
        }
        if (ending) {
            co_await end(std::move(*ending));
            co_return;
        }
        statistics_step();
    }
}

asio::awaitable<std::optional<Ending>> VideoReceiver::on_packet(core::Packet packet) {
    if (auto* piece = std::get_if<core::VideoFrame>(&packet)) co_return on_piece(std::move(*piece));
    if (auto* config = std::get_if<core::VideoConfig>(&packet)) {
        std::optional<Ending> ending = co_await on_config(*config);
        co_return ending;
    }
    if (std::holds_alternative<core::Goodbye>(packet)) co_return Ending{};
    rt::log::debug(k_target, "unexpected packet on video connection",
                   {rt::log::field("other", core::packet_name(packet))});
    co_return std::nullopt;
}

platform::FramePublisher VideoReceiver::publisher(std::uint64_t generation,
                                                  std::shared_ptr<DecodeShared> shared) const {
    return [events = start_.events, peer = start_.peer, generation, shared = std::move(shared)](
               std::vector<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
        if (shared->frame_times) {
            const auto now = Steady::now();
            std::optional<UnitTimes> unit;
            std::size_t pending = 0;
            {
                std::lock_guard lock(shared->times_mutex);
                if (!shared->times.empty()) {
                    unit = shared->times.front();
                    shared->times.pop_front();
                }
                pending = shared->times.size();
            }
            if (unit) {
                rt::log::debug(ui::k_frame_times_target, "frame decoded",
                               {rt::log::field("frame_seq", unit->frame_seq),
                                rt::log::field("last_piece_us", steady_us(unit->last_piece)),
                                rt::log::field("handed_us", steady_us(unit->handed)),
                                rt::log::field("published_us", steady_us(now)), rt::log::field("pending", pending)});
            }
        }
        if (!stream_size_supported(width, height)) {
            // The task ends the session on it; the picture is not shown.
            std::lock_guard lock(shared->unsupported_mutex);
            if (!shared->unsupported_size) shared->unsupported_size.emplace(width, height);
            shared->unsupported_seen.store(true, std::memory_order_release);
            return;
        }
        if (!ui::rgba_fits(rgba.size(), width, height)) {
            rt::log::warn(k_target, "decoded picture shorter than its size — dropped",
                          {rt::log::field("bytes", rgba.size()), rt::log::field("width", width),
                           rt::log::field("height", height)});
            return;
        }
        if (ui::publish_frame(std::move(rgba), width, height, generation) == ui::Published::Stale) return;
        (void)events.try_send(CoreEvent{FrameReady{peer}});
    };
}

asio::awaitable<std::optional<Ending>> VideoReceiver::on_config(const core::VideoConfig& config) {
    rt::log::info(k_target, "video stream config",
                  {rt::log::field("codec", config.codec), rt::log::field("width_px", config.width_px),
                   rt::log::field("height_px", config.height_px)});
    if (pipeline_ && pipeline_->config == config) co_return std::nullopt;
    co_await release_pipeline();
    if (config.codec == 2) co_return failed("cannot decode this stream: HEVC decode lands with 17.2");
    if (config.codec != 1) co_return failed(fmt::format("unsupported stream codec ({})", config.codec));
    if (!stream_size_supported(config.width_px, config.height_px))
        co_return failed(unsupported_size_text(config.width_px, config.height_px));

    auto shared = std::make_shared<DecodeShared>();
    shared->frame_times = rt::log::enabled(rt::log::Level::Debug, ui::k_frame_times_target);
    auto channel = rt::make_channel<AccessUnit>(k_decode_queue);
    shared->units = std::move(channel.receiver);
    const std::uint64_t generation = ui::open_frame_generation();
    platform::DecoderOptions options{publisher(generation, shared),
                                     [](std::size_t bytes) { return ui::take_rgba_buffer(bytes); }, forced_decoder()};
    auto make = start_.make_decoder;
    if (!make) make = platform::make_video_decoder;

    // Building the decoder blocks (a GPU probe, a start check), and so may starting its
    // thread: both run on the blocking pool, and a decoder that never got its thread is
    // dropped there too.
    auto build = [&]() -> std::expected<DecodeThread, std::string> {
        platform::DecoderMade made = make(std::move(options));
        if (!made) return std::unexpected(std::move(made.error()));
        if (!*made) return std::unexpected(std::string("no decoder was built"));
        try {
            std::jthread thread = rt::spawn_thread(
                "extend-decode", [decoder = std::move(*made), shared, peer_clock = start_.peer_clock]() mutable {
                    run_decode_thread(std::move(decoder), *shared, peer_clock.get());
                });
            return DecodeThread(std::move(thread), generation, shared);
        } catch (const std::system_error& e) {
            return std::unexpected(std::string(e.what()));
        }
    };
    std::optional<std::expected<DecodeThread, std::string>> built;
    if (start_.runtime != nullptr) {
        std::expected<DecodeThread, std::string> result = co_await start_.runtime->spawn_blocking(build);
        built.emplace(std::move(result));
    } else {
        built.emplace(build());
    }
    if (!*built) {
        ui::close_frame_generation(generation);
        co_return failed(fmt::format("cannot decode this stream: {}", built->error()));
    }
    pipeline_ = std::unique_ptr<DecodePipeline>(
        new DecodePipeline{config, std::move(channel.sender), std::move(shared), std::move(**built), start_.runtime});
    waiting_for_keyframe_ = true;  // a fresh decoder starts from a keyframe
    co_return std::nullopt;
}

std::optional<Ending> VideoReceiver::on_piece(core::VideoFrame piece) {
    stream_.bytes = add_saturating(stream_.bytes, piece.data.size());
    Assembly& a = assembly_;
    std::optional<Ending> ending;
    bool completed = false;
    // A frame counts as lost once, when it breaks; one cut short by the next frame's
    // first piece, when that piece comes.
    if (piece.data.size() > k_max_piece_bytes || piece.chunks >= k_chunk_limit) {
        if (a.next != k_broken) count_lost(1);
        a.broken();
    } else {
        if (!a.started || piece.frame_seq != a.expected || piece.chunks != a.chunks) {
            const bool had_frame = a.next != 0;  // a frame in progress or broken
            if (had_frame && a.next != k_broken) count_lost(1);
            // Whole frames the host never sent: the frames after them decode against a
            // picture this side does not have.
            if (a.started && piece.frame_seq > a.expected) {
                const std::uint64_t missing = piece.frame_seq - a.expected - (had_frame ? 1 : 0);
                if (missing != 0) {
                    count_lost(missing);
                    if (pipeline_) request_keyframe(piece.frame_seq);
                }
            }
            a.started = true;
            a.expected = piece.frame_seq;
            a.flags = piece.flags;
            a.stamp_ms = piece.stamp_ms;
            a.chunks = piece.chunks;
            a.next = 0;
            a.bytes.clear();
        }
        if (piece.chunks != 0 && piece.chunk == a.next) {
            if (a.bytes.size() + piece.data.size() > k_max_frame_bytes) {
                count_lost(1);
                a.broken();
            } else {
                if (a.next == 0) {
                    // A frame that follows a complete one starts no new assembly: its
                    // first piece brings its own flags and stamp.
                    a.flags = piece.flags;
                    a.stamp_ms = piece.stamp_ms;
                }
                if (a.bytes.empty()) {
                    a.bytes = std::move(piece.data);
                } else {
                    a.bytes.insert(a.bytes.end(), piece.data.begin(), piece.data.end());
                }
                if (++a.next == a.chunks) {
                    completed = true;
                    a.expected = piece.frame_seq + 1;
                    a.next = 0;
                    core::Bytes unit = std::move(a.bytes);
                    a.bytes = {};
                    // A frame lost just before this one: this one must not decode against it.
                    if (lost_ > lost_at_request_ && pipeline_) request_keyframe(piece.frame_seq);
                    const bool stamped = pipeline_ && pipeline_->shared->frame_times;
                    ending = on_complete(std::move(unit), a.flags, a.stamp_ms, piece.frame_seq,
                                         stamped ? Steady::now() : Steady::time_point{});
                }
            }
        } else {
            if (a.next != k_broken) count_lost(1);
            a.broken();
        }
    }
    if (!completed && lost_ > lost_at_request_ && pipeline_) request_keyframe(piece.frame_seq);
    stream_.dropped = lost_;
    return ending;
}

std::optional<Ending> VideoReceiver::pipeline_gone_bad() const {
    if (!pipeline_) return std::nullopt;
    if (pipeline_->shared->decoder_died.load(std::memory_order_acquire)) return failed("the video decoder died");
    DecodeShared& shared = *pipeline_->shared;
    if (!shared.unsupported_seen.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard lock(shared.unsupported_mutex);
    return failed(unsupported_size_text(shared.unsupported_size->first, shared.unsupported_size->second));
}

std::optional<Ending> VideoReceiver::on_complete(core::Bytes data, std::uint8_t flags, std::uint64_t stamp_ms,
                                                 std::uint64_t frame_seq, Steady::time_point last_piece) {
    stream_.frames = add_saturating(stream_.frames, 1);
    if (const auto offset = start_.peer_clock ? start_.peer_clock->smallest_age_ms() : std::nullopt)
        arrival_age_.add(frame_age_ms(rt::now_unix_ms(), *offset, stamp_ms));

    if (!pipeline_) {
        if (data.size() >= 3) {
            DisplayStatus colour{start_.peer, {data[0], data[1], data[2]}};
            (void)start_.events.try_send(CoreEvent{colour});
        }
        return std::nullopt;
    }
    const bool keyframe = (flags & 1) != 0;
    if (!keyframe && waiting_for_keyframe_) {
        skipped_total_ = add_saturating(skipped_total_, 1);
        if (!last_request_ || clock_.now() - *last_request_ >= k_nack_repeat) request_keyframe(frame_seq);
        return std::nullopt;
    }
    if (auto bad = pipeline_gone_bad()) return bad;

    DecodeShared& shared = *pipeline_->shared;
    const std::uint32_t errors = shared.decode_errors.exchange(0, std::memory_order_relaxed);
    bool dropped = false;
    const std::uint64_t size = data.size();
    if (shared.queued_bytes.load(std::memory_order_relaxed) + size > k_max_queued_bytes) {
        dropped = true;  // the decoder is that far behind: skip to a keyframe
    } else {
        // Counted before the hand-over: the thread takes them off as it receives.
        shared.queued_bytes.fetch_add(size, std::memory_order_relaxed);
        const std::uint32_t depth = shared.queue_depth.fetch_add(1, std::memory_order_relaxed) + 1;
        auto sent = pipeline_->units.try_send(AccessUnit{std::move(data), keyframe, stamp_ms, frame_seq, last_piece});
        if (sent) {
            store_max(shared.queue_depth_max, depth);
        } else {
            shared.queue_depth.fetch_sub(1, std::memory_order_relaxed);
            shared.queued_bytes.fetch_sub(size, std::memory_order_relaxed);
            if (sent.error().is_closed()) {
                // It may have died since the check above.
                if (auto bad = pipeline_gone_bad()) return bad;
                return failed("the video decode thread exited");
            }
            dropped = true;
        }
    }
    if (dropped) shared.resync.store(true, std::memory_order_release);
    if (errors != 0 || dropped) {
        request_keyframe(frame_seq);
    } else {
        waiting_for_keyframe_ = false;
    }
    return std::nullopt;
}

void VideoReceiver::request_keyframe(std::uint64_t frame_seq) {
    waiting_for_keyframe_ = true;
    last_request_ = clock_.now();
    lost_at_request_ = lost_;
    nacks_total_ = add_saturating(nacks_total_, 1);
    (void)start_.session.priority.try_send(core::Packet{core::VideoNack{frame_seq}});
}

// A still screen sends nothing: the tick repeats the keyframe request and notices a
// decoder that died meanwhile.
std::optional<Ending> VideoReceiver::on_tick() {
    if (!pipeline_) return std::nullopt;
    if (auto bad = pipeline_gone_bad()) return bad;
    if (waiting_for_keyframe_ && last_request_ && clock_.now() - *last_request_ >= k_nack_repeat)
        request_keyframe(assembly_.expected);
    return std::nullopt;
}

void VideoReceiver::statistics_step() {
    flush_stream_stats();
    if (clock_.now() - report_start_ >= k_report_window) report_presentation();
}

void VideoReceiver::flush_stream_stats() {
    const auto now = clock_.now();
    const auto elapsed = now - stream_.window_start;
    if (elapsed < 1s) return;
    const double seconds = std::chrono::duration<double>(elapsed).count();
    StreamStats stats{start_.peer, static_cast<double>(stream_.frames) / seconds,
                      static_cast<double>(stream_.bytes) * 8.0 / seconds / 1'000'000.0, stream_.dropped};
    (void)start_.events.try_send(CoreEvent{stats});
    stream_.frames = 0;
    stream_.bytes = 0;
    stream_.window_start = now;
}

void VideoReceiver::report_presentation() {
    report_start_ = clock_.now();
    const ui::FrameCounters slot = ui::take_frame_counters();
    const AgeStats arrival = std::exchange(arrival_age_, AgeStats{});
    AgeStats decoded;
    std::uint32_t au_q_max = 0;
    if (pipeline_) {
        au_q_max = pipeline_->shared->queue_depth_max.exchange(0, std::memory_order_relaxed);
        std::lock_guard lock(pipeline_->shared->age_mutex);
        decoded = std::exchange(pipeline_->shared->decoded_age, AgeStats{});
    }
    if (slot.presented == 0 && skipped_total_ == 0 && nacks_total_ == 0) return;
    rt::log::info(k_target, "extend receiver present counts (per 5 s)",
                  {rt::log::field("presented", slot.presented), rt::log::field("superseded", slot.superseded),
                   rt::log::field("skipped_total", skipped_total_), rt::log::field("nacks_total", nacks_total_),
                   rt::log::field("arrival_age_avg_ms", arrival.avg_or_none()),
                   rt::log::field("arrival_age_max_ms", arrival.max_or_none()),
                   rt::log::field("decoded_age_avg_ms", decoded.avg_or_none()),
                   rt::log::field("decoded_age_max_ms", decoded.max_or_none()),
                   rt::log::field("present_lag_avg_ms", lag_avg_ms(slot.present_lag)),
                   rt::log::field("present_lag_max_ms", lag_max_ms(slot.present_lag)),
                   rt::log::field("render_lag_avg_ms", lag_avg_ms(slot.render_lag)),
                   rt::log::field("render_lag_max_ms", lag_max_ms(slot.render_lag)),
                   rt::log::field("au_q_max", au_q_max)});
}

asio::awaitable<void> VideoReceiver::release_pipeline() {
    if (!pipeline_) co_return;
    std::unique_ptr<DecodePipeline> old = std::move(pipeline_);
    DecodeThread thread = old->stop();
    old.reset();
    co_await finish_on_pool(start_.runtime, std::move(thread));
}

asio::awaitable<void> VideoReceiver::end(Ending ending) {
    co_await release_pipeline();
    CoreEvent event = ending.failure ? CoreEvent{ExtendFailed{start_.peer, std::move(*ending.failure)}}
                                     : CoreEvent{VideoSessionEnded{start_.peer}};
    rt::SendResult<CoreEvent> sent = co_await start_.events.send(std::move(event));
    (void)sent;
}

}  // namespace

asio::awaitable<void> extend_receiver_task(ReceiverStart start) {
    VideoReceiver receiver(std::move(start));
    co_await receiver.run();
}

}  // namespace tandemdesk::app
