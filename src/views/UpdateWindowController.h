#pragma once

#include <functional>

#include <QObject>
#include <QPointer>

class QWidget;

namespace quorel {
class UpdateManager;
class UpdateModalView;

// Owns the floating update panel: a frameless tool window above the application's windows,
// created on the first show and afterwards only hidden and shown again.
class UpdateWindowController : public QObject {
    Q_OBJECT

public:
    // Follows UpdateManager::shared().
    static UpdateWindowController &shared();

    explicit UpdateWindowController(UpdateManager &manager, QObject *parent = nullptr);
    ~UpdateWindowController() override;

    // Creates the panel on first use; centres it, raises it and activates it.
    void show();
    // The same panel for a copy that cannot update itself (no update source built in): it says
    // the updates come from wherever the copy was installed, with OK.
    void showUpdatesFromInstallation();
    // Hides the panel; it stays for reuse.
    void close();

    // Asked when the panel is made: whether the window system shows translucency (see
    // windowSystemComposites). Without an answer the panel is translucent, with its shadow.
    void setCompositingQuery(std::function<bool()> query) { m_composites = std::move(query); }

    QWidget *window() const { return m_window; }
    UpdateModalView *view() const { return m_view; }

private:
    void present(bool installationNotice);

    UpdateManager &m_manager;
    QPointer<QWidget> m_window;
    UpdateModalView *m_view = nullptr;
    std::function<bool()> m_composites;
};

} // namespace quorel
