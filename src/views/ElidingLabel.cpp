/*
 * Keeps the full text apart from the text QLabel draws, and cuts it afresh to the contents width
 * whenever the text or the widget's size changes.
 */
#include "views/ElidingLabel.h"

#include <QFontMetrics>

namespace quorel {

ElidingLabel::ElidingLabel(Qt::TextElideMode mode, QWidget *parent)
    : QLabel(parent)
    , m_mode(mode)
{
    setTextFormat(Qt::PlainText);
}

void ElidingLabel::setFullText(const QString &text)
{
    m_fullText = text;
    updateShownText();
    updateGeometry();
}

QSize ElidingLabel::sizeHint() const
{
    // Measured from the full text, not the shown one; otherwise a label once cut would ask only
    // for its cut width and would not grow back.
    const QMargins margins = contentsMargins();
    return QSize(fontMetrics().horizontalAdvance(m_fullText) + margins.left() + margins.right(),
                 QLabel::sizeHint().height());
}

QSize ElidingLabel::minimumSizeHint() const
{
    return QSize(minimumWidth(), QLabel::minimumSizeHint().height());
}

void ElidingLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    updateShownText();
}

void ElidingLabel::updateShownText()
{
    const QString shown = fontMetrics().elidedText(m_fullText, m_mode, contentsRect().width());
    if (shown != text())
        setText(shown);
    setToolTip(shown == m_fullText ? QString() : m_fullText);
}

} // namespace quorel
