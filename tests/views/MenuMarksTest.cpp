// Menus of exclusive choices mark the chosen entry with a check mark after its title, as drawn.
#include "models/ResizerQueue.h"
#include "theme/ThemeController.h"
#include "views/ModelMenuCard.h"
#include "views/ToolbarView.h"
#include "views/TrailingCheckMenuStyle.h"

#include "support/TestSupport.h"

#include <QMenu>
#include <QSet>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace quorel;

namespace {

int distinctColours(const QImage &image, const QRect &rect)
{
    QSet<QRgb> colours;
    const qreal ratio = image.devicePixelRatio();
    const QRect pixels = QRectF(QPointF(rect.topLeft()) * ratio, QSizeF(rect.size()) * ratio).toAlignedRect();
    for (int y = pixels.top(); y <= pixels.bottom(); ++y)
        for (int x = pixels.left(); x <= pixels.right(); ++x)
            colours.insert(image.pixel(x, y));
    return int(colours.size());
}

// Opens `menu`, and for each checkable entry tells whether a mark shows after its title and
// whether anything shows in its first 20 points (where a bullet or box would be).
struct EntryMarks {
    QString text;
    bool checked;
    bool trailingMark;
    bool leadingMark;
};

QList<EntryMarks> marksOf(QMenu *menu, bool entriesHaveIcons)
{
    menu->popup(QPoint(0, 0));
    EXPECT_TRUE(QTest::qWaitForWindowExposed(menu));
    // No entry under the pointer or the keyboard, so none is drawn highlighted.
    menu->setActiveAction(nullptr);
    const QImage image = menu->grab().toImage();
    QList<EntryMarks> marks;
    for (QAction *action : menu->actions()) {
        if (!action->isCheckable())
            continue;
        const QRect item = menu->actionGeometry(action);
        const QRect leading(item.left() + 2, item.top() + 2, 18, item.height() - 4);
        marks.append({action->text(), action->isChecked(),
                      distinctColours(image, TrailingCheckMenuStyle::checkRect(item)) > 1,
                      !entriesHaveIcons && distinctColours(image, leading) > 1});
    }
    menu->hide();
    return marks;
}

TEST(MenuMarks, ChosenModelAndThemeCarryATrailingCheckMark)
{
    ModelMenuCard card;
    card.setSelectedModel(UpscaleModel::upscaylLite);
    ResizerQueue queue;
    ToolbarView toolbar(queue);
    ThemeController::shared().setTheme(AppTheme::dark);
    toolbar.refresh();
    QToolButton *appearance = toolbar.appearanceButton();

    const struct {
        const char *name;
        QMenu *menu;
        bool icons;
        QString chosen;
    } cases[] = {{"model menu", card.modelMenu(), false, UpscaleModel::upscaylLite.name},
                 {"toolbar appearance menu", appearance->menu(), true, QStringLiteral("Dark")}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QList<EntryMarks> marks = marksOf(c.menu, c.icons);
        ASSERT_FALSE(marks.isEmpty());
        int checked = 0;
        for (const EntryMarks &entry : marks) {
            SCOPED_TRACE(entry.text.toStdString());
            EXPECT_EQ(entry.checked, entry.text == c.chosen);
            EXPECT_EQ(entry.trailingMark, entry.checked);
            EXPECT_FALSE(entry.leadingMark) << "a leading bullet or box";
            checked += entry.checked;
        }
        EXPECT_EQ(checked, 1);
    }
    ThemeController::shared().setTheme(AppTheme::system);
}

} // namespace
