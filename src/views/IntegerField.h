#pragma once

#include <QLineEdit>

#include <functional>
#include <optional>

namespace quorel {

// A pixel field: shows a whole number and takes typed text only when editing ends (Return or
// focus leaving). Text that is not a whole number in the accepted range is not taken; the field
// then shows the last value again.
class IntegerField : public QLineEdit {
    Q_OBJECT

public:
    static constexpr qint64 kMinimum = 1;
    static constexpr qint64 kMaximum = 32768;

    IntegerField(std::function<qint64()> read, std::function<void(qint64)> write, QWidget *parent = nullptr);

    // Whole numbers only, no grouping separator or sign, within kMinimum ... kMaximum.
    static std::optional<qint64> parse(const QString &text);

    // Shows the bound value, unless the user is in the middle of typing.
    void refresh();
    // Takes the typed text when it is acceptable, else restores the shown value.
    void commit();

Q_SIGNALS:
    // Return was pressed; the text has been committed.
    void submitted();

private:
    std::function<qint64()> m_read;
    std::function<void(qint64)> m_write;
};

} // namespace quorel
