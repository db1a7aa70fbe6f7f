/*
 * Lays out a notice as an icon, a wrapping text and a growing row of buttons inside a tinted
 * panel. The constructor builds the row and addButton appends to it, recording whether the button
 * is prominent. Colours are kept in one place, applyColours, which runs at construction, after a
 * button is added and when the effective colour scheme changes.
 */
#include "views/NoticeBar.h"

#include "theme/ThemeController.h"
#include "views/Icons.h"
#include "views/QueuePalette.h"
#include "views/TintedPanel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace quorel {

using namespace QueuePalette;

NoticeBar::NoticeBar(const QString &iconName, std::function<QColor(ColorScheme)> tint, QWidget *parent)
    : QWidget(parent)
    , m_iconName(iconName)
    , m_tint(std::move(tint))
{
    auto *outer = new QHBoxLayout(this);
    outer->setContentsMargins(12, 10, 12, 0);
    // The lambda copies from the member because the constructor's parameter has already been moved
    // from. The panel keeps its own copy and works out the tint for the scheme it is handed.
    auto *panel = new TintedPanel([tint = m_tint](ColorScheme s) { return withOpacity(tint(s), 0.1); }, 8, this);
    outer->addWidget(panel);
    m_row = new QHBoxLayout(panel);
    m_row->setContentsMargins(12, 8, 10, 8);
    m_row->setSpacing(8);
    m_icon = new QLabel(panel);
    m_row->addWidget(m_icon, 0, Qt::AlignVCenter);
    m_text = new QLabel(panel);
    m_text->setFont(systemFont(12, QFont::Medium));
    m_text->setWordWrap(true);
    // Plain text shows characters such as < and & literally instead of letting Qt detect markup in
    // the message.
    m_text->setTextFormat(Qt::PlainText);
    m_row->addWidget(m_text, 1);
    connect(&ThemeController::shared(), &ThemeController::effectiveColorSchemeChanged, this, &NoticeBar::applyColours);
    applyColours();
}

void NoticeBar::setText(const QString &text)
{
    m_text->setText(text);
}

// The button is owned by the panel and comes back unconnected, so the caller attaches the click.
// m_buttons keeps a plain pointer that applyColours uses again later, so the button must live as
// long as the bar.
QPushButton *NoticeBar::addButton(const QString &text, bool prominent)
{
    auto *button = new QPushButton(text, m_text->parentWidget());
    button->setFont(systemFont(12, QFont::Medium));
    button->setAutoDefault(false);
    m_row->addWidget(button, 0, Qt::AlignVCenter);
    m_buttons.append({button, prominent});
    applyColours();
    return button;
}

void NoticeBar::applyColours()
{
    const ColorScheme s = scheme();
    const bool dark = s == ColorScheme::dark;
    const QColor text = label(s);
    m_icon->setPixmap(Icons::pixmap(m_iconName, m_tint(s), symbolPixelSize(13), devicePixelRatioF()));
    // HexArgb keeps the alpha of a translucent label colour, which the default name() would drop.
    m_text->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(text.name(QColor::HexArgb)));
    // The drop zone's prominent blue button and its bordered one; a ring shows the focus, in the
    // text's colour on the blue one.
    const QString focusRing = QStringLiteral("QPushButton:focus { border: 2px solid %1; }");
    const QString face = dark ? QStringLiteral("rgba(255,255,255,46)") : QStringLiteral("white");
    const QString pressedFace = dark ? QStringLiteral("rgba(255,255,255,80)") : QStringLiteral("#e4e4e4");
    const QString edge = dark ? QStringLiteral("rgba(255,255,255,20)") : QStringLiteral("rgba(0,0,0,40)");
    for (const auto &[button, prominent] : m_buttons) {
        if (prominent) {
            button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none;"
                                                 " border-radius: 6px; padding: 4px 12px; }"
                                                 "QPushButton:pressed { background: %2; }")
                                          .arg(blue(s).name(), blue(s).darker(120).name())
                                  + focusRing.arg(text.name()));
        } else {
            // The padding is one pixel smaller than the prominent button's to make room for the 1
            // pixel border: 3 + 1 = 4 and 11 + 1 = 12, so both kinds come out the same size when
            // unfocused.
            button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3;"
                                                 " border-radius: 6px; padding: 3px 11px; }"
                                                 "QPushButton:pressed { background: %4; }")
                                          .arg(face, text.name(QColor::HexArgb), edge, pressedFace)
                                  + focusRing.arg(accent(s).name()));
        }
    }
}

} // namespace quorel
