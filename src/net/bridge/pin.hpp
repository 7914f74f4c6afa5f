#pragma once

// The web bridge's PIN check, without I/O. Two limits bound guessing:
//
// - per address: 5 wrong PINs in a row lock that address out for 60 s;
// - shared by every address that has not given the right PIN during this bridge's life:
//   10 wrong PINs, then one more per 90 s. While it is empty those addresses are refused
//   before their PIN is compared, so an attacker holding a whole /24 still gets at most
//   10 + t/90 s guesses (about 1.4 years for half of the million PINs). Phones that gave
//   the right PIN are not held back by it; one loses that standing at its next wrong PIN.
//
// A request without a PIN is refused and counts nothing: a foreign page can make the
// phone's browser send requests to the bridge (an <img>), never with the header.
//
// Downloads and thumbnails prove themselves with the bridge's token instead, a cookie the
// page gets with every PIN-accepted answer (HttpOnly, SameSite=Strict, so no other site's
// request carries it). A wrong or stale token is refused and counts nothing either.
//
// Thread-safe; one mutex, never held across a wait. Time comes from the given clock.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "runtime/clock.hpp"

namespace tandemdesk::net::bridge {

struct PinLimits {
    std::uint32_t wrong_before_lockout = 5;
    rt::Clock::duration lockout = std::chrono::seconds(60);
    std::uint32_t shared_budget = 10;
    rt::Clock::duration shared_refill = std::chrono::seconds(90);
};

struct PinCheck {
    enum class Kind {
        Accepted,
        Missing,   // no PIN: 401, nothing counted
        WrongPin,  // 401
        Locked,    // 429 with `retry_after_s`; the PIN was not compared
    };
    Kind kind = Kind::Accepted;
    std::uint64_t retry_after_s = 0;  // Locked: whole seconds left, at least 1
    bool tripped = false;             // WrongPin: this attempt started a per-address lockout

    static PinCheck accepted() { return {Kind::Accepted}; }
    friend bool operator==(const PinCheck&, const PinCheck&) = default;
};

// Equal length and bytes, compared in constant time for equal lengths.
bool same_secret(std::string_view a, std::string_view b);

class PinGuard {
public:
    PinGuard(std::string pin, std::string token, rt::Clock& clock, PinLimits limits = {});

    // `ip` is the client's address text (the port is not part of it).
    PinCheck check(const std::string& ip, std::optional<std::string_view> pin);
    // The download token; true only for the bridge's own.
    bool token_ok(std::optional<std::string_view> token) const;

    const std::string& pin() const { return pin_; }
    const std::string& token() const { return token_; }

    // Entries held (for tests of the table's bound).
    std::size_t entries() const;

private:
    struct Attempts {
        std::uint32_t failures = 0;
        std::optional<rt::Clock::time_point> locked_until;
        bool accepted = false;  // gave the right PIN and no wrong one since
    };

    void refill_locked(rt::Clock::time_point now);
    static std::uint64_t seconds_left(rt::Clock::duration left);

    const std::string pin_;
    const std::string token_;
    rt::Clock& clock_;
    const PinLimits limits_;

    mutable std::mutex mutex_;
    std::unordered_map<std::string, Attempts> table_;  // guarded by mutex_
    std::uint32_t budget_;                             // guarded by mutex_
    rt::Clock::time_point refilled_at_;                // guarded by mutex_
};

// Six decimal digits from the kernel's random source.
std::string make_pin();
// 32 random bytes as 64 lower-case hex digits.
std::string make_token();
// A random version-4 UUID in its hyphenated lower-case form.
std::string make_upload_id();

}  // namespace tandemdesk::net::bridge
