/*
 * Gives a notice bar its question and two buttons, and passes their clicks on as signals;
 * restoring the queue or closing the bar is left to whoever receives them.
 */
#include "views/RestoreQueueBar.h"

#include "views/QueuePalette.h"

#include <QPushButton>

namespace quorel {

RestoreQueueBar::RestoreQueueBar(QWidget *parent)
    : NoticeBar(
            QStringLiteral("clock"), [](ColorScheme s) { return QueuePalette::blue(s); }, parent)
{
    setObjectName(QStringLiteral("restoreQueueBar"));
    m_dismiss = addButton(QStringLiteral("Dismiss"), false);
    m_restore = addButton(QStringLiteral("Restore"), true);
    connect(m_restore, &QPushButton::clicked, this, &RestoreQueueBar::restoreRequested);
    connect(m_dismiss, &QPushButton::clicked, this, &RestoreQueueBar::dismissRequested);
}

QString RestoreQueueBar::questionText(qsizetype count)
{
    // %L1 writes the number with the default locale's digit grouping, so 1200 reads "1,200" in
    // English. Zero takes the plural form.
    return count == 1 ? QStringLiteral("Restore the image from your last session?")
                      : QStringLiteral("Restore the %L1 images from your last session?").arg(count);
}

void RestoreQueueBar::setCount(qsizetype count)
{
    setText(questionText(count));
}

} // namespace quorel
