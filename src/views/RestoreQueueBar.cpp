#include "views/RestoreQueueBar.h"

#include "theme/ThemeController.h"
#include "views/Icons.h"
#include "views/QueuePalette.h"
#include "views/TintedPanel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace quorel {

using namespace QueuePalette;

RestoreQueueBar::RestoreQueueBar(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("restoreQueueBar"));
    auto *outer = new QHBoxLayout(this);
    outer->setContentsMargins(12, 10, 12, 0);
    auto *panel = new TintedPanel([](ColorScheme s) { return withOpacity(blue(s), 0.1); }, 8, this);
    outer->addWidget(panel);
    auto *row = new QHBoxLayout(panel);
    row->setContentsMargins(12, 8, 10, 8);
    row->setSpacing(8);
    m_icon = new QLabel(panel);
    row->addWidget(m_icon, 0, Qt::AlignVCenter);
    m_question = new QLabel(panel);
    m_question->setFont(systemFont(12, QFont::Medium));
    m_question->setWordWrap(true);
    row->addWidget(m_question, 1);
    m_dismiss = new QPushButton(QStringLiteral("Dismiss"), panel);
    m_restore = new QPushButton(QStringLiteral("Restore"), panel);
    for (QPushButton *button : {m_dismiss, m_restore}) {
        button->setFont(systemFont(12, QFont::Medium));
        button->setAutoDefault(false);
        row->addWidget(button, 0, Qt::AlignVCenter);
    }
    connect(m_restore, &QPushButton::clicked, this, &RestoreQueueBar::restoreRequested);
    connect(m_dismiss, &QPushButton::clicked, this, &RestoreQueueBar::dismissRequested);
    connect(&ThemeController::shared(), &ThemeController::effectiveColorSchemeChanged, this,
            &RestoreQueueBar::applyColours);
    applyColours();
}

QString RestoreQueueBar::questionText(qsizetype count)
{
    return count == 1 ? QStringLiteral("Restore the image from your last session?")
                      : QStringLiteral("Restore the %L1 images from your last session?").arg(count);
}

void RestoreQueueBar::setCount(qsizetype count)
{
    m_question->setText(questionText(count));
}

void RestoreQueueBar::applyColours()
{
    const ColorScheme s = scheme();
    const bool dark = s == ColorScheme::dark;
    const QColor text = label(s);
    m_icon->setPixmap(Icons::pixmap(QStringLiteral("clock"), blue(s), symbolPixelSize(13), devicePixelRatioF()));
    m_question->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(text.name(QColor::HexArgb)));
    // The prominent blue button of the drop zone, and a bordered one beside it; a ring shows the
    // focus, in the text's colour on the blue one.
    const QString focusRing = QStringLiteral("QPushButton:focus { border: 2px solid %1; }");
    m_restore->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none;"
                                            " border-radius: 6px; padding: 4px 12px; }"
                                            "QPushButton:pressed { background: %2; }")
                                     .arg(blue(s).name(), blue(s).darker(120).name())
                             + focusRing.arg(text.name()));
    const QString face = dark ? QStringLiteral("rgba(255,255,255,46)") : QStringLiteral("white");
    const QString pressedFace = dark ? QStringLiteral("rgba(255,255,255,80)") : QStringLiteral("#e4e4e4");
    const QString edge = dark ? QStringLiteral("rgba(255,255,255,20)") : QStringLiteral("rgba(0,0,0,40)");
    m_dismiss->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3;"
                                            " border-radius: 6px; padding: 3px 11px; }"
                                            "QPushButton:pressed { background: %4; }")
                                     .arg(face, text.name(QColor::HexArgb), edge, pressedFace)
                             + focusRing.arg(accent(s).name()));
}

} // namespace quorel
