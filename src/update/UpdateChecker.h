#pragma once

#include <QList>
#include <QString>
#include <QUrl>

#include <optional>

namespace quorel {

// A release found on the maker's pages: its version as written there and where its package is.
struct UpdateInfo {
    QString version;
    QUrl downloadURL;

    friend bool operator==(const UpdateInfo &, const UpdateInfo &) = default;
};

// Release discovery from the text of one downloads page: pure functions, any thread, no network.
namespace UpdateChecker {

// The maker's primary site as built in; ends in "/".
QUrl primarySiteURL();
// The primary site's "downloads/" folder, against which relative package links resolve.
QUrl baseDownloadFolderURL();
// The last resort when no package URL can be built: the downloads folder itself.
QUrl defaultDownloadURL();

// The numbers of a dotted version. Pieces that do not start with an ASCII decimal number that
// fits 64 bits are dropped, so "2.0-beta" gives 2, 0 and "1.x.3" gives 1, 3.
QList<qint64> parseVersion(const QString &version);

// Whether `candidate` is strictly greater than `reference`, missing trailing numbers being 0.
bool isVersion(const QString &candidate, const QString &reference);

// The newest release on the page that is newer than `currentVersion`, with its package URL
// resolved against `baseURL` (the folder of the fetched page, ending in "/").
std::optional<UpdateInfo> extractNewerVersion(const QString &pageText, const QString &currentVersion,
                                              const QUrl &baseURL = baseDownloadFolderURL());

// The absolute URL of a package link found on a page: absolute http(s) links as they are, anything
// else percent-encoded for a path and resolved against `baseURL` (RFC 3986).
std::optional<QUrl> buildDownloadURL(const QString &linkText, const QUrl &baseURL);

// An ICU pattern rewritten for QRegularExpression so that it matches as ICU would: "\s" (and "\S"
// outside brackets) becomes ICU's white space spelled out, since PCRE2 reads "\s" differently.
QString translateIcuPattern(const QString &icuPattern);

// ICU's white space (the Unicode White_Space property), which trimming and "\s" both use.
bool isWhiteSpace(char32_t codePoint);

} // namespace UpdateChecker

} // namespace quorel
