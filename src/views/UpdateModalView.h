#pragma once

#include <QWidget>

class QVBoxLayout;

namespace quorel {
class UpdateManager;

// The update card: an icon tile, a title, explanatory text and the buttons of the manager's
// current state. Re-renders on every state change and theme change; holds no state of its own.
class UpdateModalView : public QWidget {
    Q_OBJECT

public:
    explicit UpdateModalView(UpdateManager &manager, QWidget *parent = nullptr);

    void refresh();
    // In place of the manager's state: this copy gets its updates from wherever it was installed.
    void setShowsInstallationNotice(bool shows);
    bool showsInstallationNotice() const { return m_installationNotice; }
    // Off where the window system cannot show translucency: the card then fills an opaque
    // window and has no drop shadow, which would come out as a black frame.
    void setDrawsShadow(bool draws);

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    void rebuildHeader();
    void rebuildBody();

    UpdateManager &m_manager;
    bool m_drawsShadow = true;
    bool m_installationNotice = false;
    QWidget *m_card = nullptr;
    QVBoxLayout *m_cardLayout = nullptr;
    QWidget *m_header = nullptr;
    QWidget *m_body = nullptr;
};

} // namespace quorel
