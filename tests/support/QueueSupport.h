#pragma once

#include "models/ResizerQueue.h"
#include "support/TestSupport.h"

#include <QCoreApplication>

namespace quorel::test {

// Lets every intake call asked for so far deliver its items, including calls that notifications
// already posted to the event loop are about to make. Afterwards the queue holds all it will hold.
inline bool settleIntake(ResizerQueue &queue)
{
    QCoreApplication::sendPostedEvents();
    return waitUntil([&] { return !queue.isTakingIn(); });
}

} // namespace quorel::test
