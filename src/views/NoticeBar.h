#pragma once

#include "theme/AppTheme.h"

#include <QWidget>

#include <functional>

class QHBoxLayout;
class QLabel;
class QPushButton;

namespace quorel {

// A tinted bar over the work area that tells or asks something without blocking the window: an
// icon, a line of text and buttons at its trailing end. Its owner shows it and takes it away.
class NoticeBar : public QWidget {
    Q_OBJECT

public:
    NoticeBar(const QString &iconName, std::function<QColor(ColorScheme)> tint, QWidget *parent = nullptr);

    void setText(const QString &text);
    QLabel *textLabel() const { return m_text; }
    // A button after the text and the buttons added before it; a prominent one is filled blue.
    QPushButton *addButton(const QString &text, bool prominent);

private:
    void applyColours();

    QString m_iconName;
    std::function<QColor(ColorScheme)> m_tint;
    QHBoxLayout *m_row = nullptr;
    QLabel *m_icon = nullptr;
    QLabel *m_text = nullptr;
    QList<std::pair<QPushButton *, bool>> m_buttons;
};

} // namespace quorel
