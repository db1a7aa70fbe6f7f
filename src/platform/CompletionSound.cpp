#include "platform/CompletionSound.h"

#include <canberra.h>

#include <mutex>

namespace quorel::platform {

void playCompletionSound()
{
    // One context for the whole run: opening the sound server is the slow part.
    static std::mutex lock;
    static ca_context *context = nullptr;
    static bool unavailable = false;
    std::lock_guard guard(lock);
    if (unavailable)
        return;
    if (!context && ca_context_create(&context) != CA_SUCCESS) {
        context = nullptr;
        unavailable = true;
        return;
    }
    ca_context_play(context, 0, CA_PROP_EVENT_ID, "complete", CA_PROP_EVENT_DESCRIPTION, "Batch finished", nullptr);
}

} // namespace quorel::platform
