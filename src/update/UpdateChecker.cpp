/*
 * Finds the newest release named in a page's text and works out its package URL.
 * extractNewerVersion runs the file patterns first and falls back to bare version patterns when no
 * newer package is named. Patterns are written for ICU and pass through translateIcuPattern before
 * each search. Candidates are compared by isVersion on the numbers from parseVersion, and links
 * become URLs through buildDownloadURL. Nothing here is fetched, and the only kept state is
 * constant tables and a cached folder URL.
 */
#include "update/UpdateChecker.h"

#include <QRegularExpression>

#include <array>
#include <limits>

namespace quorel {

namespace UpdateChecker {

namespace {

// File patterns: group 1 is the package name or link, group 2 its version.
const std::array<QString, 2> kFilePatterns = {
        QStringLiteral(
                R"re((?i)(?:^|[\s\-\*>`'\"\[\(])((?:Quorel[ _%20-]*Resizer|quorelresizer)[ _%20-]*v?([0-9]+(?:\.[0-9]+)+)\.(?:dmg|zip)))re"),
        QStringLiteral(
                R"re(href\s*=\s*["']([^"']*(?:Quorel[ _%20-]*Resizer|quorelresizer)[^"']*?-([0-9]+(?:\.[0-9]+)+)\.(?:dmg|zip))["'])re"),
};

// Version patterns: group 1 is the version.
const std::array<QString, 4> kVersionPatterns = {
        QStringLiteral(R"re((?:Quorel[ _%20-]*Resizer|quorelresizer)[ _%20-]*v?([0-9]+(?:\.[0-9]+)+))re"),
        QStringLiteral(R"re("quorelresizer"\s*:\s*"([0-9]+(?:\.[0-9]+)+)")re"),
        QStringLiteral(R"re("version"\s*:\s*"([0-9]+(?:\.[0-9]+)+)")re"),
        QStringLiteral(R"re(downloads/[^"'\s<>]*?(?:quorel)?[^"'\s<>]*?([0-9]+\.[0-9]+(?:\.[0-9]+)*))re"),
};

// PCRE2's "\s" (even with Unicode properties) also takes U+180E, and without them only ASCII;
// ICU takes exactly the White_Space property. Spelled out, both engines agree.
const QString kWhiteSpaceClassBody = QStringLiteral(
        R"(\t\n\x{0B}\f\r\x{20}\x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})");

// Uses isWhiteSpace rather than QString::trimmed, so trimming and the translated "\s" agree on the
// characters. Text that is all white space gives an empty string.
QString trimmedWhiteSpace(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    // Every White_Space character lies in the BMP, so UTF-16 units are enough here.
    while (begin < end && isWhiteSpace(text.at(begin).unicode()))
        ++begin;
    while (end > begin && isWhiteSpace(text.at(end - 1).unicode()))
        --end;
    return text.mid(begin, end - begin);
}

bool isPathAllowed(unsigned char byte)
{
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9'))
        return true;
    // "?" and "#" are absent, so they become %3F and %23 and stay part of the path instead of
    // starting a query or fragment. "/" and "." are kept, which lets relative links with folders
    // resolve.
    static constexpr std::string_view kAllowed = "@!$&'()*+,-./:;=_~";
    return kAllowed.find(static_cast<char>(byte)) != std::string_view::npos;
}

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Percent-encodes for a URL path, keeping escapes that are already there ("%20").
QString percentEncodedPath(const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    QByteArray out;
    // Worst case: every byte turns into three characters.
    out.reserve(utf8.size() * 3);
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        const auto byte = static_cast<unsigned char>(utf8.at(i));
        // Only a "%" with two hex digits after it counts as an escape; its digits are then copied
        // as ordinary characters. "a b%20c%" becomes "a%20b%20c%25": the space and the lone "%"
        // are encoded, the existing escape is not encoded twice.
        if (byte == '%' && i + 2 < utf8.size() && isHexDigit(utf8.at(i + 1)) && isHexDigit(utf8.at(i + 2))) {
            out.append('%');
        } else if (byte != '%' && isPathAllowed(byte)) {
            out.append(static_cast<char>(byte));
        } else {
            out.append('%');
            out.append(kHex[byte >> 4]);
            out.append(kHex[byte & 0xF]);
        }
    }
    return QString::fromLatin1(out);
}

// The base folder as a URL that surely ends in "/".
std::optional<QUrl> folderURL(const QUrl &baseURL)
{
    QString text = baseURL.toString(QUrl::FullyEncoded);
    // Resolving replaces whatever follows the last "/". Against "/downloads" the link "a.zip"
    // would give "/a.zip"; against "/downloads/" it gives "/downloads/a.zip".
    if (!text.endsWith(u'/'))
        text.append(u'/');
    const QUrl folder(text, QUrl::StrictMode);
    if (!folder.isValid() || folder.isRelative())
        return std::nullopt;
    return folder;
}

// Empty when the base is not an absolute URL or the reference does not parse strictly. `reference`
// must already be percent-encoded, since strict mode does not repair stray characters.
std::optional<QUrl> resolved(const QString &reference, const QUrl &baseURL)
{
    const std::optional<QUrl> folder = folderURL(baseURL);
    if (!folder)
        return std::nullopt;
    const QUrl relative(reference, QUrl::StrictMode);
    if (!relative.isValid())
        return std::nullopt;
    const QUrl result = folder->resolved(relative);
    if (!result.isValid())
        return std::nullopt;
    return result;
}

// Case is ignored for every pattern, whether or not it carries its own "(?i)".
QRegularExpression compiled(const QString &icuPattern)
{
    return QRegularExpression(translateIcuPattern(icuPattern), QRegularExpression::CaseInsensitiveOption);
}

// Hands `onMatch` every match of every pattern, pattern by pattern and in page order, skipping
// matches where group `lastGroup` did not take part.
template <std::size_t N, typename OnMatch>
void forEachMatch(const std::array<QString, N> &patterns, const QString &pageText, int lastGroup, OnMatch onMatch)
{
    for (const QString &pattern : patterns) {
        const QRegularExpression re = compiled(pattern);
        // A pattern that does not compile is passed over, and the others still run.
        if (!re.isValid())
            continue;
        auto matches = re.globalMatch(pageText);
        while (matches.hasNext()) {
            const QRegularExpressionMatch match = matches.next();
            // lastCapturedIndex is the highest group that took part, so `onMatch` can read groups
            // up to `lastGroup`.
            if (match.lastCapturedIndex() >= lastGroup)
                onMatch(match);
        }
    }
}

} // namespace

QUrl primarySiteURL()
{
    return QUrl(QStringLiteral(QUOREL_PRIMARY_SITE_URL));
}

QUrl baseDownloadFolderURL()
{
    // Resolved on the first call and kept; the site must end in "/" or its last path piece would
    // be replaced by "downloads/".
    static const QUrl url = primarySiteURL().resolved(QUrl(QStringLiteral("downloads/")));
    return url;
}

QUrl defaultDownloadURL()
{
    return baseDownloadFolderURL();
}

// The same set as kWhiteSpaceClassBody, as a test on one code point. Change both together, or
// trimming and matching will disagree.
bool isWhiteSpace(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
           || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// One pass that tracks whether it is inside brackets. There "\s" adds just the members, as in
// "[\s\-]"; outside it needs brackets of its own. Other escapes are copied as they are.
QString translateIcuPattern(const QString &icuPattern)
{
    QString out;
    out.reserve(icuPattern.size() + 64);
    bool inClass = false;
    for (qsizetype i = 0; i < icuPattern.size(); ++i) {
        const QChar c = icuPattern.at(i);
        // A backslash and the character after it are handled as a pair, so an escaped "\[" or "\]"
        // does not open or close a class. A lone backslash at the end falls through and is copied.
        if (c == u'\\' && i + 1 < icuPattern.size()) {
            const QChar next = icuPattern.at(i + 1);
            if (next == u's')
                out += inClass ? kWhiteSpaceClassBody : u'[' + kWhiteSpaceClassBody + u']';
            else if (next == u'S' && !inClass)
                out += QStringLiteral("[^") + kWhiteSpaceClassBody + u']';
            else
                out += c + QString(next);
            ++i;
            continue;
        }
        if (c == u'[' && !inClass) {
            inClass = true;
            out += c;
            // A "]" or "^]" right after the opening bracket is a literal member.
            if (i + 1 < icuPattern.size() && icuPattern.at(i + 1) == u'^') {
                out += u'^';
                ++i;
            }
            continue;
        }
        if (c == u']' && inClass)
            inClass = false;
        out += c;
    }
    return out;
}

QList<qint64> parseVersion(const QString &version)
{
    QList<qint64> numbers;
    // Empty pieces vanish, so "1..2" reads as 1, 2.
    const QStringList pieces = version.split(u'.', Qt::SkipEmptyParts);
    for (const QString &piece : pieces) {
        // The leading run of Unicode numbers; it must be ASCII decimal to count.
        qint64 value = 0;
        bool any = false;
        bool ascii = true;
        bool overflow = false;
        for (qsizetype i = 0; i < piece.size();) {
            // Numbers outside the BMP take two UTF-16 units, and their category can only be looked
            // up from the joined code point.
            char32_t cp = piece.at(i).unicode();
            qsizetype width = 1;
            if (QChar::isHighSurrogate(cp) && i + 1 < piece.size() && piece.at(i + 1).isLowSurrogate()) {
                cp = QChar::surrogateToUcs4(piece.at(i), piece.at(i + 1));
                width = 2;
            }
            // The first character that is not a number ends the run: "0-beta" yields 0, while "v2"
            // has no run at all and is dropped.
            const QChar::Category category = QChar::category(cp);
            if (category != QChar::Number_DecimalDigit && category != QChar::Number_Letter
                && category != QChar::Number_Other)
                break;
            // Advance before the `continue` below, as the loop header has no increment.
            i += width;
            any = true;
            // A non-ASCII number spoils the whole piece, but the run is still read to its end.
            if (cp < u'0' || cp > u'9') {
                ascii = false;
                continue;
            }
            const int digit = int(cp - u'0');
            // Tests before multiplying, so the sum cannot overflow. With 922337203685477580 so
            // far, a digit 7 just fits and gives the qint64 maximum; for 8 the bound drops to
            // 922337203685477579 and the piece is dropped.
            if (value > (std::numeric_limits<qint64>::max() - digit) / 10)
                overflow = true;
            else
                value = value * 10 + digit;
        }
        if (any && ascii && !overflow)
            numbers.append(value);
    }
    return numbers;
}

// Compares numbers, not text: "1.10" is greater than "1.9" as 10 > 9. "1.2" against "1.2.0" pads
// to equal and gives false, so equal versions are not newer either way round.
bool isVersion(const QString &candidate, const QString &reference)
{
    const QList<qint64> a = parseVersion(candidate);
    const QList<qint64> b = parseVersion(reference);
    const qsizetype count = std::max(a.size(), b.size());
    for (qsizetype i = 0; i < count; ++i) {
        const qint64 x = i < a.size() ? a.at(i) : 0;
        const qint64 y = i < b.size() ? b.at(i) : 0;
        if (x != y)
            return x > y;
    }
    return false;
}

std::optional<QUrl> buildDownloadURL(const QString &linkText, const QUrl &baseURL)
{
    // Lowercased for the scheme test only; the link itself keeps its case, which matters in paths.
    const QString lower = linkText.toLower();
    if (lower.startsWith(QLatin1String("http://")) || lower.startsWith(QLatin1String("https://"))) {
        const QUrl url(linkText, QUrl::StrictMode);
        if (!url.isValid())
            return std::nullopt;
        return url;
    }
    // Page links may hold spaces or other raw characters that strict parsing would refuse, hence
    // the encoding first.
    return resolved(percentEncodedPath(linkText), baseURL);
}

std::optional<UpdateInfo> extractNewerVersion(const QString &pageText, const QString &currentVersion,
                                              const QUrl &baseURL)
{
    // Both are shared by all file patterns, so the best match wins across them. A version can be
    // set while its URL is empty, when its link could not be turned into one.
    std::optional<QString> bestVersion;
    std::optional<QUrl> bestURL;

    forEachMatch(kFilePatterns, pageText, 2, [&](const QRegularExpressionMatch &match) {
        const QString link = trimmedWhiteSpace(match.captured(1));
        const QString version = trimmedWhiteSpace(match.captured(2));
        if (!isVersion(version, currentVersion))
            return;
        const bool newerThanBest = !bestVersion || isVersion(version, *bestVersion);
        // Compares text, so "2.1" and "2.1.0" are neither newer than nor the same as each other,
        // and the one found first stays.
        const bool sameAsBest = bestVersion && *bestVersion == version;
        const bool isZip = link.toLower().endsWith(QLatin1String(".zip"));
        const bool bestIsZip = bestURL && bestURL->path().toLower().endsWith(QLatin1String(".zip"));
        // At equal version a zip replaces a non-zip, never the reverse. With 2.0 running and a
        // page listing 2.1 as dmg and then as zip, the dmg is taken first and the zip replaces it.
        if (!newerThanBest && !(sameAsBest && isZip && !bestIsZip))
            return;
        bestVersion = version;
        bestURL = buildDownloadURL(link, baseURL);
    });

    // A page that names no package may still name a version; its package URL is then built.
    if (!bestVersion) {
        forEachMatch(kVersionPatterns, pageText, 1, [&](const QRegularExpressionMatch &match) {
            const QString version = trimmedWhiteSpace(match.captured(1));
            // Strictly newer only, so among equal versions the first spelling on the page is kept.
            if (isVersion(version, currentVersion) && (!bestVersion || isVersion(version, *bestVersion)))
                bestVersion = version;
        });
    }

    if (!bestVersion)
        return std::nullopt;
    // The matched link comes first, then a zip name made from the version, such as
    // "QuorelResizer-2.1.zip", and last the downloads folder. A newer version is thus reported
    // even when no package URL can be built.
    QUrl url;
    if (bestURL)
        url = *bestURL;
    else if (auto fallback =
                     resolved(QStringLiteral("QuorelResizer-") + *bestVersion + QStringLiteral(".zip"), baseURL))
        url = *fallback;
    else
        url = defaultDownloadURL();
    return UpdateInfo{*bestVersion, url};
}

} // namespace UpdateChecker

} // namespace quorel
