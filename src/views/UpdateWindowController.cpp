/*
 * Keeps one update panel and routes every request to show it through present(), whether it comes
 * from the manager's signals or from a direct call. present() builds window and view together if
 * there is no window, selects the view's content, then centres and activates the panel. The
 * compositing query is read only during that build, and its answer sets translucency, shadow and
 * sizing together, so a query set later leaves an existing panel unchanged.
 */
#include "views/UpdateWindowController.h"

#include "update/UpdateManager.h"
#include "views/UpdateModalView.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

namespace quorel {

namespace {

constexpr QSize kPanelSize(440, 380);

// Frameless, so the panel moves by dragging anywhere on the card.
class UpdatePanel : public QWidget {
public:
    explicit UpdatePanel(bool translucent)
        : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
    {
        setAttribute(Qt::WA_TranslucentBackground, translucent);
        setAttribute(Qt::WA_QuitOnClose, false);
        setWindowTitle(QStringLiteral("Software Update"));
        // Opaque, the panel is the card and follows its height.
        if (translucent)
            setFixedSize(kPanelSize);
    }

protected:
    void mousePressEvent(QMouseEvent *event) override
    {
        // Keeps the pointer's offset within the frame: a press at (130, 150) on a frame at (100,
        // 100) stores (30, 50), and dragging to (140, 150) moves the frame to (110, 100).
        if (event->button() == Qt::LeftButton)
            m_grab = event->globalPosition().toPoint() - frameGeometry().topLeft();
    }
    void mouseMoveEvent(QMouseEvent *event) override
    {
        if ((event->buttons() & Qt::LeftButton) && m_grab)
            move(event->globalPosition().toPoint() - *m_grab);
    }
    void mouseReleaseEvent(QMouseEvent *) override { m_grab.reset(); }

private:
    std::optional<QPoint> m_grab;
};

} // namespace

UpdateWindowController &UpdateWindowController::shared()
{
    // Never deleted, so no widget is destroyed during static destruction, after the application
    // object has gone.
    static UpdateWindowController *instance = new UpdateWindowController(UpdateManager::shared());
    return *instance;
}

UpdateWindowController::UpdateWindowController(UpdateManager &manager, QObject *parent)
    : QObject(parent)
    , m_manager(manager)
{
    connect(&m_manager, &UpdateManager::showWindowRequested, this, &UpdateWindowController::show);
    connect(&m_manager, &UpdateManager::closeWindowRequested, this, &UpdateWindowController::close);
}

UpdateWindowController::~UpdateWindowController()
{
    // The panel has no parent to delete it; the view goes with it as its child.
    delete m_window;
}

void UpdateWindowController::show()
{
    present(false);
}

void UpdateWindowController::showUpdatesFromInstallation()
{
    present(true);
}

void UpdateWindowController::present(bool installationNotice)
{
    if (!m_window) {
        const bool translucent = !m_composites || m_composites();
        m_window = new UpdatePanel(translucent);
        auto *layout = new QVBoxLayout(m_window);
        layout->setContentsMargins(0, 0, 0, 0);
        m_view = new UpdateModalView(m_manager, m_window);
        m_view->setDrawsShadow(translucent);
        layout->addWidget(m_view, 0, Qt::AlignCenter);
        if (!translucent)
            layout->setSizeConstraint(QLayout::SetFixedSize);
    }
    // Set on every showing, so an earlier installation notice does not linger when show() follows.
    m_view->setShowsInstallationNotice(installationNotice);
    // Recentred each time, which discards a dragged position; without a screen the panel stays
    // where it was.
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        QRect frame = m_window->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        m_window->move(frame.topLeft());
    }
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
    // Key presses go to the focused widget, and the view handles them itself.
    m_view->setFocus();
}

void UpdateWindowController::close()
{
    if (m_window)
        m_window->hide();
}

} // namespace quorel
