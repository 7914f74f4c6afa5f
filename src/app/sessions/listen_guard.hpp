#pragma once

// The listener's guards that need no socket: the local-network filter, the per-address
// handshake rate table, the handshake slots and the drop log that keeps a flood of
// refusals from flooding the log too.
//
// The rate table belongs to the listen loop alone. The slots and the drop log are shared
// with the accept tasks, which run on other threads: their members are thread-safe.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "runtime/clock.hpp"

namespace tandemdesk::rt {
class Notify;
}

namespace tandemdesk::app::sessions {

// 10/8, 127/8, 172.16/12, 192.168/16, 169.254/16, 100.64/10; ::1, fe80::/10, fc00::/7.
// An IPv4-mapped IPv6 address is judged as the IPv4 address it carries.
bool is_local_network(const asio::ip::address& ip);

// The same address in one form, so that a mapped IPv6 form shares the IPv4 entry.
asio::ip::address canonical_address(const asio::ip::address& ip);

struct AddressHash {
    std::size_t operator()(const asio::ip::address& a) const;
};

// Connections counted per peer address (the port is not part of the key) in windows
// that start at the first counted connection and last `window`. Only connections the
// listener admits are counted, so a peer refused for another reason (capacity, say)
// does not use up its window by retrying.
//
// Expired windows leave in start order, a few at each call, so the cost per connection
// does not grow with the number of addresses seen. The table holds at most `capacity`
// addresses; see count() for who gives way when it is full.
class HandshakeRateTable {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t k_default_capacity = 4'096;

    HandshakeRateTable(Clock::duration window, std::uint32_t limit, std::size_t capacity = k_default_capacity);

    // True when the address has not used up its window. Counts nothing.
    bool allows(const asio::ip::address& ip, Clock::time_point now);
    // Counts one connection, opening a window when the address has none.
    void count(const asio::ip::address& ip, Clock::time_point now);
    // allows(), and count() when it does.
    bool admit(const asio::ip::address& ip, Clock::time_point now);

    std::size_t size() const { return table_.size(); }
    // Counted connections in the address's current window (0 when it has none).
    std::uint32_t counted(const asio::ip::address& ip) const;

private:
    struct Window {
        Clock::time_point started;
        std::uint32_t count = 0;
    };
    using StartKey = std::pair<Clock::time_point, asio::ip::address>;
    using WeightKey = std::tuple<std::uint32_t, Clock::time_point, asio::ip::address>;

    void sweep(Clock::time_point now);
    void erase(std::unordered_map<asio::ip::address, Window, AddressHash>::iterator it);

    Clock::duration window_;
    std::uint32_t limit_;
    std::size_t capacity_;
    std::unordered_map<asio::ip::address, Window, AddressHash> table_;
    std::set<StartKey> by_start_;    // expiry order
    std::set<WeightKey> by_weight_;  // who gives way when the table is full
};

// The handshake slots: at most `capacity` connections in handshake or intro, at most
// `per_address` of them from one address. Each slot knows how many bytes its peer has
// sent so far. When every slot is taken, the one that has made the least progress (the
// fewest bytes, the oldest among equals) gives way to a newcomer: a peer that sends a
// byte and stalls holds its slot only until someone else needs it, while a dialler that
// is getting through has sent more than any staller. A slot younger than `first_word`
// has not yet had the time to say anything (a dialler may make its key after the
// connect), so it gives way only when every slot is that young, the oldest first: a
// staller reconnecting at once then no longer pushes out the dialler just let in. A slot
// whose intro is done (the session is being handed over) never gives way.
// Thread-safe; hold it in a shared_ptr (permits keep it alive).
class HandshakeSlots : public std::enable_shared_from_this<HandshakeSlots> {
public:
    // One slot; given back when dropped or when the slot was taken away for a newcomer.
    class Permit {
    public:
        Permit() = default;
        Permit(Permit&& other) noexcept : slots_(std::move(other.slots_)), id_(other.id_) {}
        Permit& operator=(Permit&& other) noexcept {
            if (this != &other) {
                release();
                slots_ = std::move(other.slots_);
                id_ = other.id_;
            }
            return *this;
        }
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit() { release(); }

        // The peer has sent `bytes` in all so far (a smaller count than before is
        // ignored). False when the slot was taken away (the connection is to close). A
        // permit of no slot answers true.
        bool progress(std::size_t bytes) const;
        // The intro is done: from now on the slot no longer gives way. False as above.
        bool settle() const;
        // Whether the slot was taken away for a newcomer.
        bool evicted() const;
        // Sets what closes the slot's connection when it has to give way; called at once
        // when that already happened.
        void on_evict(std::function<void()> close) const;

        explicit operator bool() const { return slots_ != nullptr; }

    private:
        friend class HandshakeSlots;
        Permit(std::shared_ptr<HandshakeSlots> slots, std::uint64_t id) : slots_(std::move(slots)), id_(id) {}
        void release();

        std::shared_ptr<HandshakeSlots> slots_;
        std::uint64_t id_ = 0;
    };

    enum class Refusal {
        AddressBusy,  // the address has `per_address` slots already
        Full,         // every slot is taken and every one of them is settled
    };

    struct Grant {
        Permit permit;
        // Set when a slot gave way: its peer as the caller named it, and what it had sent.
        std::string evicted;
        std::size_t evicted_bytes = 0;
    };

    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration k_first_word = std::chrono::milliseconds(500);

    HandshakeSlots(std::size_t capacity, std::size_t per_address, Clock::duration first_word = k_first_word)
        : capacity_(capacity), per_address_(per_address), first_word_(first_word) {}

    // Takes a slot for a connection from `ip`; `peer` is its name for the eviction report,
    // `bytes` what it has sent already. `waiting`, when given, tells how many bytes of the
    // connection wait unread: a slot's progress counts them too when one must give way (a
    // dialler just let in has spoken, but its task may not have read it yet). The close
    // action of an evicted slot runs before this returns, outside the lock.
    std::expected<Grant, Refusal> take(const asio::ip::address& ip, std::string peer, std::size_t bytes,
                                       Clock::time_point now, std::function<std::size_t()> waiting = {});

    std::size_t in_use() const;

private:
    struct Slot {
        std::uint64_t id;
        asio::ip::address ip;
        std::string peer;
        std::size_t bytes;
        Clock::time_point taken_at;
        bool settled;
        std::function<void()> close;
        std::function<std::size_t()> waiting;
    };
    // The live slot of `id`, or null; under the lock.
    Slot* find(std::uint64_t id);

    std::size_t capacity_;
    std::size_t per_address_;
    Clock::duration first_word_;
    mutable std::mutex mutex_;
    std::vector<Slot> slots_;          // in the order they were taken; guarded by mutex_
    std::set<std::uint64_t> evicted_;  // evicted ids whose permits are still out; guarded by mutex_
    std::uint64_t next_id_ = 1;        // guarded by mutex_
};

using HandshakePermit = HandshakeSlots::Permit;

// Why the listener let a connection go, for the drop log.
enum class DropReason : std::size_t {
    NotLocal,
    RateLimit,
    AddressBusy,
    Capacity,
    Evicted,
    Failed,  // handshake, intro or Welcome failed in the accept task
};

// Logs the first `burst` drops of each reason in a period and counts the rest; once the
// period is over one line per reason gives the count. A period starts with the first drop
// after a quiet one. Run summarise() beside the listener for the count lines to appear
// when the flood stops; without it they appear with the next drop after the period.
// Thread-safe; summarise() needs the object in a shared_ptr.
class DropLog : public std::enable_shared_from_this<DropLog> {
public:
    static constexpr std::size_t k_reasons = 6;

    DropLog(rt::Clock& clock, rt::Clock::duration period, std::size_t burst);
    ~DropLog();

    // Logs `message` at WARN under `target`, or counts it under `reason`.
    void drop(DropReason reason, std::string_view target, std::string message);

    // Writes each period's count lines when it ends; runs until aborted.
    asio::awaitable<void> summarise();

    // "dropped 7 more connections in the last 10 s (handshake rate limit)"
    static std::string summary_text(std::uint64_t count, rt::Clock::duration period, DropReason reason);

private:
    struct Counts {
        std::size_t logged = 0;
        std::uint64_t held_back = 0;
        std::string target;
    };
    // The count lines of the current period, which is then closed; under the lock.
    std::vector<std::pair<std::string, std::string>> close_period();
    static void write(const std::vector<std::pair<std::string, std::string>>& lines);

    rt::Clock& clock_;
    rt::Clock::duration period_;
    std::size_t burst_;
    std::shared_ptr<rt::Notify> wake_;
    std::mutex mutex_;
    bool open_ = false;                     // guarded by mutex_
    std::uint64_t period_id_ = 0;           // guarded by mutex_
    rt::Clock::time_point period_end_{};    // guarded by mutex_
    std::array<Counts, k_reasons> counts_;  // guarded by mutex_
};

}  // namespace tandemdesk::app::sessions
