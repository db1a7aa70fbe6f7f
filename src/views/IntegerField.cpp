/*
 * Edits a number it does not store: refresh() reads it through one callback and commit() writes it
 * through the other, so typed text is a draft until parse() accepts it.
 */
#include "views/IntegerField.h"

namespace quorel {

IntegerField::IntegerField(std::function<qint64()> read, std::function<void(qint64)> write, QWidget *parent)
    : QLineEdit(parent)
    , m_read(std::move(read))
    , m_write(std::move(write))
{
    // Five digits hold the largest accepted value; longer text could never be taken.
    setMaxLength(5);
    connect(this, &QLineEdit::returnPressed, this, [this] {
        commit();
        Q_EMIT submitted();
    });
    connect(this, &QLineEdit::editingFinished, this, &IntegerField::commit);
    refresh();
}

std::optional<qint64> IntegerField::parse(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || trimmed.size() > 5)
        return std::nullopt;
    // Digits are checked one by one because toLongLong() would also take a sign, as in "+5".
    for (const QChar c : trimmed) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    }
    const qint64 value = trimmed.toLongLong();
    if (value < kMinimum || value > kMaximum)
        return std::nullopt;
    return value;
}

void IntegerField::refresh()
{
    if (hasFocus() && isModified())
        return;
    const QString shown = QString::number(m_read());
    if (text() != shown)
        setText(shown);
}

void IntegerField::commit()
{
    if (const std::optional<qint64> value = parse(text()); value && isModified())
        m_write(*value);
    // Cleared before refresh(), which leaves modified text alone while the field has focus. It
    // also keeps the editingFinished that follows Return from writing the value again.
    setModified(false);
    refresh();
}

} // namespace quorel
