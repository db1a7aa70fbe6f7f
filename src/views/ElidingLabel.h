#pragma once

#include <QLabel>

namespace quorel {

// A one-line label that gives up width gracefully: when narrower than its text it shows the text
// cut with an ellipsis, and the whole text as its tooltip. It asks for no more than its minimum
// width, so a crowded row squeezes it before any button.
class ElidingLabel : public QLabel
{
    Q_OBJECT

public:
    explicit ElidingLabel(Qt::TextElideMode mode, QWidget *parent = nullptr);

    void setFullText(const QString &text);
    QString fullText() const { return m_fullText; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void updateShownText();

    Qt::TextElideMode m_mode;
    QString m_fullText;
};

} // namespace quorel
