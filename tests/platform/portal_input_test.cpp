// EIS input as capture events: motion, buttons, both scroll kinds, keys with their modifier
// events, and the seat's bind mask.

#include <gtest/gtest.h>

#include <vector>

#include "platform/key_table.hpp"
#include "platform/portal/portal_input.hpp"
#include "runtime/log.hpp"

namespace tandemdesk::platform {
namespace {

TEST(PortalInput, EachEisEventBecomesItsInputEvents) {
    // The lookup returns an optional, and value() throws if key 29 has no usage, which ends the
    // test before any case runs.
    const auto ctrl_usage = hid_usage_for_key_code(29).value();
    // An expected list is compared whole, so order counts: a modifier key must give its Modifier
    // event before its Key event, on press and on release alike. An empty list means the event is
    // dropped. Discrete scroll is scaled by -15 / 120, so 120 becomes -15 and -240 becomes 30,
    // while smooth scroll only changes sign.
    const struct {
        const char* what;
        eis::Event in;
        std::vector<InputEvent> out;
    } cases[] = {
        {"motion unchanged", eis::event::PointerMotion{3.5f, -2.0f}, {input::Motion{3.5, -2.0}}},
        {"discrete down one detent", eis::event::ScrollDiscrete{0, 120}, {input::Scroll{0, -15.0}}},
        {"discrete up two detents", eis::event::ScrollDiscrete{0, -240}, {input::Scroll{0, 30.0}}},
        {"discrete left", eis::event::ScrollDiscrete{-120, 0}, {input::Scroll{15.0, 0}}},
        {"smooth scroll inverted", eis::event::Scroll{0, 4.5f}, {input::Scroll{0, -4.5}}},
        // Each axis on its own: a horizontal scroll left as it came would run the wrong way.
        {"smooth scroll right inverted", eis::event::Scroll{3.0f, 0}, {input::Scroll{-3.0, 0}}},
        {"smooth scroll on both axes, each inverted", eis::event::Scroll{-2.5f, 1.5f}, {input::Scroll{2.5, -1.5}}},
        {"discrete right two detents", eis::event::ScrollDiscrete{240, 0}, {input::Scroll{-30.0, 0}}},
        {"left press", eis::event::Button{0x110, 1}, {input::Button{true, core::PointerButton::left()}}},
        {"back press", eis::event::Button{0x113, 1}, {input::Button{true, core::PointerButton::back()}}},
        {"forward release", eis::event::Button{0x114, 0}, {input::Button{false, core::PointerButton::forward()}}},
        {"other by its low byte", eis::event::Button{0x116, 1}, {input::Button{true, core::PointerButton::other(0x16)}}},
        {"left ctrl", eis::event::Key{29, 1}, {input::Modifier{true, ModifierKind::Ctrl}, input::Key{ctrl_usage, 0, true}}},
        {"right meta release", eis::event::Key{126, 0},
         {input::Modifier{false, ModifierKind::Meta}, input::Key{hid_usage_for_key_code(126).value(), 0, false}}},
        {"letter a", eis::event::Key{30, 1}, {input::Key{4, 0, true}}},
        // 65536 + 30 must not alias key 30, and 65536 + 29 is no Ctrl.
        {"code above 16 bits", eis::event::Key{65536 + 30, 1}, {}},
        {"modifier code above 16 bits", eis::event::Key{65536 + 29, 1}, {}},
        {"ignored kinds", eis::event::Ignored{"frame"}, {}},
        {"disconnect is no input", eis::event::Disconnected{1, "bye"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(translate_eis_input(c.in), c.out);
    }
    // The Ctrl case takes its expected usage from the same table the translation may use, so a
    // wrong entry could agree with itself. The fixed number rules that out.
    EXPECT_EQ(ctrl_usage, 224u);
}

TEST(PortalInput, AnUnmappedKeyLogsBothLinesAndSendsNothing) {
    // The capture has to exist before the call, or the records would be missed.
    rt::log::ScopedCapture logs;
    // KEY_CALC (140): HID usage 0xFB lies outside the table's searched ranges.
    EXPECT_TRUE(translate_eis_input(eis::event::Key{140, 1}).empty());
    const auto records = logs->records();
    // Fatal on a mismatch, because the lines below index both records.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "ei keyboard key");
    EXPECT_EQ(records[0].get("raw"), "140");
    EXPECT_EQ(records[0].get("pressed"), "true");
    EXPECT_EQ(records[1].message, "unmapped ei key code");
    EXPECT_EQ(records[1].get("code"), "140");
}

TEST(PortalInput, TheSeatIsBoundWithTheRelativeInterfacesOnly) {
    // The capability map gives each interface name its mask bits. The result is the OR of the
    // wanted interfaces' masks, whatever their values: 1 | 8 | 0x100 | 0x40 = 0x149. With none of
    // the wanted names present it is 0.
    const struct {
        const char* what;
        std::map<std::string, std::uint64_t> caps;
        // 64 bits wide, since one case puts the pointer at bit 40, which a 32-bit mask would lose.
        std::uint64_t mask;
    } cases[] = {
        {"absolute pointer and touchscreen only", {{"ei_pointer_absolute", 4}, {"ei_touchscreen", 32}}, 0},
        {"all four", {{"ei_pointer", 1}, {"ei_keyboard", 8}, {"ei_scroll", 0x100}, {"ei_button", 0x40}}, 0x149},
        {"sparse masks with extras", {{"ei_pointer", 1ull << 40}, {"ei_pointer_absolute", 2}, {"ei_button", 1}},
         (1ull << 40) | 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // In the sparse case bit value 2 belongs to the absolute pointer and must be missing from
        // the result.
        EXPECT_EQ(seat_bind_mask({1, c.caps}), c.mask);
    }
}

}  // namespace
}  // namespace tandemdesk::platform
