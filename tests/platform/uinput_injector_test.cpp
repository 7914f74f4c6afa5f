// The uinput injector on recording devices: what each operation writes to which device,
// what it leaves in the pointer cell, the stamps and the failure texts. At the end the
// real device: its system errors here, and the devices themselves where /dev/uinput exists.

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "platform/injection_stamps.hpp"
#include "platform/key_table.hpp"
#include "platform/uinput/uinput_injector.hpp"
#include "runtime/log.hpp"
#include "support/fakes/recording_uinput.hpp"

namespace {

using namespace tandemdesk;
using namespace tandemdesk::platform;
using tandemdesk::testing::UinputJournal;
using tandemdesk::testing::UinputWrite;

constexpr double k_nan = std::numeric_limits<double>::quiet_NaN();
constexpr double k_inf = std::numeric_limits<double>::infinity();
constexpr std::int32_t k_i32_max = std::numeric_limits<std::int32_t>::max();
// The numbers below follow from this desktop: its centre is 960, 540, where an unset pointer
// starts, and its last pixel is 1919, 1079.
constexpr ScreenRect k_full_hd{0, 0, 1920, 1080};

// Usages of the keys these tests press.
constexpr std::uint32_t k_usage_a = 4;
constexpr std::uint32_t k_usage_v = 25;
constexpr std::uint32_t k_usage_insert = 73;
constexpr std::uint32_t k_usage_left_ctrl = 224;
constexpr std::uint32_t k_usage_left_shift = 225;
constexpr std::uint32_t k_usage_right_ctrl = 228;

// Each event type needs its own table because the code numbers overlap: ABS_X and REL_X are both
// 0. A code without an entry is printed as "type:code", so an unexpected event still shows up
// readably in a failed comparison.
std::string code_name(std::uint16_t type, std::uint16_t code) {
// The # operator takes the argument as written, so the text stays "ABS_X" while the key becomes
// its number.
#define N(c) {c, #c}
    static const std::map<std::uint16_t, std::string> abs{N(ABS_X), N(ABS_Y)};
    static const std::map<std::uint16_t, std::string> rel{N(REL_X), N(REL_Y), N(REL_WHEEL), N(REL_HWHEEL),
                                                          N(REL_WHEEL_HI_RES), N(REL_HWHEEL_HI_RES)};
    static const std::map<std::uint16_t, std::string> key{N(BTN_LEFT),  N(BTN_RIGHT),  N(BTN_MIDDLE), N(BTN_SIDE),
                                                          N(BTN_EXTRA), N(KEY_A),      N(KEY_V),      N(KEY_INSERT),
                                                          N(KEY_LEFTCTRL), N(KEY_LEFTSHIFT), N(KEY_RIGHTCTRL)};
#undef N
    const auto& names = type == EV_ABS ? abs : type == EV_REL ? rel : key;
    if (auto it = names.find(code); it != names.end()) return it->second;
    return fmt::format("{}:{}", type, code);
}

// "pointer: ABS_X 961, ABS_Y 540" — the device's short name and its run.
std::string show(const UinputWrite& w) {
    // A name that matches none of the three constants is printed in full, so a misnamed device
    // fails the comparison instead of passing for another.
    std::string device = w.device == k_mouse_device_name     ? "mouse"
                         : w.device == k_pointer_device_name ? "pointer"
                         : w.device == k_keyboard_device_name ? "keyboard"
                                                              : w.device;
    std::vector<std::string> events;
    for (const auto& e : w.run) events.push_back(fmt::format("{} {}", code_name(e.type, e.code), e.value));
    return fmt::format("{}: {}", device, fmt::join(events, ", "));
}

std::vector<std::string> show(const std::vector<UinputWrite>& writes) {
    std::vector<std::string> out;
    for (const auto& w : writes) out.push_back(show(w));
    return out;
}

// TANDEMDESK_POINTER_GAIN set (or unset) for one scope.
class ScopedGain {
public:
    explicit ScopedGain(std::optional<std::string> value) {
        // The old value is copied into a string, because the pointer from getenv may stop being
        // valid once setenv changes the variable.
        if (const char* old = std::getenv(k_name)) old_ = old;
        if (value) {
            ::setenv(k_name, value->c_str(), 1);
        } else {
            ::unsetenv(k_name);
        }
    }
    // A variable that was unset becomes unset again instead of empty, since old_ tells the two
    // apart.
    ~ScopedGain() {
        if (old_) {
            ::setenv(k_name, old_->c_str(), 1);
        } else {
            ::unsetenv(k_name);
        }
    }

private:
    static constexpr const char* k_name = "TANDEMDESK_POINTER_GAIN";
    std::optional<std::string> old_;
};

// An injector together with the two things it shares with the test: the journal, where the
// recording devices note writes and find the failures to simulate, and the pointer cell. Nothing
// touches the real /dev/uinput.
struct Rig {
    explicit Rig(ScreenRect desktop = k_full_hd)
        : journal(std::make_shared<UinputJournal>()),
          pointer(new_pointer_state()),
          injector(new_uinput_injector(pointer, desktop, std::make_unique<tandemdesk::testing::RecordingUinputFactory>(journal))) {}

    // Copies the position under the cell's mutex. An empty result means that no operation has
    // placed the pointer yet.
    std::optional<PointerPos> cell() {
        std::lock_guard lock(pointer->mutex);
        return pointer->position;
    }

    // Declared before the injector because the injector's initialiser uses both. Destruction runs
    // the other way round, so the injector goes first while journal and cell still exist.
    std::shared_ptr<UinputJournal> journal;
    std::shared_ptr<PointerState> pointer;
    std::unique_ptr<InputInjector> injector;
};

using Act = std::function<void(InputInjector&)>;

// Builds a step to be run later, capturing its arguments by value so that the tables can hold it.
// A failed ASSERT inside leaves only the lambda; the test around it goes on. With times above 1
// the calls are separate, which is how the carry rows build up fractions.
Act move(double dx, double dy, int times = 1) {
    return [=](InputInjector& i) {
        for (int n = 0; n < times; ++n) ASSERT_TRUE(i.move_relative(dx, dy));
    };
}
Act warp(double x, double y) {
    return [=](InputInjector& i) { ASSERT_TRUE(i.move_absolute(x, y)); };
}
Act wheel(double dx, double dy, int times = 1) {
    return [=](InputInjector& i) {
        for (int n = 0; n < times; ++n) ASSERT_TRUE(i.wheel(dx, dy));
    };
}
Act press(core::PointerButton b, bool down = true) {
    return [=](InputInjector& i) { ASSERT_TRUE(i.button(b, down)); };
}
Act key(std::uint32_t usage, bool down = true) {
    return [=](InputInjector& i) { ASSERT_TRUE(i.key(usage, 0, down)); };
}

TEST(UinputInjector, WritesWhatEachOperationMeans) {
    // Every row gets a fresh Rig, so no carry or held key leaks from one to the next. The writes
    // column is the complete journal in order: an extra write fails the row just as a missing one
    // does.
    const struct {
        const char* what;
        // Matters for the start point and the borders. {100, 50, 800, 600} has its centre at 500,
        // 350, so a first move of 10, -5 lands on 510, 345.
        ScreenRect desktop;
        // Motion adds to a carry, and only its whole part is sent. Four moves of 0.6 bring the
        // carry to 0.6, 1.2, 0.8 and 1.4, so the second and the fourth write one pixel each. Going
        // negative, -1.5 sends -1 and keeps -0.5, and the next -1.5 then sends -2, hence 539
        // followed by 537. A warp drops the carry: 0.9 followed by a warp and 0.5 sends nothing,
        // where 1.4 would have moved one pixel.
        std::vector<Act> acts;
        // A move past a border writes the clamped position to the pointer device and sends the
        // rest as relative motion on the mouse. From 960, 540 a move of 1000, 600 aims at 1960,
        // 1140, so 41 and 61 remain beyond 1919, 1079. A delta too large for 32 bits is first cut
        // to the largest int32. Fifteen wheel units make 120 high-resolution steps, which is one
        // notch. The vertical sign is kept, the horizontal one is flipped.
        std::vector<std::string> writes;
        // Relative moves store the clamped position, warps store what they were given, even
        // outside the desktop. Rows with only wheel, button or key steps leave the cell empty.
        std::optional<PointerPos> cell;
    } cases[] = {
        {"sub-pixel moves gather in the carry", k_full_hd, {move(0.6, 0, 4)},
         {"pointer: ABS_X 961, ABS_Y 540", "pointer: ABS_X 962, ABS_Y 540"}, PointerPos{962, 540}},
        {"negative motion truncates towards zero", k_full_hd, {move(-0.6, -1.5, 2)},
         {"pointer: ABS_X 960, ABS_Y 539", "pointer: ABS_X 959, ABS_Y 537"}, PointerPos{959, 537}},
        {"the first move starts at the desktop centre", {100, 50, 800, 600}, {move(10, -5)},
         {"pointer: ABS_X 510, ABS_Y 345"}, PointerPos{510, 345}},
        {"at the left border the overshoot goes out as relative motion", k_full_hd, {warp(5, 500), move(-20, 0)},
         {"pointer: ABS_X 5, ABS_Y 500", "pointer: ABS_X 0, ABS_Y 500", "mouse: REL_X -15"}, PointerPos{0, 500}},
        {"past the bottom right corner both axes push", k_full_hd, {move(1000, 600)},
         {"pointer: ABS_X 1919, ABS_Y 1079", "mouse: REL_X 41, REL_Y 61"}, PointerPos{1919, 1079}},
        {"the border of a desktop off the origin", {-1280, 0, 1280, 1024}, {move(-700, 0)},
         {"pointer: ABS_X -1280, ABS_Y 512", "mouse: REL_X -60"}, PointerPos{-1280, 512}},
        {"a warp outside the desktop is stored unclamped", k_full_hd, {warp(-300, 2000)},
         {"pointer: ABS_X -300, ABS_Y 2000"}, PointerPos{-300, 2000}},
        {"a warp clears the motion carry", k_full_hd, {move(0.9, 0), warp(10, 10), move(0.5, 0)},
         {"pointer: ABS_X 10, ABS_Y 10"}, PointerPos{10, 10}},
        {"a huge move leaves no carry behind", k_full_hd, {move(1e300, 0), move(-1, 0)},
         {"pointer: ABS_X 1919, ABS_Y 540", fmt::format("mouse: REL_X {}", 960 + std::int64_t{k_i32_max} - 1919),
          "pointer: ABS_X 1918, ABS_Y 540"},
         PointerPos{1918, 540}},
        {"non-finite motion changes nothing", k_full_hd,
         {move(k_nan, 0), move(0, k_inf), move(-k_inf, k_nan), move(1, 0)}, {"pointer: ABS_X 961, ABS_Y 540"},
         PointerPos{961, 540}},
        {"a non-finite warp changes nothing", k_full_hd, {warp(k_nan, 5), warp(5, -k_inf), move(1, 1)},
         {"pointer: ABS_X 961, ABS_Y 541"}, PointerPos{961, 541}},
        {"one notch", k_full_hd, {wheel(0, 15)}, {"mouse: REL_WHEEL_HI_RES 120, REL_WHEEL 1"}, std::nullopt},
        {"half notches complete one", k_full_hd, {wheel(0, 7.5, 2)},
         {"mouse: REL_WHEEL_HI_RES 60", "mouse: REL_WHEEL_HI_RES 60, REL_WHEEL 1"}, std::nullopt},
        {"a notch down", k_full_hd, {wheel(0, -15)}, {"mouse: REL_WHEEL_HI_RES -120, REL_WHEEL -1"}, std::nullopt},
        {"the wheel carry keeps fractions", k_full_hd, {wheel(0, 0.1, 2)}, {"mouse: REL_WHEEL_HI_RES 1"}, std::nullopt},
        {"positive dx is a scroll to the left", k_full_hd, {wheel(15, 0)},
         {"mouse: REL_HWHEEL_HI_RES -120, REL_HWHEEL -1"}, std::nullopt},
        {"negative dx is a scroll to the right", k_full_hd, {wheel(-30, 0)},
         {"mouse: REL_HWHEEL_HI_RES 240, REL_HWHEEL 2"}, std::nullopt},
        {"both axes in one run, vertical first", k_full_hd, {wheel(15, 15)},
         {"mouse: REL_WHEEL_HI_RES 120, REL_WHEEL 1, REL_HWHEEL_HI_RES -120, REL_HWHEEL -1"}, std::nullopt},
        {"saturated amounts count notches in 64 bits", k_full_hd, {wheel(0, 1e300, 2), wheel(-1e300, 0)},
         {fmt::format("mouse: REL_WHEEL_HI_RES {}, REL_WHEEL {}", k_i32_max, k_i32_max / 120),
          fmt::format("mouse: REL_WHEEL_HI_RES {}, REL_WHEEL {}", k_i32_max, (k_i32_max % 120 + std::int64_t{k_i32_max}) / 120),
          fmt::format("mouse: REL_HWHEEL_HI_RES {}, REL_HWHEEL {}", k_i32_max, k_i32_max / 120)},
         std::nullopt},
        {"a non-finite wheel changes nothing", k_full_hd, {wheel(k_nan, 0), wheel(0, -k_inf), wheel(0, 15)},
         {"mouse: REL_WHEEL_HI_RES 120, REL_WHEEL 1"}, std::nullopt},
        {"named buttons", k_full_hd,
         {press(core::PointerButton::left()), press(core::PointerButton::right()), press(core::PointerButton::middle()),
          press(core::PointerButton::back()), press(core::PointerButton::forward(), false)},
         {"mouse: BTN_LEFT 1", "mouse: BTN_RIGHT 1", "mouse: BTN_MIDDLE 1", "mouse: BTN_SIDE 1", "mouse: BTN_EXTRA 0"},
         std::nullopt},
        {"other button 4 is extra, any other number side", k_full_hd,
         {press(core::PointerButton::other(4)), press(core::PointerButton::other(9)), press(core::PointerButton::other(0))},
         {"mouse: BTN_EXTRA 1", "mouse: BTN_SIDE 1", "mouse: BTN_SIDE 1"}, std::nullopt},
        {"a key press and release", k_full_hd, {key(k_usage_a), key(k_usage_a, false)},
         {"keyboard: KEY_A 1", "keyboard: KEY_A 0"}, std::nullopt},
        {"a key released that was never pressed", k_full_hd, {key(k_usage_v, false)}, {"keyboard: KEY_V 0"},
         std::nullopt},
        {"unmapped usages write nothing", k_full_hd, {key(102), key(110), key(232), key(65'535)}, {}, std::nullopt},
        {"a usage past 16 bits is not the key it wraps to", k_full_hd, {key(65'536 + k_usage_a), key(65'536 + k_usage_v)},
         {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The desktop is fixed when the injector is built, which is why a Rig is needed for each
        // row.
        Rig rig(c.desktop);
        for (const auto& act : c.acts) act(*rig.injector);
        EXPECT_EQ(show(rig.journal->take_writes()), c.writes);
        EXPECT_EQ(rig.cell(), c.cell);
        // Devices are made by the first operation that writes, and only then.
        EXPECT_EQ(rig.journal->created.size(), c.writes.empty() ? 0u : 3u);
    }
}

TEST(UinputInjector, CreatesTheThreeDevicesForTheDesktop) {
    // An axis runs from 0 to the size less one, whatever the origin: a width of 2560 that starts
    // at -1280 gives 2559. A size below one pixel gives the range 0 to 0, and a huge one stops
    // just below the int32 limit.
    const struct {
        ScreenRect desktop;
        std::int32_t abs_x_max;
        std::int32_t abs_y_max;
    } cases[] = {
        {k_full_hd, 1919, 1079},
        {{-1280, 0, 2560, 1440}, 2559, 1439},
        {{0, 0, 0.5, 0}, 0, 0},  // too small for a range: one position
        {{0, 0, 1e12, 1e12}, k_i32_max - 1, k_i32_max - 1},
    };
    // The keyboard must announce exactly the codes of the key table, so a key added there is
    // expected here without editing the test.
    const auto keys = mapped_key_codes();
    for (const auto& c : cases) {
        Rig rig(c.desktop);
        // One button press is enough to create all three devices, including the two it does not
        // write to.
        ASSERT_TRUE(rig.injector->button(core::PointerButton::left(), true));
        // The order is part of the check: mouse, pointer, keyboard. Each entry holds the name,
        // relative codes, absolute axes with their ranges, and then key or button codes.
        const std::vector<UinputDeviceSpec> want{
            {"Tandemdesk Virtual Mouse",
             {REL_X, REL_Y, REL_WHEEL, REL_HWHEEL, REL_WHEEL_HI_RES, REL_HWHEEL_HI_RES},
             {},
             {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE, BTN_SIDE, BTN_EXTRA}},
            {"Tandemdesk Virtual Pointer", {}, {{ABS_X, 0, c.abs_x_max}, {ABS_Y, 0, c.abs_y_max}}, {BTN_LEFT}},
            {"Tandemdesk Virtual Keyboard", {}, {}, {keys.begin(), keys.end()}},
        };
        EXPECT_EQ(rig.journal->created, want);
        // Later operations reuse them.
        ASSERT_TRUE(rig.injector->key(k_usage_a, 0, true));
        // Counts attempts, so a needless second creation would show here.
        EXPECT_EQ(rig.journal->create_calls, 3u);
    }
}

TEST(UinputInjector, PointerGainComesFromTheEnvironment) {
    // Values from 0.1 to 10 are accepted, both ends included. Anything outside, not a number or
    // with trailing text, such as "2.5x", falls back to a gain of 1 without an announcement.
    const struct {
        std::optional<std::string> value;
        double gain;
        bool announced;
    } cases[] = {
        {"10", 10, true}, {"0.1", 0.1, true}, {"2.5", 2.5, true}, {"10.5", 1, false}, {"0.05", 1, false},
        {"abc", 1, false}, {"2.5x", 1, false}, {"", 1, false}, {"nan", 1, false}, {std::nullopt, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        // Has to come before the Rig: the announcement is checked before any operation runs, so
        // the variable is read while the injector is being built.
        ScopedGain env(c.value);
        rt::log::ScopedCapture logs;
        Rig rig;
        EXPECT_EQ(logs->contains(rt::log::Level::Info, "receiver-side pointer gain override active"), c.announced);
        if (c.announced) {
            const auto records = logs->records();
            ASSERT_FALSE(records.empty());
            // Compared as a number because the log field holds text, whose exact formatting does
            // not matter here.
            EXPECT_EQ(std::stod(std::string(records.back().get("gain"))), c.gain);
        }
        ASSERT_TRUE(rig.injector->move_relative(10, 0));
        // A move of 10 is multiplied by the gain before whole pixels are taken: 2.5 gives 985 and
        // 0.1 gives 961.
        const PointerPos moved{std::trunc(960 + 10 * c.gain), 540};
        EXPECT_EQ(rig.cell(), moved);
        // A finite delta that the gain takes to infinity is ignored like an infinite one.
        if (c.gain > 1) {
            // 1.7e308 is finite, but times 2.5 it exceeds the largest double, about 1.8e308. The
            // check therefore has to look at the product and not just at the argument.
            ASSERT_TRUE(rig.injector->move_relative(1.7e308, 0));
            EXPECT_EQ(rig.cell(), moved);
            // Shows that the ignored move left no infinity in the carry: one more pixel down gives
            // 542 at gain 2.5 and 550 at gain 10.
            ASSERT_TRUE(rig.injector->move_relative(0, 1));
            EXPECT_EQ(rig.cell(), (PointerPos{moved.x, std::trunc(540 + c.gain)}));
        }
    }
}

TEST(UinputInjector, PressesStampTheirTimes) {
    // The paste and press columns are never both true: a V that completes a paste chord sets the
    // paste stamp and not the press stamp. Order counts, since the modifier must already be down
    // when V or Insert is pressed. Each chord has its own modifier, so Shift with V is an ordinary
    // press.
    const struct {
        const char* what;
        std::vector<Act> before;  // stamps are cleared after these
        Act last;
        bool paste;
        bool press;
    } cases[] = {
        {"ctrl then v is a paste", {key(k_usage_left_ctrl)}, key(k_usage_v), true, false},
        {"right ctrl then v is a paste", {key(k_usage_right_ctrl)}, key(k_usage_v), true, false},
        {"shift then insert is a paste", {key(k_usage_left_shift)}, key(k_usage_insert), true, false},
        {"v then ctrl is not", {key(k_usage_v)}, key(k_usage_left_ctrl), false, true},
        {"v after ctrl was released is not", {key(k_usage_left_ctrl), key(k_usage_left_ctrl, false)}, key(k_usage_v),
         false, true},
        {"shift then v is not", {key(k_usage_left_shift)}, key(k_usage_v), false, true},
        {"a key release is input only", {key(k_usage_a)}, key(k_usage_a, false), false, false},
        {"an unmapped key is input only", {}, key(110), false, false},
        {"a button press", {}, press(core::PointerButton::left()), false, true},
        {"a button release is input only", {}, press(core::PointerButton::left(), false), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        for (const auto& act : c.before) act(*rig.injector);
        // Clears the times but not the keys the injector believes are held, so the modifier from
        // the earlier steps still counts for the last one.
        clear_injection_stamps();
        c.last(*rig.injector);
        // Every row expects an input stamp, even the unmapped key that writes nothing. A value of
        // 0 stands for no stamp, hence the lower bound of 1.
        EXPECT_GE(last_injected_input_ms(), 1u);
        EXPECT_LE(last_injected_input_ms(), injection_clock_ms());
        EXPECT_EQ(last_paste_chord_ms() != 0, c.paste);
        EXPECT_EQ(last_injected_press_ms() != 0, c.press);
    }
    // Motion and wheels are not key or button input.
    Rig rig;
    // The stamps are global rather than part of a Rig, so those of the last row have to be cleared
    // first.
    clear_injection_stamps();
    ASSERT_TRUE(rig.injector->move_relative(5, 5));
    ASSERT_TRUE(rig.injector->wheel(0, 15));
    EXPECT_EQ(last_injected_input_ms(), 0u);
}

TEST(UinputInjector, FailedCreationIsReportedOnceThenRefused) {
    // Whichever device fails, nothing of the attempt stays open.
    for (std::size_t failing = 0; failing < 3; ++failing) {
        SCOPED_TRACE(failing);
        Rig rig;
        // Counted from zero: 0 fails the first device, and 2 fails the last one after two have
        // already been opened.
        rig.journal->fail_create_call = failing;
        rt::log::ScopedCapture logs;
        auto first = rig.injector->key(k_usage_a, 0, true);
        ASSERT_FALSE(first);
        EXPECT_EQ(first.error().text(), "platform api error: uinput unavailable: Permission denied");
        // With failing at 2, the two devices already made must have been closed again; a partial
        // set is not kept.
        EXPECT_EQ(rig.journal->open_devices, 0u);
        std::size_t errors = 0;
        // Counts errors of any text, so a second, differently worded one would fail as well.
        for (const auto& r : logs->records()) errors += r.level == rt::log::Level::Error;
        EXPECT_EQ(errors, 1u);
        EXPECT_TRUE(logs->contains(rt::log::Level::Error,
                                   "cannot create uinput devices: Permission denied — is /dev/uinput writable? "
                                   "(udev rule + `input` group, see the setup guide)"));

        // Remembered to show at the end that later operations do not try creation again.
        const auto calls = rig.journal->create_calls;
        auto again = rig.injector->button(core::PointerButton::left(), true);
        ASSERT_FALSE(again);
        // The first failure reports the system's reason, later ones this fixed advice. The
        // argument is the bare detail; text() puts the "permission denied: " in front.
        EXPECT_EQ(again.error(), PlatformError::permission_denied("/dev/uinput (see the setup guide)"));
        EXPECT_EQ(again.error().text(), "permission denied: /dev/uinput (see the setup guide)");
        // The list is evaluated in order, so release_held comes last. It fails because earlier
        // presses count as held although they were refused, which leaves it something to write.
        for (auto r : {rig.injector->move_relative(3, 0), rig.injector->move_absolute(1, 1), rig.injector->wheel(0, 15),
                       rig.injector->release_held()}) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, PlatformError::Kind::PermissionDenied);
        }
        // Operations that write nothing still succeed.
        EXPECT_TRUE(rig.injector->move_relative(0.25, 0));
        EXPECT_TRUE(rig.injector->key(110, 0, true));
        // Succeeds this time: the failed release above emptied the held sets, so nothing is left
        // to write.
        EXPECT_TRUE(rig.injector->release_held());
        EXPECT_EQ(rig.journal->create_calls, calls);
        EXPECT_TRUE(rig.journal->writes.empty());
    }
}

TEST(UinputInjector, WriteFailuresNameTheOperation) {
    const std::error_code io{EIO, std::system_category()};
    const struct {
        const char* what;
        std::vector<Act> before;
        // Name of the one device whose writes fail; the other two go on working. That lets the
        // edge push row pass its pointer write and fail on the mouse.
        std::string_view failing;
        // Returns the result, unlike the Act helpers, which assert success.
        std::function<PlatformResult(InputInjector&)> op;
        std::string text;
        // Shows when the cell is updated. A relative move stores its target even if the write
        // fails: 964, or 0 after 960 - 2000 was clamped. A failed warp leaves the earlier 961, 541
        // in place.
        std::optional<PointerPos> cell;
    } cases[] = {
        {"move", {}, k_pointer_device_name, [](InputInjector& i) { return i.move_relative(4, 0); },
         "uinput move failed: Input/output error", PointerPos{964, 540}},
        {"edge push", {}, k_mouse_device_name, [](InputInjector& i) { return i.move_relative(-2000, 0); },
         "uinput edge push failed: Input/output error", PointerPos{0, 540}},
        {"warp keeps the cell", {move(1, 1)}, k_pointer_device_name, [](InputInjector& i) { return i.move_absolute(7, 7); },
         "uinput warp failed: Input/output error", PointerPos{961, 541}},
        {"button", {}, k_mouse_device_name,
         [](InputInjector& i) { return i.button(core::PointerButton::right(), true); },
         "uinput button failed: Input/output error", std::nullopt},
        {"scroll", {}, k_mouse_device_name, [](InputInjector& i) { return i.wheel(0, 15); },
         "uinput scroll failed: Input/output error", std::nullopt},
        {"key", {}, k_keyboard_device_name, [](InputInjector& i) { return i.key(k_usage_a, 0, true); },
         "uinput key failed: Input/output error", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        for (const auto& act : c.before) act(*rig.injector);
        // Set only after the preparing steps, which have to succeed.
        rig.journal->fail_writes[std::string(c.failing)] = io;
        auto r = c.op(*rig.injector);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), PlatformError::api(c.text));
        EXPECT_EQ(rig.cell(), c.cell);
    }
}

TEST(UinputInjector, ReleaseHeldLetsGoOfEverything) {
    const std::error_code io{EIO, std::system_category()};
    // Keys go out before buttons, one run for each device. Within a run the order is by code and
    // not by time of pressing: A was pressed before Ctrl, yet KEY_LEFTCTRL, the lower code, is
    // released first. In the same way BTN_MIDDLE comes before BTN_EXTRA.
    const struct {
        const char* what;
        std::vector<Act> held;
        std::vector<std::string_view> failing;
        std::vector<std::string> writes;  // by the release
        // Only the first failure is returned, but it does not stop the second run.
        std::optional<std::string> error;
        // Counts what was held, not what was released successfully, so a failed run still appears
        // as "1/1".
        std::string counts;  // keys/buttons in the INFO line; empty: no line
    } cases[] = {
        {"nothing held", {}, {}, {}, std::nullopt, ""},
        {"nothing left held", {key(k_usage_a), key(k_usage_a, false), press(core::PointerButton::left()),
                               press(core::PointerButton::left(), false)},
         {}, {}, std::nullopt, ""},
        {"keys and buttons", {key(k_usage_a), key(k_usage_left_ctrl), press(core::PointerButton::left())}, {},
         {"keyboard: KEY_LEFTCTRL 0, KEY_A 0", "mouse: BTN_LEFT 0"}, std::nullopt, "2/1"},
        {"buttons alone", {press(core::PointerButton::other(4)), press(core::PointerButton::middle())}, {},
         {"mouse: BTN_MIDDLE 0, BTN_EXTRA 0"}, std::nullopt, "0/2"},
        {"a failed key run still releases the buttons", {key(k_usage_a), press(core::PointerButton::left())},
         {k_keyboard_device_name}, {"mouse: BTN_LEFT 0"}, "uinput key release failed: Input/output error", "1/1"},
        {"both fail: the first error", {key(k_usage_a), press(core::PointerButton::left())},
         {k_keyboard_device_name, k_mouse_device_name}, {}, "uinput key release failed: Input/output error", "1/1"},
        {"a failed button run", {key(k_usage_a), press(core::PointerButton::left())}, {k_mouse_device_name},
         {"keyboard: KEY_A 0"}, "uinput button release failed: Input/output error", "1/1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        for (const auto& act : c.held) act(*rig.injector);
        (void)rig.journal->take_writes();
        // Zero in the row that never pressed anything and three elsewhere. A release on an unused
        // injector must leave it at zero.
        const auto created = rig.journal->created.size();
        for (auto name : c.failing) rig.journal->fail_writes[std::string(name)] = io;
        // Capturing starts after the presses, so that only lines from the release are searched.
        rt::log::ScopedCapture logs;
        auto r = rig.injector->release_held();
        EXPECT_EQ(show(rig.journal->take_writes()), c.writes);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), PlatformError::api(*c.error));
        } else {
            EXPECT_TRUE(r);
        }
        // Stays empty if the line is not logged, which is what the rows with nothing held expect.
        std::string counts;
        for (const auto& rec : logs->records()) {
            if (rec.message == "releasing held input (control ended)") {
                counts = fmt::format("{}/{}", rec.get("keys"), rec.get("buttons"));
            }
        }
        EXPECT_EQ(counts, c.counts);
        EXPECT_EQ(rig.journal->created.size(), created) << "releasing never makes devices";
        // The sets were emptied whatever the writes did.
        rig.journal->fail_writes.clear();
        // This is the injector's own reset, not that of the unique_ptr. Writes work again by now,
        // so a key or button still remembered as held would leave a release in the journal.
        EXPECT_TRUE(rig.injector->reset());
        EXPECT_TRUE(rig.journal->take_writes().empty());
    }
}

TEST(UinputInjector, FixedAnswers) {
    Rig rig;
    // Text typing is refused without touching a device; the journal checks below confirm that
    // nothing was created or written.
    EXPECT_EQ(rig.injector->type_text("hello").error(),
              PlatformError::unsupported("Unicode text injection on this platform"));
    EXPECT_TRUE(rig.injector->guards_key_repeat());
    rig.injector->entry_warp_hook();
    EXPECT_TRUE(rig.journal->writes.empty());
    EXPECT_EQ(rig.journal->create_calls, 0u);
}

TEST(UinputInjector, PasteReplayReachesTheKeyboardWhileTheInjectorLives) {
    {
        Rig rig;
        // The registry of virtual devices is global, so this also shows that no earlier Rig left
        // its keyboard behind.
        EXPECT_EQ(lock_virtual_devices().keyboard(), nullptr) << "no devices yet";
        ASSERT_TRUE(rig.injector->key(k_usage_left_ctrl, 0, true));
        // The guard object is a temporary that ends with this statement, so the registry is not
        // kept locked during the write below.
        auto keyboard = lock_virtual_devices().keyboard();
        ASSERT_NE(keyboard, nullptr);
        // Press and release of V go out as one run. Ctrl is already down from the line above, so
        // the two events complete a paste chord.
        const std::array run{RawInputEvent{EV_KEY, KEY_V, 1}, RawInputEvent{EV_KEY, KEY_V, 0}};
        ASSERT_TRUE(keyboard->write(run));
        EXPECT_EQ(show(rig.journal->take_writes()),
                  (std::vector<std::string>{"keyboard: KEY_LEFTCTRL 1", "keyboard: KEY_V 1, KEY_V 0"}));
        // The test's own handle goes first, so that the open count below depends on the injector
        // alone.
        keyboard.reset();
        // Resets the unique_ptr and so destroys the injector, unlike the call through the arrow,
        // which only lets go of held input.
        rig.injector.reset();
        EXPECT_EQ(rig.journal->open_devices, 0u) << "dropping the injector closes all three";
    }
    EXPECT_EQ(lock_virtual_devices().keyboard(), nullptr);
}

// The real device without a usable node: the system's own error comes back.
TEST(LinuxUinput, CreationFailsWithTheSystemError) {
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("td-uinput-{}", ::getpid());
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "regular") << "not a device";
    // Each node fails at another stage: a missing path and a directory fail at open, while a
    // regular file opens and then rejects the first ioctl with ENOTTY.
    const struct {
        std::string node;
        int error;
    } cases[] = {
        {(dir / "missing").string(), ENOENT},
        {(dir / "regular").string(), ENOTTY},  // opens, but takes no ioctl
        {dir.string(), EISDIR},
    };
    const auto specs = uinput_device_specs(k_full_hd);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node);
        // One spec is enough, since the failure comes from the node and not from what the device
        // announces.
        auto created = new_linux_uinput_factory(c.node)->create(specs[0]);
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error(), std::error_code(c.error, std::system_category()));
    }
    std::filesystem::remove_all(dir);

    // The rest needs a machine without the node. Where it exists, the injector could create real
    // devices and the expected error would not appear.
    if (std::filesystem::exists("/dev/uinput")) return;
    // Here: the program's injector on this machine fails as the user will see it.
    auto injector = new_uinput_injector(new_pointer_state(), k_full_hd);
    auto r = injector->key(k_usage_a, 0, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "platform api error: uinput unavailable: No such file or directory");
    // The second call gets the fixed refusal instead of ENOENT, as with the recording devices
    // above.
    EXPECT_EQ(injector->key(k_usage_a, 0, false).error().kind, PlatformError::Kind::PermissionDenied);
}

// Where /dev/uinput can be opened: the devices exist with their names and bits.
TEST(LinuxUinput, DevicesCarryTheirNamesAndCapabilities) {
    // Tries the node first, since many machines lack it or deny access. Such a machine skips the
    // test rather than failing it.
    const int probe = ::open("/dev/uinput", O_RDWR | O_CLOEXEC);
    if (probe < 0) GTEST_SKIP() << "/dev/uinput cannot be opened here: " << std::strerror(errno);
    ::close(probe);

    const auto specs = uinput_device_specs(k_full_hd);
    auto factory = new_linux_uinput_factory();
    // Holds the devices until the test ends: the kernel removes a uinput device when its
    // descriptor is closed, and its event node would go with it.
    std::vector<std::unique_ptr<UinputDevice>> devices;
    for (const auto& spec : specs) {
        auto d = factory->create(spec);
        ASSERT_TRUE(d) << spec.name << ": " << d.error().message();
        devices.push_back(std::move(*d));
    }
    // The event node of each device, found by name under sysfs (udev may take a moment).
    const auto event_node = [](const std::string& name) -> std::optional<std::filesystem::path> {
        // At most 50 rounds with 20 ms between them, so about one second before the node counts as
        // missing.
        for (int attempt = 0; attempt < 50; ++attempt) {
            // With an error code the iterator becomes an empty range instead of throwing if the
            // folder cannot be read.
            std::error_code ec;
            for (const auto& input : std::filesystem::directory_iterator("/sys/class/input", ec)) {
                std::ifstream in(input.path() / "device" / "name");
                std::string line;
                // Other nodes of the same device, such as mouse0, carry the same name, but only
                // the event nodes answer the ioctls used below.
                if (!input.path().filename().string().starts_with("event") || !std::getline(in, line) || line != name)
                    continue;
                return std::filesystem::path("/dev/input") / input.path().filename();
            }
            ::usleep(20'000);
        }
        return std::nullopt;
    };
    // Byte first, then the bit within it: BTN_LEFT is 272, which is bit 0 of byte 34.
    const auto has_bit = [](const std::vector<unsigned char>& bits, unsigned bit) {
        return (bits[bit / 8] >> (bit % 8)) & 1;
    };
    for (const auto& spec : specs) {
        SCOPED_TRACE(spec.name);
        auto node = event_node(spec.name);
        ASSERT_TRUE(node);
        const int fd = ::open(node->c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << node->string() << ": " << std::strerror(errno);
        // Filled with zeros, so the name is terminated even if the kernel writes fewer bytes than
        // the buffer holds.
        char name[256] = {};
        ASSERT_GE(::ioctl(fd, EVIOCGNAME(sizeof name), name), 0);
        EXPECT_EQ(std::string(name), spec.name);
        input_id id{};
        ASSERT_GE(::ioctl(fd, EVIOCGID, &id), 0);
        EXPECT_EQ(id.bustype, BUS_USB);
        EXPECT_EQ(id.vendor, 0x1234);
        EXPECT_EQ(id.product, 0x5678);
        EXPECT_EQ(id.version, 0x111);
        // Dividing by 8 rounds down, so one more byte makes room for a remainder. The zeros also
        // mean that a code the kernel does not fill in reads as absent.
        std::vector<unsigned char> rel(REL_CNT / 8 + 1), abs(ABS_CNT / 8 + 1), keys(KEY_CNT / 8 + 1);
        ASSERT_GE(::ioctl(fd, EVIOCGBIT(EV_REL, rel.size()), rel.data()), 0);
        ASSERT_GE(::ioctl(fd, EVIOCGBIT(EV_ABS, abs.size()), abs.data()), 0);
        ASSERT_GE(::ioctl(fd, EVIOCGBIT(EV_KEY, keys.size()), keys.data()), 0);
        for (unsigned c = 0; c < REL_CNT; ++c) {
            // Compares both ways: an announced code must be set and any other must be clear, so a
            // surplus capability fails too.
            EXPECT_EQ(has_bit(rel, c), std::ranges::count(spec.rel_codes, c) > 0) << "REL " << c;
        }
        for (unsigned c = 0; c < KEY_CNT; ++c) {
            EXPECT_EQ(has_bit(keys, c), std::ranges::count(spec.key_codes, c) > 0) << "KEY " << c;
        }
        // Only the pointer has axes; for mouse and keyboard this loop does not run.
        for (const auto& axis : spec.abs_axes) {
            EXPECT_TRUE(has_bit(abs, axis.code));
            input_absinfo info{};
            ASSERT_GE(::ioctl(fd, EVIOCGABS(axis.code), &info), 0);
            // The kernel must report the same limits as the spec, for the full HD desktop 0 to
            // 1919 and 0 to 1079.
            EXPECT_EQ(info.minimum, axis.minimum);
            EXPECT_EQ(info.maximum, axis.maximum);
        }
        ::close(fd);
    }
}

}  // namespace
