#pragma once

#include "views/NoticeBar.h"

namespace quorel {

// The offer to bring back the last session's queue: the question, "Dismiss" and "Restore".
class RestoreQueueBar : public NoticeBar {
    Q_OBJECT

public:
    explicit RestoreQueueBar(QWidget *parent = nullptr);

    // "Restore the 5 images from your last session?", or the one image.
    static QString questionText(qsizetype count);
    void setCount(qsizetype count);

    QLabel *questionLabel() const { return textLabel(); }
    QPushButton *restoreButton() const { return m_restore; }
    QPushButton *dismissButton() const { return m_dismiss; }

Q_SIGNALS:
    void restoreRequested();
    void dismissRequested();

private:
    QPushButton *m_restore = nullptr;
    QPushButton *m_dismiss = nullptr;
};

} // namespace quorel
