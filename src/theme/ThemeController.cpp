#include "theme/ThemeController.h"
#include "theme/IndicatorStyle.h"

#include "theme/ThemePalette.h"

#include <QApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QSettings>
#include <QStyle>
#include <QThread>

namespace quorel {


namespace {

const QString kSettingsKey = QStringLiteral("quorel_app_theme");

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kPortalInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearanceNamespace = QStringLiteral("org.freedesktop.appearance");
const QString kColorSchemeKey = QStringLiteral("color-scheme");

// Long enough for a running portal, short enough that a hung one is not noticed at start-up.
constexpr int kBlockingReadTimeoutMs = 300;

QSettings applicationSettings()
{
    return QSettings(QStringLiteral("Orvik"), QStringLiteral("Quorel Resizer"));
}

// Read() of the version 1 portal answers a variant holding the setting's own variant; newer
// portals and SettingChanged carry one level. 1 means "prefer dark"; 0 and 2 read as light.
bool prefersDark(QVariant value)
{
    for (int level = 0; level < 2 && value.metaType() == QMetaType::fromType<QDBusVariant>(); ++level)
        value = qvariant_cast<QDBusVariant>(value).variant();
    switch (value.typeId()) {
    case QMetaType::UInt:
    case QMetaType::Int:
    case QMetaType::UShort:
    case QMetaType::Short:
    case QMetaType::UChar:
    case QMetaType::ULongLong:
    case QMetaType::LongLong:
        return value.toLongLong() == 1;
    default:
        return false;
    }
}

QDBusMessage colorSchemeReadMessage()
{
    QDBusMessage message = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kPortalInterface, QStringLiteral("Read"));
    message << kAppearanceNamespace << kColorSchemeKey;
    return message;
}

bool prefersDarkFromReply(const QDBusMessage &reply)
{
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
        && prefersDark(reply.arguments().constFirst());
}

void applyColorScheme(ColorScheme scheme)
{
    auto *app = qobject_cast<QApplication *>(QCoreApplication::instance());
    if (!app)
        return;
    if (QThread::currentThread() != app->thread()) {
        QMetaObject::invokeMethod(app, [scheme] { applyColorScheme(scheme); }, Qt::QueuedConnection);
        return;
    }
    // The palettes are drawn for Fusion; other styles ignore parts of a palette.
    if (!qobject_cast<IndicatorStyle *>(QApplication::style()))
        QApplication::setStyle(new IndicatorStyle);
    // The application palette reaches every widget, so open windows recolour at once.
    QApplication::setPalette(ThemePalette::palette(scheme));
}

} // namespace

ThemeController &ThemeController::shared()
{
    // Never destroyed: it would outlive the application object and the bus connection.
    static ThemeController *const instance = new ThemeController();
    return *instance;
}

ThemeController::ThemeController(QObject *parent)
    : ThemeController(QDBusConnection::sessionBus(), parent)
{
}

ThemeController::ThemeController(const QDBusConnection &bus, QObject *parent)
    : QObject(parent)
    , m_bus(bus)
{
    const QString stored = applicationSettings().value(kSettingsKey, rawValue(AppTheme::system)).toString();
    m_theme = appThemeFromRawValue(stored).value_or(AppTheme::system);

    if (m_bus.isConnected()) {
        m_systemPrefersDark = prefersDarkFromReply(m_bus.call(colorSchemeReadMessage(), QDBus::Block, kBlockingReadTimeoutMs));
        // The slot is matched by its type names, which only resolve once the type is registered;
        // without this the subscription fails whenever no variant has been received yet.
        qRegisterMetaType<QDBusVariant>();
        m_subscribed = m_bus.connect(kPortalService, kPortalPath, kPortalInterface, QStringLiteral("SettingChanged"), this,
                                     SLOT(onPortalSettingChanged(QString, QString, QDBusVariant)));
    }
    m_effectiveColorScheme = m_theme == AppTheme::dark || (m_theme == AppTheme::system && m_systemPrefersDark)
        ? ColorScheme::dark
        : ColorScheme::light;
}

ThemeController::~ThemeController()
{
    if (m_subscribed) {
        m_bus.disconnect(kPortalService, kPortalPath, kPortalInterface, QStringLiteral("SettingChanged"), this,
                         SLOT(onPortalSettingChanged(QString, QString, QDBusVariant)));
    }
}

void ThemeController::setTheme(AppTheme theme)
{
    applicationSettings().setValue(kSettingsKey, rawValue(theme));
    m_theme = theme;
    Q_EMIT themeChanged();
    updateEffectiveColorScheme();
}

void ThemeController::refreshSystemAppearance()
{
    updateEffectiveColorScheme();
    // The portal may have started, or changed its answer, since the last reading.
    requestSystemPreference();
}

void ThemeController::updateEffectiveColorScheme()
{
    switch (m_theme) {
    case AppTheme::system:
        m_effectiveColorScheme = m_systemPrefersDark ? ColorScheme::dark : ColorScheme::light;
        break;
    case AppTheme::light: m_effectiveColorScheme = ColorScheme::light; break;
    case AppTheme::dark: m_effectiveColorScheme = ColorScheme::dark; break;
    }
    // The palette first: views that restyle on the signal read their colours from it.
    apply();
    Q_EMIT effectiveColorSchemeChanged();
    Q_EMIT changed();
}

void ThemeController::apply() const
{
    applyColorScheme(m_effectiveColorScheme);
}

void ThemeController::requestSystemPreference()
{
    if (!m_bus.isConnected())
        return;
    // The watcher is a child, so a reply arriving after the controller is gone goes nowhere.
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(colorSchemeReadMessage()), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *finished) {
        finished->deleteLater();
        const bool dark = prefersDarkFromReply(finished->reply());
        if (dark != m_systemPrefersDark)
            systemPreferenceArrived(dark);
    });
}

void ThemeController::onPortalSettingChanged(const QString &settingNamespace, const QString &key, const QDBusVariant &value)
{
    if (settingNamespace != kAppearanceNamespace || key != kColorSchemeKey)
        return;
    systemPreferenceArrived(prefersDark(QVariant::fromValue(value)));
}

void ThemeController::systemPreferenceArrived(bool prefersDark)
{
    m_systemPrefersDark = prefersDark;
    // A forced theme keeps its effective scheme, so its palette, whatever the desktop says.
    updateEffectiveColorScheme();
}

} // namespace quorel
