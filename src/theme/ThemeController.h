#pragma once

#include "theme/AppTheme.h"

#include <QColor>
#include <QDBusConnection>
#include <QObject>

class QDBusVariant;

namespace quorel {

// The user's light/dark/system choice, stored across launches, and the colour scheme every
// view paints with. GUI thread only.
class ThemeController : public QObject
{
    Q_OBJECT

public:
    static ThemeController &shared();

    // A controller that learns the desktop's preference from the portal on `bus` (shared() uses
    // the session bus). The stored choice is read from the application's settings.
    explicit ThemeController(const QDBusConnection &bus, QObject *parent = nullptr);
    ~ThemeController() override;

    AppTheme theme() const { return m_theme; }
    // Stores the choice, recomputes the scheme and applies it to the whole application.
    void setTheme(AppTheme theme);
    ColorScheme effectiveColorScheme() const { return m_effectiveColorScheme; }
    bool isDark() const { return m_effectiveColorScheme == ColorScheme::dark; }
    void refreshSystemAppearance();

Q_SIGNALS:
    void themeChanged();
    void effectiveColorSchemeChanged();
    void changed();

private Q_SLOTS:
    void onPortalSettingChanged(const QString &settingNamespace, const QString &key, const QDBusVariant &value);

private:
    explicit ThemeController(QObject *parent = nullptr);

    void updateEffectiveColorScheme();
    void apply() const;
    void requestSystemPreference();
    void systemPreferenceArrived(bool prefersDark);

    AppTheme m_theme = AppTheme::system;
    ColorScheme m_effectiveColorScheme = ColorScheme::light;
    QDBusConnection m_bus;
    bool m_systemPrefersDark = false;
    bool m_subscribed = false;
};

} // namespace quorel
