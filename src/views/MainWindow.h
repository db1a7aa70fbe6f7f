#pragma once

#include "gpu/GpuDetection.h"

#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QUrl>

#include <functional>
#include <optional>

class QDialog;
class QMessageBox;
class QSettings;
class QStackedWidget;
class QVariantAnimation;

namespace quorel {
class BatchEstimateFooter;
class BatchEstimator;
class ModelLibrary;
class PreviewSheet;
class NoticeBar;
class RestoreQueueBar;
class ResizerOptions;
class ResizerQueue;
class SettingsSidebar;
class SidebarColumn;
class SidebarDivider;
class ToolbarView;

// The application's only window: the work area (drop zone while the queue is empty, the queue
// list otherwise), the divider and the side-bar column, the toolbar, the preview sheet and the
// "Cannot Start Processing" alert. Every action is one call on the queue, the options or the theme.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    static constexpr int kMinimumWidth = 800;
    static constexpr int kMinimumHeight = 560;
    static constexpr int kWorkAreaMinimumWidth = 320;
    // Below this the work area takes width from the side bar (down to the side bar's minimum)
    // before it gets narrower itself: its rows need the room more than the settings do.
    static constexpr int kWorkAreaComfortWidth = 560;
    static constexpr int kSidebarAnimationMs = 200;
    // What a title bar takes beside its title: the window buttons, an icon and the margins.
    static constexpr int kAlertTitleBarAllowance = 200;
    // The size of the first launch; later launches reopen at the size and place they closed at.
    static constexpr int kDefaultWidth = 1100;
    static constexpr int kDefaultHeight = 720;

    MainWindow(ResizerQueue &queue, ResizerOptions &options, QWidget *parent = nullptr);
    ~MainWindow() override;

    ResizerQueue &queue() const { return m_queue; }
    ResizerOptions &options() const { return m_options; }

    // Where files opened from outside wait until the window takes them; without one, nothing waits.
    void setPendingURLsDrain(std::function<QList<QUrl>()> drain) { m_drainPendingURLs = std::move(drain); }
    void setSupportPageURL(const QUrl &url);

    ToolbarView *toolbar() const { return m_toolbar; }
    QWidget *workArea() const { return m_workArea; }
    SidebarDivider *sidebarDivider() const { return m_divider; }
    SidebarColumn *sidebarColumn() const { return m_sidebarColumn; }
    SettingsSidebar *settingsSidebar() const;
    // How the side bar finds the GPU label (the engine's detection, handed in by the application).
    void setGpuQuery(std::function<void(std::function<void(const gpu::VulkanDeviceList &)>)> query);
    // Which models are installed (the picker and its install entries) and the batch estimate the
    // footer shows; both kept by the application.
    void setModelLibrary(ModelLibrary *library);
    void setBatchEstimator(BatchEstimator *estimator);
    BatchEstimateFooter *estimateFooter() const { return m_estimateFooter; }

    // The window's size and place and the side bar's width, kept between launches. Without
    // stored values the window takes its default size.
    void restoreWindowState(QSettings &settings);
    void saveWindowState(QSettings &settings) const;
    // The window-modal sheet shown while the queue asks for a preview; the comparison goes inside.
    QDialog *previewSheet() const;
    QMessageBox *validationAlert() const { return m_validationAlert; }

    // Commits the value of a field still being edited, then starts the batch.
    void startProcessing();
    // Shows or hides the side bar with a short ease-in-out animation.
    void toggleSidebarAnimated();
    // Files opened from outside while the window exists. They also wait in the pending list,
    // which is emptied here so that they are not added a second time.
    void openDroppedFiles(const QList<QUrl> &urls);

    static QString validationAlertText(const std::optional<QString> &message);

    // Offers the last session's `count` items in a bar over the work area, without blocking
    // anything. `answer` is called once, with true for Restore; the bar goes when either is
    // pressed, or (answered false) when files are added first.
    void offerQueueRestore(qsizetype count, std::function<void(bool restore)> answer);
    RestoreQueueBar *restoreBar() const { return m_restoreBar; }
    // Tells the user something that went wrong outside the window (a file manager that could not
    // be reached) in a bar over the work area, until OK.
    void showNotice(const QString &text);
    NoticeBar *noticeBar() const { return m_noticeBar; }

Q_SIGNALS:
    void showAboutWindowRequested();
    // The user closed the window (title bar, Ctrl+W); the application quits on it.
    void closed();

protected:
    void showEvent(QShowEvent *event) override;
    bool event(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void buildWorkArea();
    void refreshWorkArea();
    void refreshSidebar();
    void placeDivider();
    // The minimum is for the content: a menu bar drawn in the window comes on top of it.
    void refreshMinimumSize();
    void refreshSidebarWidthLimit();
    void refreshPreviewSheet();
    void refreshValidationAlert();
    void answerQueueRestore(bool restore);

    ResizerQueue &m_queue;
    ResizerOptions &m_options;
    std::function<QList<QUrl>()> m_drainPendingURLs;

    ToolbarView *m_toolbar = nullptr;
    QWidget *m_workArea = nullptr;
    QStackedWidget *m_workStack = nullptr;
    QWidget *m_dropZone = nullptr;
    QWidget *m_queueList = nullptr;
    BatchEstimateFooter *m_estimateFooter = nullptr;
    RestoreQueueBar *m_restoreBar = nullptr;
    NoticeBar *m_noticeBar = nullptr;
    std::function<void(bool)> m_restoreAnswer;
    // Holds the divider's 1-point place in the layout; the wider hit area floats over it.
    QWidget *m_dividerSlot = nullptr;
    SidebarDivider *m_divider = nullptr;
    SidebarColumn *m_sidebarColumn = nullptr;
    QPointer<SettingsSidebar> m_settingsSidebar;
    QVariantAnimation *m_sidebarAnimation = nullptr;
    bool m_animateNextSidebarChange = false;
    PreviewSheet *m_previewSheet = nullptr;
    QMessageBox *m_validationAlert = nullptr;
};

} // namespace quorel
