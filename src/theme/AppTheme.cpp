/*
 * Maps each theme to its settings text and icon name, and turns text back into a theme by
 * comparing it with rawValue() for each entry of kAllThemes, so both directions share one
 * spelling.
 */
#include "theme/AppTheme.h"

#include <array>

namespace quorel {

namespace {

// A theme left out here could be saved but not read back.
constexpr std::array kAllThemes{AppTheme::system, AppTheme::light, AppTheme::dark};

} // namespace

QString rawValue(AppTheme theme)
{
    switch (theme) {
    case AppTheme::system: return QStringLiteral("System");
    case AppTheme::light: return QStringLiteral("Light");
    case AppTheme::dark: return QStringLiteral("Dark");
    }
    return {};
}

std::optional<AppTheme> appThemeFromRawValue(const QString &raw)
{
    for (AppTheme theme : kAllThemes) {
        if (rawValue(theme) == raw)
            return theme;
    }
    return std::nullopt;
}

QString iconName(AppTheme theme)
{
    switch (theme) {
    case AppTheme::system: return QStringLiteral("circle.lefthalf.filled");
    case AppTheme::light: return QStringLiteral("sun.max.fill");
    case AppTheme::dark: return QStringLiteral("moon.stars.fill");
    }
    return {};
}

} // namespace quorel
