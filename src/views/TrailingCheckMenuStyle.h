#pragma once

#include <QProxyStyle>

class QMenu;

namespace quorel {

// For a menu of exclusive choices: the chosen entry carries a check mark after its title, and no
// entry draws the leading bullet or box of a checkable item (nor a pressed-in icon). Entries stay
// checkable actions; only their drawing changes.
class TrailingCheckMenuStyle : public QProxyStyle {
    Q_OBJECT

public:
    // Room the check mark takes after an entry's title.
    static constexpr int kCheckSidePx = 12;
    static constexpr int kCheckMarginPx = 10;

    TrailingCheckMenuStyle();

    // Gives `menu` this style; the menu owns it.
    static void apply(QMenu *menu);
    // Where the check mark of an entry drawn in `itemRect` goes.
    static QRect checkRect(const QRect &itemRect);

    void drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                     const QWidget *widget = nullptr) const override;
    QSize sizeFromContents(ContentsType type, const QStyleOption *option, const QSize &size,
                           const QWidget *widget = nullptr) const override;
};

} // namespace quorel
