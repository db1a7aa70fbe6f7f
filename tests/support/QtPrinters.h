/*
 * GoogleTest finds these overloads through the argument's namespace, so they stay in the global
 * one, where Qt declares its types.
 */
#pragma once

#include <QSizeF>
#include <QString>
#include <QStringList>

#include <optional>
#include <ostream>

// Readable failure messages for the Qt types tests compare.
inline void PrintTo(const QString &value, std::ostream *out)
{
    *out << '"' << value.toStdString() << '"';
}

// Elements are not quoted: one element "a, b" prints like two.
inline void PrintTo(const QStringList &value, std::ostream *out)
{
    *out << '[' << value.join(QStringLiteral(", ")).toStdString() << ']';
}

inline void PrintTo(const QSizeF &value, std::ostream *out)
{
    *out << value.width() << 'x' << value.height();
}
