#pragma once

#include <QString>

namespace quorel {

// Named colours of the statuses; the views map them to the palette of the theme in use.
enum class StatusColor { secondary, orange, blue, green, red, gray };

// State of one queue item. Only `failed` carries a value: the error text the user reads.
class ItemProcessingStatus
{
public:
    enum class Kind { idle, queued, processing, completed, failed, cancelled };

    static ItemProcessingStatus idle() { return ItemProcessingStatus(Kind::idle); }
    static ItemProcessingStatus queued() { return ItemProcessingStatus(Kind::queued); }
    static ItemProcessingStatus processing() { return ItemProcessingStatus(Kind::processing); }
    static ItemProcessingStatus completed() { return ItemProcessingStatus(Kind::completed); }
    static ItemProcessingStatus failed(const QString &message) { return ItemProcessingStatus(Kind::failed, message); }
    static ItemProcessingStatus cancelled() { return ItemProcessingStatus(Kind::cancelled); }

    ItemProcessingStatus() = default;

    Kind kind() const { return m_kind; }
    // The error text of a `failed` status; empty for every other case.
    const QString &message() const { return m_message; }

    QString title() const;
    QString iconName() const;
    StatusColor color() const;

    friend bool operator==(const ItemProcessingStatus &, const ItemProcessingStatus &) = default;

private:
    explicit ItemProcessingStatus(Kind kind, QString message = {})
        : m_kind(kind)
        , m_message(std::move(message))
    {
    }

    Kind m_kind = Kind::idle;
    QString m_message;
};

} // namespace quorel
