#pragma once

#include <QString>

#include <functional>

namespace quorel {

// A fraction 0…1 and a stage text, always delivered on the GUI thread.
using ProgressCallback = std::function<void(double fraction, const QString &stage)>;

// Hands one report to the GUI thread without waiting; reports arrive in the order posted.
void postProgress(const ProgressCallback &callback, double fraction, const QString &stage);

} // namespace quorel
