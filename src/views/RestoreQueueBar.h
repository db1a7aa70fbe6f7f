#pragma once

#include <QWidget>

class QLabel;
class QPushButton;

namespace quorel {

// The offer to bring back the last session's queue: a tinted bar over the work area with the
// question, "Dismiss" and "Restore". It blocks nothing; the window shows it and takes it away.
class RestoreQueueBar : public QWidget {
    Q_OBJECT

public:
    explicit RestoreQueueBar(QWidget *parent = nullptr);

    // "Restore the 5 images from your last session?", or the one image.
    static QString questionText(qsizetype count);
    void setCount(qsizetype count);

    QLabel *questionLabel() const { return m_question; }
    QPushButton *restoreButton() const { return m_restore; }
    QPushButton *dismissButton() const { return m_dismiss; }

Q_SIGNALS:
    void restoreRequested();
    void dismissRequested();

private:
    void applyColours();

    QLabel *m_icon = nullptr;
    QLabel *m_question = nullptr;
    QPushButton *m_restore = nullptr;
    QPushButton *m_dismiss = nullptr;
};

} // namespace quorel
