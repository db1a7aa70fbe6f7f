/*
 * Builds the About window's view without the rest of the application and checks its texts, its
 * buttons, its links and how it follows the theme. Child widgets are found by object name, so
 * those names are part of what the tests rely on. The theme lives in one controller shared by the
 * whole process: tests that change it remember the earlier value and put it back, or the tests
 * after them would start in another theme.
 */
#include "views/AboutView.h"
#include "theme/ThemeController.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace quorel;

namespace {

// With no name given, findChildren matches every label; with one, only the labels carrying it.
// Texts come in the order of the child widgets, which is what makes the exact comparison of the
// feature list possible.
QStringList labelTexts(const QWidget &view, const QString &name = {})
{
    QStringList texts;
    for (const QLabel *label : view.findChildren<QLabel *>(name))
        if (!label->text().isEmpty())
            texts.append(label->text());
    return texts;
}

} // namespace

TEST(AboutViewTest, ShowsTheApplicationAndItsFeatures)
{
    AboutView view([] {});
    const QStringList texts = labelTexts(view);
    EXPECT_TRUE(texts.contains(QStringLiteral("Quorel Resizer")));
    // The test binary has no version of its own, so the fallback shows.
    ASSERT_TRUE(QCoreApplication::applicationVersion().isEmpty());
    EXPECT_TRUE(texts.contains(QStringLiteral("Version 1.1.5")));
    // value(0) yields an empty string when no such label exists, so a missing description fails
    // the checks below instead of reading past the end of the list.
    const QString description = labelTexts(view, QStringLiteral("description")).value(0);
    EXPECT_TRUE(description.startsWith(QStringLiteral("Quorel Resizer is an advanced, high-performance image")));
    EXPECT_TRUE(description.contains(QStringLiteral("tool built natively for Linux. Powered by")));
    // Compares the whole list, so an added, dropped or reordered feature fails too.
    EXPECT_EQ(
            labelTexts(view, QStringLiteral("feature")),
            (QStringList{
                    QStringLiteral("AI Super-Resolution 2x / 3x / 4x & Double Upscale 8x / 16x"),
                    QStringLiteral("10 specialized AI models: photos, anime, digital art, detail restoration"),
                    QStringLiteral(
                            "Precision Resizer: Target dimensions (W \u00D7 H), aspect ratio lock & percentage scale"),
                    QStringLiteral("Hardware acceleration via Vulkan GPU"),
                    QStringLiteral("High-speed batch processing supporting PNG, JPG, WEBP, TIFF, HEIC, BMP, GIF"),
                    QStringLiteral("Interactive Before & After comparison with Split Curtain and Side-by-Side views"),
                    QStringLiteral("100% offline & private, secure processing with automatic collision avoidance"),
            }));
    // In a button's text a single ampersand marks a shortcut key; the doubled one is shown as one.
    EXPECT_EQ(view.findChild<QPushButton *>(QStringLiteral("supportLink"))->text(), QStringLiteral("Donate && Support"));
    EXPECT_EQ(view.width(), 460);
}

TEST(AboutViewTest, CloseTakesReturnAndEscapeAndTheCheckIsRequested)
{
    // One count serves the three ways to close, a click, Return and Escape. Each must run the
    // callback exactly once, so a key handled twice would give more than 3.
    int closes = 0;
    AboutView view([&] { ++closes; });
    auto *close = view.findChild<QPushButton *>(QStringLiteral("closeButton"));
    ASSERT_NE(close, nullptr);
    EXPECT_TRUE(close->isDefault());
    close->click();
    QTest::keyClick(&view, Qt::Key_Return);
    QTest::keyClick(&view, Qt::Key_Escape);
    EXPECT_EQ(closes, 3);

    view.setLinks(QUrl(QStringLiteral("https://site.test/quorel/")));
    QSignalSpy requested(&view, &AboutView::checkForUpdatesRequested);
    auto *check = view.findChild<QPushButton *>(QStringLiteral("checkForUpdates"));
    EXPECT_EQ(check->text(), QStringLiteral("Check for Updates\u2026"));
    check->click();
    EXPECT_EQ(requested.count(), 1);
}

TEST(AboutViewTest, FollowsTheTheme)
{
    AboutView view([] {});
    // The theme is put back before the comparison, whatever its outcome.
    const AppTheme before = ThemeController::shared().theme();
    ThemeController::shared().setTheme(AppTheme::light);
    const QImage light = view.grab().toImage();
    ThemeController::shared().setTheme(AppTheme::dark);
    const QImage dark = view.grab().toImage();
    ThemeController::shared().setTheme(before);
    EXPECT_NE(light, dark);
}

// Text drawn after a live switch must be as readable as text drawn in that theme from the start.
TEST(AboutViewTest, DescriptionStaysReadableAfterALiveSwitch)
{
    const AppTheme before = ThemeController::shared().theme();
    // Grabs only the description label and returns its darkest and brightest grey, in that order.
    // Background pixels count as well, so the caller looks at the end of the scale where the text
    // should lie: the bright end on a dark panel, the dark end on a light one.
    auto brightestText = [](QWidget &view) {
        auto *description = view.findChild<QLabel *>(QStringLiteral("description"));
        const QImage pixels = description->grab().toImage();
        // Both start at the opposite end of the scale, so the first pixel already replaces them.
        int brightest = 0;
        int darkest = 255;
        for (int y = 0; y < pixels.height(); ++y)
            for (int x = 0; x < pixels.width(); ++x) {
                brightest = std::max(brightest, qGray(pixels.pixel(x, y)));
                darkest = std::min(darkest, qGray(pixels.pixel(x, y)));
            }
        return std::pair{darkest, brightest};
    };
    for (const auto [from, to] : {std::pair{AppTheme::light, AppTheme::dark}, std::pair{AppTheme::dark, AppTheme::light}}) {
        ThemeController::shared().setTheme(from);
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        // The view is a child of the window, which deletes it and the layout at the end of each
        // round.
        auto *view = new AboutView([] {}, &window);
        layout->addWidget(view);
        window.show();
        // The result is dropped on purpose. Drawing once in the first theme lets anything the
        // label keeps from that drawing show up after the switch.
        brightestText(*view);
        window.hide();
        // The switch happens while the window is hidden, so the view has to be right when it is
        // shown again, not only when it is repainted in place.
        ThemeController::shared().setTheme(to);
        window.show();
        QCoreApplication::processEvents();
        const auto [darkest, brightest] = brightestText(*view);
        if (to == AppTheme::dark)
            EXPECT_GT(brightest, 160) << "text on the dark panel is too dark";
        else
            EXPECT_LT(darkest, 100) << "text on the light panel is too light";
    }
    ThemeController::shared().setTheme(before);
}

// A build without the maker's site shows no links to nowhere; the update check is always there.
TEST(AboutViewTest, LinksShowOnlyWithASiteAndTheUpdateCheckAlways)
{
    AboutView view([] {});
    view.show();
    // isVisible() is true only if the parents are shown too, hence the show() above.
    auto shown = [&](const char *name) { return view.findChild<QPushButton *>(QLatin1String(name))->isVisible(); };
    // The same view goes from no site to a site, so the links must appear on a later setLinks() as
    // well.
    for (const QUrl &site : {QUrl(), QUrl(QStringLiteral("https://site.test/quorel/"))}) {
        SCOPED_TRACE(site.toString().toStdString());
        view.setLinks(site);
        EXPECT_EQ(shown("siteLink"), !site.isEmpty());
        EXPECT_EQ(shown("supportLink"), !site.isEmpty());
        // Without an update source it says where this copy's updates come from.
        EXPECT_TRUE(shown("checkForUpdates"));
        if (!site.isEmpty()) {
            // The link reads as host and path, without the scheme and the closing slash.
            EXPECT_EQ(view.findChild<QPushButton *>(QStringLiteral("siteLink"))->text(), "site.test/quorel");
        }
    }
}
