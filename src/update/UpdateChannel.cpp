/*
 * Offers updating only when the built-in site URL is valid, the key is not empty, and no regular
 * file named package-manager lies in the share folder beside the executable's folder.
 */
#include "update/UpdateChannel.h"

#include "update/UpdateChecker.h"

#include <QCoreApplication>
#include <QFileInfo>

namespace quorel {

bool updateChannelConfigured()
{
    const QUrl site = UpdateChecker::primarySiteURL();
    return site.isValid() && !site.isEmpty() && !QByteArrayLiteral(QUOREL_UPDATE_PUBLIC_KEY).isEmpty()
           && !installedByPackageManager(QCoreApplication::applicationDirPath());
}

bool installedByPackageManager(const QString &applicationDirPath)
{
    return QFileInfo(applicationDirPath + QStringLiteral("/../share/quorel-resizer/package-manager")).isFile();
}

} // namespace quorel
