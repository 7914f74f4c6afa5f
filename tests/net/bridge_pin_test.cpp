// The web bridge's PIN check on a manual clock: the per-address lockout's edges, the
// budget shared by unknown addresses (also over a simulated year of guessing from a
// whole /24), and the download token.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "net/bridge/pin.hpp"
#include "runtime/clock.hpp"

namespace tandemdesk::net::bridge {
namespace {

using namespace std::chrono_literals;
using Kind = PinCheck::Kind;

constexpr std::string_view k_pin = "424242";
// As long as the right PIN, so these refusals are not owed to a difference in length; a script of
// its own tries shorter and longer ones.
constexpr std::string_view k_wrong = "000000";

// One step of a scripted client: wait, then send (or not) a PIN from an address.
struct Step {
    // Passes before the PIN is sent, so 0s means the same instant as the step before.
    rt::Clock::duration wait;
    std::string ip;
    // No value means that no PIN was sent, which counts nothing. An empty string is a PIN that was
    // sent, and counts as wrong.
    std::optional<std::string> pin;
    Kind expect;
    std::uint64_t retry_after_s = 0;  // checked when Locked
    // True only for the answer that starts the lockout; refusals during the lockout must report
    // false.
    bool tripped = false;
};

struct Script {
    const char* name;
    std::vector<Step> steps;
};

// Expects the fifth guess to trip the lockout, so it fits only an address whose count stands at
// zero, and n may be at most 5: a sixth guess would be answered Locked, not WrongPin.
std::vector<Step> wrong_times(int n, const std::string& ip = "10.0.0.2") {
    std::vector<Step> out;
    for (int i = 0; i < n; ++i) out.push_back({0s, ip, std::string(k_wrong), Kind::WrongPin, 0, i == 4});
    return out;
}

std::vector<Step> joined(std::initializer_list<std::vector<Step>> parts) {
    std::vector<Step> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The same address that wrong_times uses by default, so steps written with it add to the same
// count.
const std::string a = "10.0.0.2";
const std::string b = "10.0.0.3";
const std::string right(k_pin);

class PinScripts : public ::testing::TestWithParam<Script> {};

// Each script gets a new clock and a new guard, so no count or lockout carries over from one
// script to the next.
TEST_P(PinScripts, AnswerEachStepAsTheLimitsSay) {
    rt::ManualClock clock;
    PinGuard guard(std::string(k_pin), make_token(), clock);
    int n = 0;
    for (const auto& step : GetParam().steps) {
        clock.advance(step.wait);
        const auto got = guard.check(step.ip, step.pin);
        SCOPED_TRACE(fmt::format("step {}", n++));
        EXPECT_EQ(got.kind, step.expect);
        // The wait is compared only for a locked answer; the steps for other answers leave it at
        // zero without claiming anything about it.
        if (step.expect == Kind::Locked) {
            EXPECT_EQ(got.retry_after_s, step.retry_after_s);
        }
        EXPECT_EQ(got.tripped, step.tripped);
    }
}

// The time left is cut to whole seconds, with one as the least: 59.5 s left is reported as 59, and
// 0.2 s as 1. After a lockout the count begins again, so 1 + 3 + 1 wrong PINs are needed before
// the next trip.
INSTANTIATE_TEST_SUITE_P(
    Lockout, PinScripts,
    ::testing::Values(
        Script{"FourWrongThenRightStartsAfresh",
               joined({wrong_times(4), {{0s, a, right, Kind::Accepted}}, wrong_times(4), {{0s, a, right, Kind::Accepted}}})},
        Script{"FifthWrongTripsAndTheNextIsLockedEvenWithTheRightPin",
               joined({wrong_times(5),
                       {{0s, a, right, Kind::Locked, 60},
                        {500ms, a, right, Kind::Locked, 59},
                        {59'300ms, a, right, Kind::Locked, 1},  // 0.2 s left
                        {200ms, a, right, Kind::Accepted}}})},
        Script{"AfterTheLockoutTheCountStartsAtOne",
               joined({wrong_times(5), {{60s, a, std::string(k_wrong), Kind::WrongPin}}, wrong_times(3),
                       {{0s, a, std::string(k_wrong), Kind::WrongPin, 0, true}}})},
        Script{"AMissingPinCountsNothing",
               joined({wrong_times(4),
                       {{0s, a, std::nullopt, Kind::Missing},
                        {0s, a, std::nullopt, Kind::Missing},
                        {0s, a, right, Kind::Accepted}}})},
        Script{"AddressesCountApart",
               joined({wrong_times(5, a), {{0s, b, right, Kind::Accepted}, {0s, a, right, Kind::Locked, 60}}})},
        Script{"APrefixOrATrailingBlankIsWrong",
               {{0s, a, right.substr(0, 5), Kind::WrongPin}, {0s, a, right + " ", Kind::WrongPin},
                {0s, a, std::string(), Kind::WrongPin}, {0s, a, right, Kind::Accepted}}},
        Script{"LockedAnswersDoNotTripAgain",
               joined({wrong_times(5), {{1s, a, std::string(k_wrong), Kind::Locked, 59},
                                        {1s, a, std::string(k_wrong), Kind::Locked, 58}}})}),
    [](const ::testing::TestParamInfo<Script>& p) { return std::string(p.param.name); });

std::string ip_of(int host) { return fmt::format("192.168.7.{}", host); }

TEST(PinBudget, TenWrongFromUnknownAddressesEmptyItForEveryUnknownAddress) {
    rt::ManualClock clock;
    PinGuard guard(std::string(k_pin), make_token(), clock);
    EXPECT_EQ(guard.check(ip_of(200), right).kind, Kind::Accepted);  // a phone already in
    // One guess from each address, so no address comes near its own limit of five and only the
    // shared budget is used up.
    for (int i = 1; i <= 10; ++i) EXPECT_EQ(guard.check(ip_of(i), std::string(k_wrong)).kind, Kind::WrongPin) << i;

    // Refused before the compare, so even the right PIN from a new address waits.
    auto refused = guard.check(ip_of(11), right);
    EXPECT_EQ(refused.kind, Kind::Locked);
    EXPECT_EQ(refused.retry_after_s, 90u);
    EXPECT_EQ(guard.check(ip_of(200), right).kind, Kind::Accepted) << "the accepted phone goes on";

    clock.advance(89s);
    // A guess comes back after 90 s; at 89 s one second is left.
    EXPECT_EQ(guard.check(ip_of(12), right).retry_after_s, 1u);
    clock.advance(1s);
    EXPECT_EQ(guard.check(ip_of(12), std::string(k_wrong)).kind, Kind::WrongPin) << "one more per 90 s";
    // The guess regained at 90 s was spent by the line before, and no time has passed since.
    EXPECT_EQ(guard.check(ip_of(13), std::string(k_wrong)).kind, Kind::Locked);
    clock.advance(90s);
    EXPECT_EQ(guard.check(ip_of(13), right).kind, Kind::Accepted);
}

TEST(PinBudget, AnAcceptedAddressLosesItsStandingAtItsNextWrongPin) {
    rt::ManualClock clock;
    PinGuard guard(std::string(k_pin), make_token(), clock);
    ASSERT_EQ(guard.check(a, right).kind, Kind::Accepted);
    for (int i = 1; i <= 10; ++i) guard.check(ip_of(i), std::string(k_wrong));
    // The ten guesses above emptied the shared budget, yet this address was accepted earlier and
    // so still gets its PIN compared. The wrong PIN ends that standing, and the right one is
    // refused straight after.
    EXPECT_EQ(guard.check(a, std::string(k_wrong)).kind, Kind::WrongPin) << "still compared";
    EXPECT_EQ(guard.check(a, right).kind, Kind::Locked) << "now waits like any unknown address";
}

TEST(PinBudget, RefillsToTenAndNoFurther) {
    rt::ManualClock clock;
    PinGuard guard(std::string(k_pin), make_token(), clock);
    // At one guess per 90 s a day would be worth 960, so the ten counted below show that the
    // budget has a ceiling.
    clock.advance(std::chrono::hours(24));
    int compared = 0;
    for (int i = 1; i <= 30; ++i) compared += guard.check(ip_of(i), std::string(k_wrong)).kind == Kind::WrongPin;
    EXPECT_EQ(compared, 10);
}

// An attacker with 253 addresses guesses as fast as the answers allow, waiting exactly as
// long as each refusal says, for a year: the compared guesses never pass 10 + t/90 s.
TEST(PinBudget, BoundsAYearOfGuessingFromAWholeSubnet) {
    rt::ManualClock clock;
    const auto start = clock.now();
    PinGuard guard("999999", make_token(), clock);
    std::uint64_t compared = 0;
    std::uint32_t guess = 0;
    int host = 1;
    const auto year = std::chrono::hours(24 * 365);
    while (clock.now() - start < year) {
        // The remainder runs from 0 to 999998, so the right PIN 999999 is never sent and an
        // accepted answer would be an error of the guard.
        const auto pin = fmt::format("{:06}", guess % 999'999);
        const auto got = guard.check(ip_of(host), pin);
        ASSERT_NE(got.kind, Kind::Accepted);
        if (got.kind == Kind::WrongPin) {
            ++compared;
            ++guess;
            const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start).count();
            // The bound in numbers: after 900 s at most 10 + 900 / 90 = 20 guesses may have been
            // compared.
            ASSERT_LE(compared, 10 + static_cast<std::uint64_t>(elapsed) / 90) << "after " << elapsed << " s";
        } else {
            // Only refusals move the clock, so the loop comes to an end only if they name a wait
            // above zero.
            clock.advance(std::chrono::seconds(got.retry_after_s));
        }
        host = host % 253 + 1;
    }
    // A year has 31,536,000 s, which divided by 90 gives 350,400 guesses; the check leaves a
    // little slack. The guard must also keep no more entries than there were addresses.
    EXPECT_GE(compared, 350'000u) << "the budget does refill";
    EXPECT_LE(guard.entries(), 253u);
}

TEST(PinToken, OnlyTheBridgesOwnTokenPasses) {
    rt::ManualClock clock;
    PinGuard guard(std::string(k_pin), make_token(), clock);
    EXPECT_TRUE(guard.token_ok(guard.token()));
    EXPECT_FALSE(guard.token_ok(std::nullopt));
    EXPECT_FALSE(guard.token_ok(""));
    // Covers a token that is merely the end of the right one; the next check uses a fresh token
    // from the same maker.
    EXPECT_FALSE(guard.token_ok(guard.token().substr(1)));
    EXPECT_FALSE(guard.token_ok(make_token()));
}

TEST(PinMaking, PinsAreSixDigitsAndIdsAreVersionFourUuids) {
    bool leading_zero = false;
    // With digits drawn evenly, one PIN in ten starts with a zero, so 2000 draws without any would
    // mean that zeros get lost.
    for (int i = 0; i < 2000; ++i) {
        const auto pin = make_pin();
        ASSERT_EQ(pin.size(), 6u);
        ASSERT_EQ(pin.find_first_not_of("0123456789"), std::string::npos) << pin;
        leading_zero |= pin.front() == '0';
    }
    EXPECT_TRUE(leading_zero) << "PINs below 100000 keep their zeros";
    const auto id = make_upload_id();
    ASSERT_EQ(id.size(), 36u);
    // In the 8-4-4-4-12 layout, character 14 holds the version and character 19 the variant, which
    // must be one of 8, 9, a and b.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos);
    EXPECT_NE(make_upload_id(), id);
    EXPECT_EQ(make_token().size(), 64u);
}

}  // namespace
}  // namespace tandemdesk::net::bridge
