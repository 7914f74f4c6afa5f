// The PIN check: the per-address lockout and the budget shared by unknown addresses.
#include "net/bridge/pin.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/crypto.h>

namespace tandemdesk::net::bridge {

namespace {

// The kernel may deliver fewer bytes than asked, so the loop moves on by what it got. An
// interrupted call is repeated; any other error throws, so no secret is made from a partly filled
// buffer.
void fill_random(std::uint8_t* out, std::size_t n) {
    while (n > 0) {
        const auto got = ::getrandom(out, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("getrandom failed");
        }
        out += got;
        n -= static_cast<std::size_t>(got);
    }
}

}  // namespace

bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // An empty view may hold a null pointer, so it is answered before the compare.
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

PinGuard::PinGuard(std::string pin, std::string token, rt::Clock& clock, PinLimits limits)
    : pin_(std::move(pin)),
      token_(std::move(token)),
      clock_(clock),
      limits_(limits),
      budget_(limits.shared_budget),
      refilled_at_(clock.now()) {}

// Fractions are cut off: 59.9 s gives 59, and 0.4 s gives 1.
std::uint64_t PinGuard::seconds_left(rt::Clock::duration left) {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(left).count();
    return whole < 1 ? 1 : static_cast<std::uint64_t>(whole);
}

void PinGuard::refill_locked(rt::Clock::time_point now) {
    if (budget_ < limits_.shared_budget && limits_.shared_refill.count() > 0) {
        const auto steps = (now - refilled_at_) / limits_.shared_refill;
        if (steps > 0) {
            const auto room = limits_.shared_budget - budget_;
            budget_ += static_cast<std::uint32_t>(std::min<std::int64_t>(steps, room));
            // Advances by whole steps only, so the remainder counts towards the next one: after
            // 200 s at 90 s a step, two are added and 20 s carry over.
            refilled_at_ += steps * limits_.shared_refill;
        }
    }
    // A full budget starts its next refill from the moment it is spent.
    if (budget_ >= limits_.shared_budget) refilled_at_ = now;
}

PinCheck PinGuard::check(const std::string& ip, std::optional<std::string_view> pin) {
    std::lock_guard lock(mutex_);
    const auto now = clock_.now();
    refill_locked(now);
    // Drops entries that no longer hold any state. Running failures, a lock still in force and an
    // accepted standing are kept.
    std::erase_if(table_, [&](const auto& item) {
        const auto& a = item.second;
        const bool locked = a.locked_until && *a.locked_until > now;
        return !locked && a.failures == 0 && !a.accepted;
    });
    if (!pin) return PinCheck{PinCheck::Kind::Missing};

    auto& entry = table_[ip];
    if (entry.locked_until) {
        if (now < *entry.locked_until) return PinCheck{PinCheck::Kind::Locked, seconds_left(*entry.locked_until - now)};
        entry.locked_until.reset();
        entry.failures = 0;
    }
    // Must stay ahead of the comparison, or the answer would reveal a right guess. It also
    // guarantees that the decrement below starts from at least 1.
    if (!entry.accepted && budget_ == 0) {
        return PinCheck{PinCheck::Kind::Locked, seconds_left(refilled_at_ + limits_.shared_refill - now)};
    }
    if (same_secret(*pin, pin_)) {
        entry.failures = 0;
        entry.accepted = true;
        return PinCheck::accepted();
    }
    if (entry.accepted) {
        // The first wrong PIN after a right one costs the address its standing instead of a unit
        // of the shared budget; the next one is charged.
        entry.accepted = false;
    } else {
        --budget_;
    }
    PinCheck out{PinCheck::Kind::WrongPin};
    if (++entry.failures >= limits_.wrong_before_lockout) {
        entry.locked_until = now + limits_.lockout;
        entry.failures = 0;
        out.tripped = true;
    }
    return out;
}

// An empty token is refused before comparing, since same_secret calls two empty strings equal.
bool PinGuard::token_ok(std::optional<std::string_view> token) const {
    return token && !token->empty() && same_secret(*token, token_);
}

std::size_t PinGuard::entries() const {
    std::lock_guard lock(mutex_);
    return table_.size();
}

std::string make_pin() {
    std::array<std::uint8_t, 4> b{};
    fill_random(b.data(), b.size());
    const std::uint32_t n = b[0] | (b[1] << 8) | (b[2] << 16) | (std::uint32_t(b[3]) << 24);
    // Padding keeps leading zeros: 1000042 gives "000042".
    return fmt::format("{:06}", n % 1'000'000);
}

std::string make_token() {
    std::array<std::uint8_t, 32> b{};
    fill_random(b.data(), b.size());
    std::string out;
    for (const auto byte : b) out += fmt::format("{:02x}", byte);
    return out;
}

std::string make_upload_id() {
    std::array<std::uint8_t, 16> b{};
    fill_random(b.data(), b.size());
    // Sets the version and variant bits and keeps the other bits random: 0xAB becomes 0x4B here,
    // and 0xFF becomes 0xBF in byte 8.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    std::string out;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += fmt::format("{:02x}", b[i]);
    }
    return out;
}

}  // namespace tandemdesk::net::bridge
