/*
 * Checks the build's site URL and public key text; updates need both to be nonempty.
 */
#include "update/UpdateChannel.h"

#include "update/UpdateChecker.h"

namespace quorel {

bool updateChannelConfigured()
{
    const QUrl site = UpdateChecker::primarySiteURL();
    return site.isValid() && !site.isEmpty() && !QByteArrayLiteral(QUOREL_UPDATE_PUBLIC_KEY).isEmpty();
}

} // namespace quorel
