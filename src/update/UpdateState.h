#pragma once

#include "update/UpdateChecker.h"

#include <QString>

namespace quorel {

// What the update window shows. Equality compares the case and its values.
struct UpdateState {
    enum class Kind { idle, checking, upToDate, available, downloading, installing, failed };

    Kind kind = Kind::idle;
    UpdateInfo update;     // available
    double progress = 0;   // downloading, 0 to 1
    QString totalBytes;    // downloading, formatted, "..." when unknown
    QString receivedBytes; // downloading, formatted
    QString message;       // failed, shown as it is

    static UpdateState idle() { return {}; }
    static UpdateState checking() { return {Kind::checking, {}, 0, {}, {}, {}}; }
    static UpdateState upToDate() { return {Kind::upToDate, {}, 0, {}, {}, {}}; }
    static UpdateState available(const UpdateInfo &info) { return {Kind::available, info, 0, {}, {}, {}}; }
    static UpdateState downloading(double progress, const QString &total, const QString &received)
    {
        return {Kind::downloading, {}, progress, total, received, {}};
    }
    static UpdateState installing() { return {Kind::installing, {}, 0, {}, {}, {}}; }
    static UpdateState failed(const QString &message) { return {Kind::failed, {}, 0, {}, {}, message}; }

    friend bool operator==(const UpdateState &, const UpdateState &) = default;
};

} // namespace quorel
