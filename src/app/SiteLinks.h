#pragma once

#include <QUrl>

namespace quorel {

// The maker's web addresses, fixed when the application is built.
namespace SiteLinks {

// The maker's web site; ends in "/". Its "downloads/" folder holds the release packages.
QUrl primarySiteURL();
// A second site with the same "downloads/" layout.
QUrl mirrorSiteURL();
// The support page: the primary site with the fragment "support".
QUrl supportPageURL();

} // namespace SiteLinks

} // namespace quorel
