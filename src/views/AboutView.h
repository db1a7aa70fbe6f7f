#pragma once

#include <QUrl>

#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

namespace quorel {

// The content of the About window: icon, name, version, description with the feature list,
// rights notice, the two links, the update check and Close. Follows the application's theme.
class AboutView : public QWidget {
    Q_OBJECT

public:
    // `onClose` runs when Close (Return or Escape) is chosen.
    explicit AboutView(std::function<void()> onClose, QWidget *parent = nullptr);

    // The maker's site (its links hidden when empty); the build's own by default. "Check for
    // Updates…" is always offered: a copy without an update source says where its updates come from.
    void setLinks(const QUrl &site);

    // "Version " and the running version.
    static QString versionLine();
    // The seven feature rows: symbol name and text.
    static QList<std::pair<QString, QString>> featureRows();

Q_SIGNALS:
    // "Check for Updates…" was chosen; the host starts a user-requested check.
    void checkForUpdatesRequested();

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    void applyTheme();

    std::function<void()> m_onClose;
    QLabel *m_icon = nullptr;
    QWidget *m_panel = nullptr;
    QList<QLabel *> m_featureIcons;
    QUrl m_site;
    QPushButton *m_siteLink = nullptr;
    QPushButton *m_supportLink = nullptr;
    QPushButton *m_updateButton = nullptr;
    QLabel *m_bullet = nullptr;
};

} // namespace quorel
