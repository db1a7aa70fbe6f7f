#pragma once

namespace quorel::platform {

// Plays the desktop sound theme's "complete" event once, without waiting; silent when there is
// no sound server or device.
void playCompletionSound();

} // namespace quorel::platform
