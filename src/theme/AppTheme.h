#pragma once

#include <QString>

#include <optional>

namespace quorel {

enum class AppTheme { system, light, dark };
enum class ColorScheme { light, dark };

QString rawValue(AppTheme theme);                                   // "System", "Light", "Dark"
std::optional<AppTheme> appThemeFromRawValue(const QString &raw);   // exact match only
QString iconName(AppTheme theme);                                   // symbol name, see views/Icons.h

} // namespace quorel
