#pragma once

namespace quorel {

// Whether this build can update itself: the maker gave it both a site to look on and the key that
// packages must be signed with. A self-built copy has neither, and then offers no update check.
bool updateChannelConfigured();

} // namespace quorel
