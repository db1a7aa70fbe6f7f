/*
 * Turns the two site addresses compiled in as macros into QUrl values and derives the support page
 * from the primary one.
 */
#include "app/SiteLinks.h"

namespace quorel {

namespace SiteLinks {

QUrl primarySiteURL()
{
    return QUrl(QStringLiteral(QUOREL_PRIMARY_SITE_URL));
}

QUrl mirrorSiteURL()
{
    return QUrl(QStringLiteral(QUOREL_MIRROR_SITE_URL));
}

QUrl supportPageURL()
{
    QUrl url = primarySiteURL();
    if (url.isValid())
        url.setFragment(QStringLiteral("support"));
    return url;
}

} // namespace SiteLinks

} // namespace quorel
