// The one-picture slot between an extend session and the display window, with its
// buffer pool and lag counters.
#include "app/extend/frame_slot.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "runtime/log.hpp"

namespace tandemdesk::app::ui {
namespace {

using Buffer = std::vector<std::uint8_t>;
using SteadyClock = std::chrono::steady_clock;

// The one place a picture waits for the display. Generation 0 means none is open. `arrival`, not
// `frame` or the sizes, says whether a picture waits, as width and height keep their last values
// after a take.
struct Slot {
    std::mutex mutex;
    std::uint64_t generation = 0;  // the current one; guarded by mutex
    FrameHandle frame;             // guarded by mutex
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::optional<SteadyClock::time_point> arrival;  // set exactly while a picture waits
};

// Carries the time of the last take from take_frame to note_frame_rendered. No function here holds
// this mutex together with the slot's or the pool's, so there is no lock order to keep.
struct Stamp {
    std::mutex mutex;
    std::optional<SteadyClock::time_point> taken_at;  // guarded by mutex
    // Frame times only: the picture taken last until it is written, then the one written
    // last until the render that shows it (another may be taken meanwhile).
    struct Times {
        SteadyClock::time_point published;
        SteadyClock::time_point taken;
        SteadyClock::time_point written;
    };
    std::optional<Times> taken_times;    // guarded by mutex
    std::optional<Times> written_times;  // guarded by mutex
};

bool frame_times_on() { return rt::log::enabled(rt::log::Level::Debug, k_frame_times_target); }

// Microseconds since the steady clock's own epoch, not wall time, so only differences between such
// values mean anything.
std::int64_t steady_us(SteadyClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// Spare pixel buffers of the current generation, kept so that large pictures need not allocate
// anew.
struct Pool {
    std::mutex mutex;
    std::uint64_t generation = 0;  // buffers of other generations are freed; guarded by mutex
    std::vector<Buffer> spare;     // guarded by mutex
};

struct AtomicLag {
    std::atomic<std::uint64_t> count{0};
    std::atomic<std::uint64_t> total_us{0};
    std::atomic<std::uint64_t> max_us{0};

    void add(SteadyClock::duration lag) {
        // A negative lag counts as 0, because the cast to unsigned would turn it into a huge
        // value.
        const auto us = static_cast<std::uint64_t>(
            std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(lag).count()));
        total_us.fetch_add(us, std::memory_order_relaxed);
        auto seen = max_us.load(std::memory_order_relaxed);
        // A failed exchange reloads `seen`, so the loop ends once the stored maximum is at least
        // `us`. With 300 stored and 500 to add, another thread's 700 makes the exchange fail, and
        // 500 is then dropped.
        while (us > seen && !max_us.compare_exchange_weak(seen, us, std::memory_order_relaxed)) {
        }
        count.fetch_add(1, std::memory_order_relaxed);
    }
    // Reads and clears in three separate steps, so an add running at the same time may be split
    // between this reading and the next.
    LagCounter take() {
        return {count.exchange(0, std::memory_order_relaxed), total_us.exchange(0, std::memory_order_relaxed),
                max_us.exchange(0, std::memory_order_relaxed)};
    }
};

struct Counters {
    std::atomic<std::uint64_t> superseded{0};
    std::atomic<std::uint64_t> presented{0};
    AtomicLag present_lag;
    AtomicLag render_lag;
};

// Never destroyed: a picture let go of during exit still finds its pool.
Slot& slot() {
    static Slot* s = new Slot;
    return *s;
}
Stamp& stamp() {
    static Stamp* s = new Stamp;
    return *s;
}
Pool& pool() {
    static Pool* p = new Pool;
    return *p;
}
Counters& counters() {
    static Counters* c = new Counters;
    return *c;
}

// Only ever counts up, so a late picture of a closed generation cannot match a newer one.
std::atomic<std::uint64_t> g_last_generation{0};
std::atomic<std::uint64_t> g_current_generation{0};  // mirrors Slot::generation, for handle making

// Called with the buffer of a picture nobody holds any more; frees it unless it is
// worth keeping and belongs to the pool's generation.
void give_back(Buffer& buffer, std::uint64_t generation) {
    // On an early return the buffer is not moved from, and the caller frees it. Small buffers are
    // refused because take_rgba_buffer never looks in the pool for small sizes.
    if (buffer.capacity() < k_pooled_rgba_min) return;
    std::lock_guard lock(pool().mutex);
    if (pool().generation != generation || pool().spare.size() >= k_rgba_pool_buffers) return;
    pool().spare.push_back(std::move(buffer));
}

// Deleter of a picture's handle. It carries the generation the picture was made for, since a
// handle may outlive that generation.
struct ReturnToPool {
    std::uint64_t generation = 0;
    void operator()(const Buffer* picture) const {
        // Made non-const by make_handle; freed after give_back, outside the pool's lock.
        std::unique_ptr<Buffer> owned(const_cast<Buffer*>(picture));
        give_back(*owned, generation);
    }
};

FrameHandle make_handle(Buffer rgba, std::uint64_t generation) {
    return FrameHandle(new Buffer(std::move(rgba)), ReturnToPool{generation});
}

void free_pool() {
    // Declared before the lock, so it is destroyed after it: the memory is freed with the pool
    // unlocked.
    std::vector<Buffer> freed;
    std::lock_guard lock(pool().mutex);
    freed.swap(pool().spare);
}

// Shared body of both publish_frame overloads. The newest picture wins: it replaces one still
// waiting instead of queueing behind it.
Published publish(Buffer rgba, std::uint32_t width, std::uint32_t height, std::optional<std::uint64_t> generation) {
    // Taken before the lock, so time spent waiting for the slot counts towards the present lag.
    const auto now = SteadyClock::now();
    const std::uint64_t as = generation.value_or(g_current_generation.load(std::memory_order_acquire));
    FrameHandle fresh = make_handle(std::move(rgba), as);
    FrameHandle old;  // let go of below, outside the lock
    bool stale = false;
    bool untaken = false;
    {
        std::lock_guard lock(slot().mutex);
        // Compared under the lock that opening and closing also take, so a generation that changed
        // since `as` was read makes the picture stale.
        if (slot().generation != as) {
            stale = true;
        } else {
            untaken = slot().arrival.has_value();
            old = std::exchange(slot().frame, std::move(fresh));
            slot().width = width;
            slot().height = height;
            slot().arrival = now;
        }
    }
    if (stale) {
        // Its generation differs from the pool's, so the buffer is freed, not pooled.
        fresh.reset();
        return Published::Stale;
    }
    // Without a waiting picture `old` is empty, because take_frame moved the handle out.
    if (!untaken) return Published::Stored;
    counters().superseded.fetch_add(1, std::memory_order_relaxed);
    release_frame(std::move(old));
    return Published::Superseded;
}

}  // namespace

// Four bytes per pixel: 1920 × 1080 gives 8294400. Empty when either product overflows 64 bits.
std::optional<std::uint64_t> rgba_byte_count(std::uint64_t width, std::uint64_t height) {
    std::uint64_t pixels = 0;
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(width, height, &pixels) || __builtin_mul_overflow(pixels, std::uint64_t{4}, &bytes))
        return std::nullopt;
    return bytes;
}

bool rgba_fits(std::size_t bytes, std::uint64_t width, std::uint64_t height) {
    // A zero side would need 0 bytes and so fit any buffer; it is refused here.
    if (width == 0 || height == 0) return false;
    const auto need = rgba_byte_count(width, height);
    return need && *need <= bytes;
}

// Numbers start at 1, which leaves 0 for "none open". A picture still waiting is dropped, and its
// buffer is freed rather than pooled, because `dropped` is destroyed after the pool has moved to
// the new generation.
std::uint64_t open_frame_generation() {
    const std::uint64_t generation = g_last_generation.fetch_add(1, std::memory_order_relaxed) + 1;
    FrameHandle dropped;
    {
        std::lock_guard lock(slot().mutex);
        slot().generation = generation;
        g_current_generation.store(generation, std::memory_order_release);
        dropped = std::move(slot().frame);
        slot().arrival.reset();
    }
    std::vector<Buffer> freed;
    {
        std::lock_guard lock(pool().mutex);
        pool().generation = generation;
        freed.swap(pool().spare);
    }
    return generation;
}

void close_frame_generation(std::uint64_t generation) {
    FrameHandle dropped;  // freed last: by then the pool belongs to no generation of its
    {
        std::lock_guard lock(slot().mutex);
        // Closing an older generation changes nothing: after 1 and then 2 were opened, closing 1
        // leaves the pictures of 2 alone.
        if (slot().generation != generation) return;
        slot().generation = 0;
        g_current_generation.store(0, std::memory_order_release);
        dropped = std::move(slot().frame);
        slot().arrival.reset();
    }
    {
        std::lock_guard lock(stamp().mutex);
        stamp().taken_at.reset();
    }
    std::vector<Buffer> freed;
    std::lock_guard lock(pool().mutex);
    pool().generation = 0;
    freed.swap(pool().spare);
}

Published publish_frame(std::vector<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                        std::uint64_t generation) {
    return publish(std::move(rgba), width, height, generation);
}

// False covers both a stored and a stale picture; only replacing an untaken one gives true.
bool publish_frame(std::vector<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
    return publish(std::move(rgba), width, height, std::nullopt) == Published::Superseded;
}

// Moves the waiting picture out, so a second call before the next publish returns nothing. It
// counts as presented here, before any render.
std::optional<Frame> take_frame() {
    Frame out;
    {
        std::lock_guard lock(slot().mutex);
        if (!slot().arrival) return std::nullopt;
        out.rgba = std::move(slot().frame);
        out.width = slot().width;
        out.height = slot().height;
        out.arrival = *slot().arrival;
        slot().arrival.reset();
    }
    const auto now = SteadyClock::now();
    counters().presented.fetch_add(1, std::memory_order_relaxed);
    counters().present_lag.add(now - out.arrival);
    std::lock_guard lock(stamp().mutex);
    // Overwrites a take not yet rendered, so the render lag runs from the latest take.
    stamp().taken_at = now;
    if (frame_times_on()) stamp().taken_times = Stamp::Times{out.arrival, now, {}};
    return out;
}

void release_frame(FrameHandle&& frame) { frame.reset(); }

void note_frame_rendered() {
    std::optional<SteadyClock::time_point> taken_at;
    std::optional<Stamp::Times> times;
    {
        std::lock_guard lock(stamp().mutex);
        // Cleared as it is read, so rendering again without a new take adds no lag.
        taken_at = std::exchange(stamp().taken_at, std::nullopt);
        times = std::exchange(stamp().written_times, std::nullopt);
    }
    const auto now = SteadyClock::now();
    if (taken_at) counters().render_lag.add(now - *taken_at);
    if (times) {
        rt::log::debug(k_frame_times_target, "frame rendered",
                       {rt::log::field("published_us", steady_us(times->published)),
                        rt::log::field("taken_us", steady_us(times->taken)),
                        rt::log::field("written_us", steady_us(times->written)),
                        rt::log::field("rendered_us", steady_us(now))});
    }
}

// Hands the times on from taken to written, so that a picture taken before the next render does
// not overwrite those of the one about to be shown. Does nothing unless debug logging is on for
// the target.
void note_frame_written() {
    if (!frame_times_on()) return;
    std::lock_guard lock(stamp().mutex);
    if (!stamp().taken_times) return;
    stamp().taken_times->written = SteadyClock::now();
    stamp().written_times = std::exchange(stamp().taken_times, std::nullopt);
}

// The result has exactly `bytes` elements. A new buffer is zeroed, but a pooled one may still hold
// old pixels, so the caller has to write all of it.
std::vector<std::uint8_t> take_rgba_buffer(std::size_t bytes) {
    if (bytes < k_pooled_rgba_min) return Buffer(bytes);
    Buffer found;
    bool have = false;
    {
        std::lock_guard lock(pool().mutex);
        auto& spare = pool().spare;
        for (std::size_t i = 0; i < spare.size(); ++i) {
            if (spare[i].capacity() < bytes) continue;
            found = std::move(spare[i]);
            // Fills the gap with the last buffer instead of shifting: taking A from A, B, C leaves
            // C, B. The test avoids moving the last element onto itself.
            if (i + 1 != spare.size()) spare[i] = std::move(spare.back());
            spare.pop_back();
            have = true;
            break;
        }
    }
    if (!have) return Buffer(bytes);
    found.resize(bytes);
    return found;
}

std::size_t pooled_rgba_buffers() {
    std::lock_guard lock(pool().mutex);
    return pool().spare.size();
}

// Each call returns what was counted since the previous one, so two readers would share the counts
// between them.
FrameCounters take_frame_counters() {
    FrameCounters out;
    out.presented = counters().presented.exchange(0, std::memory_order_relaxed);
    out.superseded = counters().superseded.exchange(0, std::memory_order_relaxed);
    out.present_lag = counters().present_lag.take();
    out.render_lag = counters().render_lag.take();
    return out;
}

// Empties the slot and the pool but keeps the generation open, so its later pictures are still
// stored. The counters are left as they are.
void reset_frame_slot() {
    FrameHandle dropped;
    {
        std::lock_guard lock(slot().mutex);
        dropped = std::move(slot().frame);
        slot().arrival.reset();
    }
    dropped.reset();  // before the pool is emptied, so it is freed with the rest
    {
        std::lock_guard lock(stamp().mutex);
        stamp().taken_at.reset();
    }
    free_pool();
}

}  // namespace tandemdesk::app::ui
