#pragma once

class QString;

namespace quorel {

// Whether this build can update itself: the maker gave it both a site to look on and the key that
// packages must be signed with, and no package manager installed it. A self-built copy has neither,
// and then offers no update check.
bool updateChannelConfigured();

// Whether a package manager installed the copy whose executable lies in `applicationDirPath`: its
// package marks the copy, and only the package manager replaces it.
bool installedByPackageManager(const QString &applicationDirPath);

} // namespace quorel
