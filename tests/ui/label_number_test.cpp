/*
 * Pins how a number becomes a label of at most one decimal, for a given locale and for the default
 * one that the QML singleton reads.
 */
#include "label_number.hpp"

#include <gtest/gtest.h>

namespace tandemdesk::ui {
namespace {

TEST(LabelNumber, RoundsHalvesAwayFromZeroToOneDecimalInShortestForm) {
    const QLocale c(QLocale::C);
    struct Case {
        double value;
        const char* text;
    };
    // 0.25 is exactly 2.5 tenths and goes up to 0.3, while 1.15F is slightly below 1.15 and gives
    // 1.1. A value that rounds to zero loses its sign, so -0.04 reads "0".
    const Case cases[] = {
        {0.25, "0.3"}, {1.25, "1.3"}, {2.96, "3"},  {4.0, "4"},    {0.2, "0.2"}, {1.5, "1.5"},
        {3.0, "3"},    {6.0, "6"},    {1.04, "1"},  {-0.25, "-0.3"}, {-0.04, "0"}, {0.0, "0"},
        // What a float slider value really holds: 0.25f is exact, 2.96f a little above 2.96.
        {double{0.25F}, "0.3"}, {double{2.96F}, "3"}, {double{0.2F}, "0.2"}, {double{1.15F}, "1.1"},
    };
    for (const auto& t : cases) EXPECT_EQ(label_number(t.value, c).toStdString(), t.text) << t.value;
}

TEST(LabelNumber, UsesTheLocalesDecimalSeparator) {
    const QLocale german(QLocale::German, QLocale::Germany);
    EXPECT_EQ(label_number(0.25, german), QStringLiteral("0,3"));
    EXPECT_EQ(label_number(4.0, german), QStringLiteral("4"));
    EXPECT_EQ(label_number(1.5, QLocale(QLocale::English, QLocale::UnitedStates)), QStringLiteral("1.5"));

    // The QML singleton follows the default locale.
    const QLocale before;
    // The default locale is shared by the whole process, so it is put back before the last check,
    // which would otherwise still see a comma.
    QLocale::setDefault(german);
    EXPECT_EQ(LabelNumber::text(1.25), QStringLiteral("1,3"));
    QLocale::setDefault(before);
    EXPECT_EQ(LabelNumber::text(1.25), QStringLiteral("1.3"));
}

}  // namespace
}  // namespace tandemdesk::ui
