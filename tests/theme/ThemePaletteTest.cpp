/*
 * Checks the colours ThemePalette returns for the light and the dark scheme by measurable
 * properties (lightness, hue, saturation, alpha) and not by exact values, so a shade can be tuned
 * freely within the bounds. The tests share no state and can run in any order. Where one assertion
 * runs for many colours, a scoped trace names the scheme and, if there is a table, its row,
 * because the failing line alone would not tell which colour broke.
 */
#include "theme/ThemePalette.h"

#include <gtest/gtest.h>

using namespace quorel;

namespace {

const char *schemeName(ColorScheme scheme)
{
    return scheme == ColorScheme::dark ? "dark" : "light";
}

} // namespace

TEST(ThemePaletteTest, WindowShadeFollowsTheScheme)
{
    // Lightness runs from 0 (black) to 255 (white), so no middle grey passes either bound.
    EXPECT_GT(ThemePalette::palette(ColorScheme::light).color(QPalette::Window).lightness(), 200);
    EXPECT_LT(ThemePalette::palette(ColorScheme::dark).color(QPalette::Window).lightness(), 50);
}

TEST(ThemePaletteTest, TextStandsOutFromItsBackground)
{
    struct Pair {
        const char *name;
        QPalette::ColorRole foreground;
        QPalette::ColorRole background;
    };
    const Pair pairs[] = {
        {"window text", QPalette::WindowText, QPalette::Window},
        {"text", QPalette::Text, QPalette::Base},
        {"alternate rows", QPalette::Text, QPalette::AlternateBase},
        {"button text", QPalette::ButtonText, QPalette::Button},
        {"selection", QPalette::HighlightedText, QPalette::Highlight},
        {"tool tip", QPalette::ToolTipText, QPalette::ToolTipBase},
    };
    for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        const QPalette palette = ThemePalette::palette(scheme);
        for (const Pair &p : pairs) {
            SCOPED_TRACE(std::string(schemeName(scheme)) + " " + p.name);
            // The absolute difference serves dark text on light and light text on dark alike: 20
            // on 240 gives 220 and passes, 150 on 240 gives 90 and fails.
            const int contrast = std::abs(palette.color(p.foreground).lightness() - palette.color(p.background).lightness());
            EXPECT_GT(contrast, 100);
        }
        SCOPED_TRACE(schemeName(scheme));
        // Disabled text is still readable but visibly quieter than enabled text.
        const int window = palette.color(QPalette::Window).lightness();
        const int enabledGap = std::abs(palette.color(QPalette::Active, QPalette::WindowText).lightness() - window);
        const int disabledGap = std::abs(palette.color(QPalette::Disabled, QPalette::WindowText).lightness() - window);
        EXPECT_LT(disabledGap, enabledGap);
        EXPECT_GT(disabledGap, 30);
    }
}

TEST(ThemePaletteTest, StatusColoursHaveTheirHueInBothSchemes)
{
    struct Case {
        const char *name;
        StatusColor color;
        int minHue; // -1: an achromatic grey
        int maxHue;
    };
    const Case cases[] = {
        {"orange", StatusColor::orange, 25, 45},
        {"blue", StatusColor::blue, 200, 225},
        {"green", StatusColor::green, 110, 140},
        {"red", StatusColor::red, 0, 10},
        {"gray", StatusColor::gray, -1, -1},
        {"secondary", StatusColor::secondary, -1, -1},
    };
    for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(schemeName(scheme)) + " " + c.name);
            const QColor color = ThemePalette::statusColor(c.color, scheme);
            ASSERT_TRUE(color.isValid());
            // A grey has no usable hue, so a negative minHue switches to a check for low
            // saturation alone.
            if (c.minHue < 0) {
                EXPECT_LT(color.hsvSaturation(), 40);
            } else {
                EXPECT_GE(color.hsvHue(), c.minHue);
                EXPECT_LE(color.hsvHue(), c.maxHue);
                EXPECT_GT(color.hsvSaturation(), 180);
            }
        }
    }
}

TEST(ThemePaletteTest, SecondaryIsTranslucentAndContrastsWithTheWindow)
{
    for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        SCOPED_TRACE(schemeName(scheme));
        const QColor secondary = ThemePalette::statusColor(StatusColor::secondary, scheme);
        EXPECT_LT(secondary.alpha(), 255);
        EXPECT_GT(secondary.alpha(), 64);
        // The last check compares two yes/no answers. A window at 240 is not below 128, so the ink
        // must not be above 127; a window at 30 demands ink above 127.
        const QColor window = ThemePalette::palette(scheme).color(QPalette::Window);
        // Dark ink on the light window, light ink on the dark one.
        EXPECT_EQ(secondary.lightness() > 127, window.lightness() < 128);
    }
}

TEST(ThemePaletteTest, DarkColoursAreTheBrighterVariants)
{
    // Like the system colours, the dark variants are lifted so they read on a dark window.
    for (StatusColor color : {StatusColor::orange, StatusColor::blue, StatusColor::green, StatusColor::red, StatusColor::gray}) {
        SCOPED_TRACE(int(color));
        EXPECT_NE(ThemePalette::statusColor(color, ColorScheme::light), ThemePalette::statusColor(color, ColorScheme::dark));
        // Equal brightness passes, since a colour already at the top value of 255 cannot be
        // raised; the check before it makes sure that the two variants still differ in some
        // component.
        EXPECT_GE(ThemePalette::statusColor(color, ColorScheme::dark).value(), ThemePalette::statusColor(color, ColorScheme::light).value());
    }
}
