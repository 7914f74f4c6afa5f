// The listener's socket-free guards: local-network filter, rate table, slots, drop log.
#include "app/sessions/listen_guard.hpp"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "runtime/log.hpp"
#include "runtime/notify.hpp"

namespace tandemdesk::app::sessions {
namespace {

bool in_v4(std::uint32_t ip, std::uint32_t net, int prefix) {
    // Shifting a 32-bit value by 32 is undefined, so prefix 0 gets its mask separately. A prefix
    // of 12 shifts by 20 and gives 0xfff00000.
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return (ip & mask) == (net & mask);
}

constexpr std::uint32_t v4(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

// The switch has no default, so a compiler can warn when a new reason lacks a label.
std::string_view reason_label(DropReason reason) {
    switch (reason) {
        case DropReason::NotLocal: return "restrict_incoming_to_lan";
        case DropReason::RateLimit: return "handshake rate limit";
        case DropReason::AddressBusy: return "too many handshakes from one address";
        case DropReason::Capacity: return "handshake capacity reached";
        case DropReason::Evicted: return "least progress, closed for a newcomer";
        case DropReason::Failed: return "handshake or intro failed";
    }
    return "other";
}

std::string period_text(rt::Clock::duration period) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(period).count();
    // 10000 ms reads "10 s" and 1500 ms reads "1.5 s".
    if (ms % 1000 == 0) return fmt::format("{} s", ms / 1000);
    return fmt::format("{:g} s", static_cast<double>(ms) / 1000.0);
}

}  // namespace

asio::ip::address canonical_address(const asio::ip::address& ip) {
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
        // This conversion throws for an address that is not mapped, hence the test before it.
        return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    }
    return ip;
}

bool is_local_network(const asio::ip::address& address) {
    const auto ip = canonical_address(address);
    if (ip.is_v4()) {
        const std::uint32_t a = ip.to_v4().to_uint();
        return in_v4(a, v4(10, 0, 0, 0), 8) || in_v4(a, v4(127, 0, 0, 0), 8) || in_v4(a, v4(172, 16, 0, 0), 12) ||
               in_v4(a, v4(192, 168, 0, 0), 16) || in_v4(a, v4(169, 254, 0, 0), 16) ||
               in_v4(a, v4(100, 64, 0, 0), 10);
    }
    // IPv4 and mapped addresses have returned above, so to_v6() cannot throw from here on.
    const auto b = ip.to_v6().to_bytes();
    if (ip.to_v6().is_loopback()) return true;
    const bool link_local = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;  // fe80::/10
    const bool unique_local = (b[0] & 0xfe) == 0xfc;                  // fc00::/7
    return link_local || unique_local;
}

// An IPv6 scope id is not part of the hashed bytes. Addresses that differ only in scope share a
// hash but still compare unequal, so they remain separate keys.
std::size_t AddressHash::operator()(const asio::ip::address& a) const {
    if (a.is_v4()) return std::hash<std::uint32_t>{}(a.to_v4().to_uint());
    const auto bytes = a.to_v6().to_bytes();
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// ---- rate table ----

HandshakeRateTable::HandshakeRateTable(Clock::duration window, std::uint32_t limit, std::size_t capacity)
    : window_(window), limit_(limit), capacity_(std::max<std::size_t>(capacity, 1)) {}

// Removes one address from all three containers, which must hold the same addresses. The set keys
// are rebuilt from the stored window, so they match only if the window is unchanged since they
// were inserted. The table entry goes last because its key is read until then.
void HandshakeRateTable::erase(std::unordered_map<asio::ip::address, Window, AddressHash>::iterator it) {
    const Window w = it->second;
    by_start_.erase(StartKey{w.started, it->first});
    by_weight_.erase(WeightKey{w.count, w.started, it->first});
    table_.erase(it);
}

void HandshakeRateTable::sweep(Clock::time_point now) {
    // by_start_ is sorted by start time, so the loop can stop at the first window still running. A
    // window exactly `window_` old still counts.
    while (!by_start_.empty() && now - by_start_.begin()->first > window_) {
        // A copy, because erase() destroys the set node this address is read from.
        const asio::ip::address ip = by_start_.begin()->second;
        erase(table_.find(ip));
    }
}

bool HandshakeRateTable::allows(const asio::ip::address& address, Clock::time_point now) {
    sweep(now);
    const auto it = table_.find(canonical_address(address));
    return it == table_.end() || it->second.count < limit_;
}

// Keeps the two ordered sets in step with the table: a window's start key stays the same for its
// whole life, while its weight key is replaced at each count.
void HandshakeRateTable::count(const asio::ip::address& address, Clock::time_point now) {
    const auto ip = canonical_address(address);
    // Sweeping comes before the lookup so that an expired window of this same address is dropped
    // and a fresh one opened, and so that the iterator found next is not invalidated.
    sweep(now);
    auto it = table_.find(ip);
    if (it == table_.end()) {
        if (table_.size() >= capacity_) {
            // Full: forget the address with the fewest counted connections, the oldest
            // window among those. Being forgotten only gives that address a fresh window,
            // so it costs nobody a lockout; an address at its limit is forgotten only once
            // every entry is at the limit, which takes limit x capacity admitted connections
            // within one window. Refusing new addresses instead would let a flood from many
            // addresses lock out every computer not yet in the table.
            const asio::ip::address victim = std::get<2>(*by_weight_.begin());
            erase(table_.find(victim));
        }
        // The window starts at 0 and is entered only in by_start_; the shared lines below raise it
        // to 1 and add its weight key.
        it = table_.emplace(ip, Window{now, 0}).first;
        by_start_.emplace(now, ip);
    } else {
        // The count is part of the key, so the old key has to leave before the increment. A third
        // connection replaces {2, start, ip} with {3, start, ip}.
        by_weight_.erase(WeightKey{it->second.count, it->second.started, ip});
    }
    ++it->second.count;
    by_weight_.emplace(it->second.count, it->second.started, ip);
}

bool HandshakeRateTable::admit(const asio::ip::address& ip, Clock::time_point now) {
    if (!allows(ip, now)) return false;
    count(ip, now);
    return true;
}

std::uint32_t HandshakeRateTable::counted(const asio::ip::address& ip) const {
    const auto it = table_.find(canonical_address(ip));
    return it == table_.end() ? 0 : it->second.count;
}

// ---- handshake slots ----

std::expected<HandshakeSlots::Grant, HandshakeSlots::Refusal> HandshakeSlots::take(const asio::ip::address& address,
                                                                                     std::string peer,
                                                                                     std::size_t bytes,
                                                                                     Clock::time_point now,
                                                                                     std::function<std::size_t()> waiting) {
    const auto ip = canonical_address(address);
    // Filled under the lock and used after it. The close action may call into a permit, which
    // locks the same mutex, so running it inside the block could deadlock.
    std::function<void()> close;
    std::string evicted;
    std::size_t evicted_bytes = 0;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        // Settled slots count towards the address's share too. Testing this before the capacity
        // means that an address at its limit cannot push anyone out.
        const auto same = std::count_if(slots_.begin(), slots_.end(), [&](const Slot& s) { return s.ip == ip; });
        if (static_cast<std::size_t>(same) >= per_address_) return std::unexpected(Refusal::AddressBusy);
        if (slots_.size() >= capacity_) {
            // The slots are in the order they were taken: of those with the fewest bytes,
            // the first found is the oldest. A young slot loses to any old one, and among
            // young ones the oldest goes.
            auto victim = slots_.end();
            bool victim_young = false;
            for (auto it = slots_.begin(); it != slots_.end(); ++it) {
                if (it->settled) continue;
                // Runs under the lock, so the callback must not call back into this object. Taking
                // the maximum keeps a recorded count from falling when nothing waits unread.
                if (it->waiting) it->bytes = std::max(it->bytes, it->waiting());
                const bool young = now - it->taken_at < first_word_;
                // A candidate wins if it is the first, if it is old and the victim so far is
                // young, or if both are old and it has strictly fewer bytes. For young A, old B
                // with 40 bytes, old C with 10 and old D with 10, the victim moves from A to B to
                // C and stays there, since D only ties.
                const bool better = victim == slots_.end() || (victim_young && !young) ||
                                    (!victim_young && !young && it->bytes < victim->bytes);
                if (better) {
                    victim = it;
                    victim_young = young;
                }
            }
            // No candidate was found, so nothing has been changed yet and the newcomer can simply
            // be refused.
            if (victim == slots_.end()) return std::unexpected(Refusal::Full);
            close = std::move(victim->close);
            evicted = std::move(victim->peer);
            evicted_bytes = victim->bytes;
            // The id is noted in the same locked section that removes the slot, so a permit finds
            // either its slot or the eviction mark.
            evicted_.insert(victim->id);
            slots_.erase(victim);
        }
        id = next_id_++;
        // Appending keeps the slots in the order they were taken, which the victim search relies
        // on for ties.
        slots_.push_back(Slot{id, ip, std::move(peer), bytes, now, false, {}, std::move(waiting)});
    }
    if (close) close();
    return Grant{Permit(shared_from_this(), id), std::move(evicted), evicted_bytes};
}

// The pointer is good only while the lock is held, because adding or erasing a slot can move the
// others.
HandshakeSlots::Slot* HandshakeSlots::find(std::uint64_t id) {
    const auto it = std::find_if(slots_.begin(), slots_.end(), [&](const Slot& s) { return s.id == id; });
    return it == slots_.end() ? nullptr : &*it;
}

std::size_t HandshakeSlots::in_use() const {
    std::lock_guard lock(mutex_);
    return slots_.size();
}

bool HandshakeSlots::Permit::progress(std::size_t bytes) const {
    if (!slots_) return true;
    std::lock_guard lock(slots_->mutex_);
    if (Slot* s = slots_->find(id_)) {
        s->bytes = std::max(s->bytes, bytes);
        return true;
    }
    return !slots_->evicted_.contains(id_);
}

bool HandshakeSlots::Permit::settle() const {
    if (!slots_) return true;
    // Locals are destroyed in reverse order, so this must be declared before the lock for the
    // callable to be destroyed after the unlock.
    std::function<void()> unused;  // dropped outside the lock
    std::lock_guard lock(slots_->mutex_);
    if (Slot* s = slots_->find(id_)) {
        s->settled = true;
        unused = std::move(s->close);  // it can no longer be evicted
        return true;
    }
    return !slots_->evicted_.contains(id_);
}

bool HandshakeSlots::Permit::evicted() const {
    if (!slots_) return false;
    std::lock_guard lock(slots_->mutex_);
    return slots_->evicted_.contains(id_);
}

// Another thread may evict the slot between take() and this call. take() then found no close
// action to run, so the action runs here instead. A settled slot drops the action, since it can no
// longer give way.
void HandshakeSlots::Permit::on_evict(std::function<void()> close) const {
    if (!slots_) return;
    {
        std::lock_guard lock(slots_->mutex_);
        if (Slot* s = slots_->find(id_)) {
            if (!s->settled) s->close = std::move(close);
            return;
        }
        if (!slots_->evicted_.contains(id_)) return;
    }
    close();
}

void HandshakeSlots::Permit::release() {
    // Moving the pointer out makes a second release do nothing. The local copy also keeps the
    // object, and so its mutex, alive until the lock below has been released.
    auto slots = std::move(slots_);
    if (!slots) return;
    std::function<void()> unused;  // dropped outside the lock
    std::lock_guard lock(slots->mutex_);
    // An evicted slot is already gone from the list. Erasing the mark keeps the set limited to
    // permits still held.
    if (slots->evicted_.erase(id_) > 0) return;
    const auto it = std::find_if(slots->slots_.begin(), slots->slots_.end(), [&](const Slot& s) { return s.id == id_; });
    if (it == slots->slots_.end()) return;
    unused = std::move(it->close);
    slots->slots_.erase(it);
}

// ---- drop log ----

DropLog::DropLog(rt::Clock& clock, rt::Clock::duration period, std::size_t burst)
    : clock_(clock), period_(period), burst_(burst), wake_(std::make_shared<rt::Notify>()) {}

// Reports the drops still held back when the log goes away before its period has been closed.
DropLog::~DropLog() {
    std::vector<std::pair<std::string, std::string>> lines;
    {
        std::lock_guard lock(mutex_);
        lines = close_period();
    }
    write(lines);
}

std::string DropLog::summary_text(std::uint64_t count, rt::Clock::duration period, DropReason reason) {
    return fmt::format("dropped {} more connection{} in the last {} ({})", count, count == 1 ? "" : "s",
                       period_text(period), reason_label(reason));
}

std::vector<std::pair<std::string, std::string>> DropLog::close_period() {
    std::vector<std::pair<std::string, std::string>> lines;
    for (std::size_t i = 0; i < k_reasons; ++i) {
        auto& c = counts_[i];
        if (c.held_back > 0) {
            lines.emplace_back(c.target, summary_text(c.held_back, period_, static_cast<DropReason>(i)));
        }
        // The target may keep its old text: it is read only when drops were held back, and each of
        // those sets it again.
        c.logged = 0;
        c.held_back = 0;
    }
    open_ = false;
    return lines;
}

void DropLog::write(const std::vector<std::pair<std::string, std::string>>& lines) {
    for (const auto& [target, text] : lines) rt::log::warn(target, text);
}

// Decides everything under the lock and does the logging and waking afterwards, so that other
// threads do not wait for the log. With a burst of 2, drops one and two of a reason are logged,
// the third is counted and wakes summarise(), and the fourth is only counted.
void DropLog::drop(DropReason reason, std::string_view target, std::string message) {
    std::vector<std::pair<std::string, std::string>> ended;
    bool log_it = false;
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        const auto now = clock_.now();
        // Handles a period that has ended without summarise() closing it. Closing resets the
        // counts, so this drop can be logged again as the first of a new period.
        if (open_ && now >= period_end_) ended = close_period();
        if (!open_) {
            open_ = true;
            ++period_id_;
            period_end_ = now + period_;
        }
        auto& c = counts_[static_cast<std::size_t>(reason)];
        if (c.logged < burst_) {
            ++c.logged;
            log_it = true;
        } else {
            // Only the first held-back drop of a reason wakes the summary task; later ones in the
            // period just raise the count.
            if (c.held_back++ == 0) wake = true;
            c.target = target;
        }
    }
    // The ended period's lines go out before the message that belongs to the new one.
    write(ended);
    if (log_it) rt::log::warn(target, std::move(message));
    if (wake) wake_->notify();
}

asio::awaitable<void> DropLog::summarise() {
    // Keeps the object alive for as long as the coroutine frame exists, including while it is
    // suspended.
    const auto self = shared_from_this();
    for (;;) {
        co_await wake_->wait();
        rt::Clock::time_point end;
        std::uint64_t id = 0;
        {
            std::lock_guard lock(mutex_);
            // A drop may have closed the period before this task got to run; then there is nothing
            // to wait for.
            if (!open_) continue;
            end = period_end_;
            // Remembered because the lock is not held during the sleep. If a drop closes this
            // period and opens the next meanwhile, the id differs and the new period is not cut
            // short.
            id = period_id_;
        }
        co_await rt::sleep_until(clock_, end);
        std::vector<std::pair<std::string, std::string>> lines;
        {
            std::lock_guard lock(mutex_);
            // A drop after the end may have closed this period already.
            if (open_ && period_id_ == id) lines = close_period();
        }
        write(lines);
    }
}

}  // namespace tandemdesk::app::sessions
