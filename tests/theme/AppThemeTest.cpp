/*
 * Checks that each theme maps to its stored string and icon name, that the string maps back, and
 * that near misses are refused.
 */
#include "theme/AppTheme.h"

#include <gtest/gtest.h>

using namespace quorel;

TEST(AppThemeTest, RawValuesAndIconsOfEachCase)
{
    struct Case {
        AppTheme theme;
        const char *raw;
        const char *icon;
    };
    const Case cases[] = {
        {AppTheme::system, "System", "circle.lefthalf.filled"},
        {AppTheme::light, "Light", "sun.max.fill"},
        {AppTheme::dark, "Dark", "moon.stars.fill"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(rawValue(c.theme), QString::fromLatin1(c.raw));
        EXPECT_EQ(iconName(c.theme), QString::fromLatin1(c.icon));
        EXPECT_EQ(appThemeFromRawValue(QString::fromLatin1(c.raw)), c.theme);
    }
}

TEST(AppThemeTest, OnlyTheExactRawValuesAreAccepted)
{
    // Wrong case, stray spaces and unknown words: a lookup that trimmed or ignored case would
    // accept some of them.
    for (const char *raw : {"dark", "LIGHT", "system", "", "Auto", " Dark", "Dark "}) {
        SCOPED_TRACE(raw);
        EXPECT_FALSE(appThemeFromRawValue(QString::fromLatin1(raw)).has_value());
    }
}
