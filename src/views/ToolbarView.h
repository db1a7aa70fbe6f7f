#pragma once

#include <QToolBar>
#include <QUrl>

class QToolButton;

namespace quorel {
class ResizerQueue;

// The window's toolbar: donate, appearance, about and side-bar buttons, the two open buttons and
// the start or stop button, at the trailing end after the window's title.
class ToolbarView : public QToolBar
{
    Q_OBJECT

public:
    struct StartLabel {
        QString text;
        QString iconName;
    };
    // "Re-run Batch" once every item has completed, "Upscale & Resize" otherwise.
    static StartLabel startButtonLabel(qsizetype itemCount, qsizetype completedCount);

    explicit ToolbarView(ResizerQueue &queue, QWidget *parent = nullptr);

    void setSupportPageURL(const QUrl &url);
    QUrl supportPageURL() const { return m_supportPageURL; }

    QToolButton *donateButton() const { return m_donate; }
    QToolButton *appearanceButton() const { return m_appearance; }
    QToolButton *aboutButton() const { return m_about; }
    QToolButton *sidebarButton() const { return m_sidebar; }
    QToolButton *addFilesButton() const { return m_addFiles; }
    QToolButton *addFolderButton() const { return m_addFolder; }
    // Stop while a batch runs, start otherwise.
    QToolButton *startStopButton() const { return m_startStop; }

    void refresh();

Q_SIGNALS:
    void aboutRequested();
    void sidebarToggleRequested();
    // The window ends text editing before it starts the batch.
    void startRequested();

protected:
    void changeEvent(QEvent *event) override;

private:
    QToolButton *addButton(const QString &objectName, const QString &text, const QString &toolTip);
    void refreshIcons();
    void refreshAppearanceMenu();

    ResizerQueue &m_queue;
    QUrl m_supportPageURL;

    QToolButton *m_donate = nullptr;

    QAction *m_donateAction = nullptr;

    QAction *m_donateSeparator = nullptr;
    QToolButton *m_appearance = nullptr;
    QToolButton *m_about = nullptr;
    QToolButton *m_sidebar = nullptr;
    QToolButton *m_addFiles = nullptr;
    QToolButton *m_addFolder = nullptr;
    QToolButton *m_startStop = nullptr;
    bool m_refreshingIcons = false;
};

} // namespace quorel
