/*
 * Pins down how update pages are read: how a version text becomes a list of numbers, how two
 * versions compare, which release on a page is picked and which download address results. Most
 * tests are tables run through one loop, where an empty expected text means that no result may
 * come back. The last test checks the regular expressions themselves and then the same rules
 * through extractNewerVersion(). Everything works on literal strings and addresses, so no network
 * or file is touched and the tests do not depend on each other.
 */
#include "update/UpdateChecker.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace quorel;

using namespace UpdateChecker;

namespace {

// The closing slash makes this a folder, so a bare file name resolves to an address below
// /downloads/.
const QUrl kBase(QStringLiteral("https://site.test/downloads/"));

// Takes UTF-16 text so that a test can spell unusual characters as escapes; the text must end with
// a zero unit, as a u"" literal does.
QString u(const char16_t *text)
{
    return QString::fromUtf16(text);
}

} // namespace

TEST(UpdateCheckerTest, ParsesAndComparesVersions)
{
    // The text is cut at the dots and each piece keeps its leading digits, so "0-beta" counts as
    // 0. A piece without leading digits is dropped and not read as zero, which moves later numbers
    // forward: "1.x.3" gives 1, 3.
    EXPECT_EQ(parseVersion(QStringLiteral("2.0-beta")), (QList<qint64>{2, 0}));
    EXPECT_EQ(parseVersion(QStringLiteral("1.x.3")), (QList<qint64>{1, 3}));
    EXPECT_EQ(parseVersion(QStringLiteral("1..2")), (QList<qint64>{1, 2}));
    EXPECT_EQ(parseVersion(QStringLiteral("v2.3")), (QList<qint64>{3})); // a letter first drops the piece
    EXPECT_EQ(parseVersion(QString()), QList<qint64>{});
    // Too large for 64 bits, or numbers that are not ASCII decimal: dropped.
    EXPECT_EQ(parseVersion(QStringLiteral("9223372036854775807.9223372036854775808.1")),
              (QList<qint64>{9223372036854775807LL, 1}));
    // Arabic-Indic digits and a superscript two are digits in a wide Unicode sense, yet only the
    // ASCII 3 may survive.
    EXPECT_EQ(parseVersion(u(u"\u0661\u0662.3.\u00B2")), (QList<qint64>{3}));
    // This digit lies outside the 16-bit range and takes two UTF-16 units, so neither half may be
    // mistaken for a number.
    EXPECT_EQ(parseVersion(u(u"4.\U0001D7D9.5")), (QList<qint64>{4, 5}));

    struct Case {
        const char *candidate;
        const char *reference;
        bool newer;
    };
    // Missing numbers count as 0, so "1.2" and "1.2.0" are equal in both directions and neither is
    // newer. The comparison is by number and not by text: "1.10" beats "1.9" because 10 is more
    // than 9. The first number that differs decides, so "2" beats "1.99.99".
    const Case cases[] = {
            {"1.2", "1.2.0", false}, {"1.2.0", "1.2", false},    {"1.10", "1.9", true}, {"2", "1.99.99", true},
            {"", "", false},         {"0", "", false},           {"", "0", false},      {"1.3.0", "1.2.9", true},
            {"1.2.9", "1.3", false}, {"2.0-beta", "2.0", false}, {"1.0.1", "1", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(isVersion(QString::fromUtf8(c.candidate), QString::fromUtf8(c.reference)), c.newer)
                << c.candidate << " vs " << c.reference;
}

TEST(UpdateCheckerTest, FindsTheNewestReleaseOnAPage)
{
    struct Case {
        const char *name;
        const char *page;
        const char *current;
        const char *version; // empty: nothing found
        const char *url;
    };
    // Several rules meet in these rows. File names are tried first, and a match there ends the
    // search even if a higher version is mentioned in plain words. Among files the highest version
    // wins; for the same version text a zip replaces a dmg whatever their order. When just a
    // version is found, the address is made up as QuorelResizer-<version>.zip below the base:
    // "2.0" gives /downloads/QuorelResizer-2.0.zip.
    const Case cases[] = {
            {"same version, zip after dmg", "- QuorelResizer-1.3.0.dmg\n- QuorelResizer-1.3.0.zip\n", "1.2.9", "1.3.0",
             "https://site.test/downloads/QuorelResizer-1.3.0.zip"},
            {"same version, zip first", "- QuorelResizer-1.3.0.zip\n- QuorelResizer-1.3.0.dmg\n", "1.2.9", "1.3.0",
             "https://site.test/downloads/QuorelResizer-1.3.0.zip"},
            {"equal numbers, other text: the first stays", "- QuorelResizer-1.3.dmg\n- QuorelResizer-1.3.0.zip\n",
             "1.2", "1.3", "https://site.test/downloads/QuorelResizer-1.3.dmg"},
            {"highest wins", "* QuorelResizer-1.4.zip\n* QuorelResizer-1.10.zip\n* QuorelResizer-1.9.zip", "1.0",
             "1.10", "https://site.test/downloads/QuorelResizer-1.10.zip"},
            {"README name with spaces", "Get `Quorel Resizer 1.4.zip` now", "1.0", "1.4",
             "https://site.test/downloads/Quorel%20Resizer%201.4.zip"},
            {"link text already escaped", "(Quorel%20Resizer-1.4.zip)", "1.0", "1.4",
             "https://site.test/downloads/Quorel%20Resizer-1.4.zip"},
            {"visible link text is found before the attribute",
             R"(<a href="/files/QuorelResizer-2.1.zip">QuorelResizer-2.1.zip</a>)", "2.0", "2.1",
             "https://site.test/downloads/QuorelResizer-2.1.zip"},
            {"attribute alone, rooted path", R"(<a href = '/files/QuorelResizer-2.1.zip'>download</a>)", "2.0", "2.1",
             "https://site.test/files/QuorelResizer-2.1.zip"},
            {"attribute with an absolute link", R"(<a href="https://cdn.test/Rel/QuorelResizer-3.0.zip">get</a>)",
             "2.0", "3.0", "https://cdn.test/Rel/QuorelResizer-3.0.zip"},
            {"JSON-like fragment", R"({"quorelresizer": "2.0"})", "1.0", "2.0",
             "https://site.test/downloads/QuorelResizer-2.0.zip"},
            {"version key", R"({"version" :"1.5.2"})", "1.5.1", "1.5.2",
             "https://site.test/downloads/QuorelResizer-1.5.2.zip"},
            {"downloads path", R"(see downloads/quorel-build-4.2.1.tar)", "4.2", "4.2.1",
             "https://site.test/downloads/QuorelResizer-4.2.1.zip"},
            {"file phase wins over a higher bare mention", "QuorelResizer-1.3.zip\nQuorel Resizer 1.9 is coming", "1.2",
             "1.3", "https://site.test/downloads/QuorelResizer-1.3.zip"},
            {"nothing newer", "QuorelResizer-1.2.zip QuorelResizer-1.1.0.dmg Quorel Resizer 1.2", "1.2", "", ""},
            {"no dot in the version", "QuorelResizer-2.zip", "1.0", "", ""},
            {"letter case ignored", "QUORELRESIZER-1.3.DMG QUORELRESIZER-1.3.ZIP", "1.0", "1.3",
             "https://site.test/downloads/QUORELRESIZER-1.3.ZIP"},
            {"name glued to a word is no file", "xQuorelResizer-1.3.zip", "1.0", "1.3",
             "https://site.test/downloads/QuorelResizer-1.3.zip"},
            {"empty page", "", "1.0", "", ""},
    };
    for (const Case &c : cases) {
        const auto found = extractNewerVersion(QString::fromUtf8(c.page), QString::fromUtf8(c.current), kBase);
        // Rows without an expected version stop here, so the optional is not read when it is
        // empty.
        if (*c.version == '\0') {
            EXPECT_FALSE(found.has_value()) << c.name;
            continue;
        }
        ASSERT_TRUE(found.has_value()) << c.name;
        EXPECT_EQ(found->version, QString::fromUtf8(c.version)) << c.name;
        // The fully encoded form keeps %20 in the text; the default form would show a space and no
        // longer match the table.
        EXPECT_EQ(found->downloadURL.toString(QUrl::FullyEncoded), QString::fromUtf8(c.url)) << c.name;
    }
}

TEST(UpdateCheckerTest, BuildsPackageURLs)
{
    struct Case {
        const char *link;
        const char *base;
        const char *url; // empty: no URL
    };
    // An escape that is already valid stays single, so %20 does not become %2520, while a lone
    // percent sign is escaped itself: "100%-" turns into "100%25-". A base without a closing slash
    // is still treated as a folder. A complete link ignores the base, and its scheme and host come
    // out in lower case. A host with a space in it yields no address.
    const Case cases[] = {
            {"Quorel Resizer 1.4.zip", "https://site.test/downloads/",
             "https://site.test/downloads/Quorel%20Resizer%201.4.zip"},
            {"/files/QuorelResizer-1.4.zip", "https://site.test/downloads/",
             "https://site.test/files/QuorelResizer-1.4.zip"},
            {"Quorel%20Resizer-1.4.zip", "https://site.test/downloads/",
             "https://site.test/downloads/Quorel%20Resizer-1.4.zip"},
            {"100%-QuorelResizer-1.4.zip", "https://site.test/downloads",
             "https://site.test/downloads/100%25-QuorelResizer-1.4.zip"},
            {"r\xC3\xA9sum\xC3\xA9 QuorelResizer-1.4.zip", "https://site.test/d/",
             "https://site.test/d/r%C3%A9sum%C3%A9%20QuorelResizer-1.4.zip"},
            {"../QuorelResizer-1.4.zip", "https://site.test/a/b/", "https://site.test/a/QuorelResizer-1.4.zip"},
            {"HTTPS://Cdn.Test/QuorelResizer-1.4.zip", "https://site.test/", "https://cdn.test/QuorelResizer-1.4.zip"},
            {"https://bad host/QuorelResizer-1.4.zip", "https://site.test/", ""},
    };
    for (const Case &c : cases) {
        const auto url = buildDownloadURL(QString::fromUtf8(c.link), QUrl(QString::fromUtf8(c.base)));
        if (*c.url == '\0') {
            EXPECT_FALSE(url.has_value()) << c.link;
            continue;
        }
        ASSERT_TRUE(url.has_value()) << c.link;
        EXPECT_EQ(url->toString(QUrl::FullyEncoded), QString::fromUtf8(c.url)) << c.link;
    }
}

// QRegularExpression is PCRE2; the page patterns must still match as ICU's engine does.
TEST(UpdateCheckerTest, PatternsMatchWithIcuSemantics)
{
    // "\s" is ICU's White_Space: vertical tab, NEL, no-break and ideographic spaces count,
    // the Mongolian vowel separator (a space to PCRE2) does not.
    const QRegularExpression space(translateIcuPattern(QStringLiteral(R"(^a\sb$)")));
    // The anchors leave room for exactly one character between a and b, so each match answers for
    // that character alone.
    for (char16_t c : {u'\t', u'\v', u'\f', u'\u0085', u'\u00A0', u'\u2007', u'\u2028', u'\u3000'})
        EXPECT_TRUE(space.match(QStringLiteral("a") + QChar(c) + QStringLiteral("b")).hasMatch()) << int(c);
    for (char16_t c : {u'\u180E', u'\u200B', u'x'})
        EXPECT_FALSE(space.match(QStringLiteral("a") + QChar(c) + QStringLiteral("b")).hasMatch()) << int(c);
    // Within a negated class the translated "\s" has to act as members of that class. NEL must
    // therefore end the run, leaving "ab" out of "ab", NEL, "cd".
    const QRegularExpression notSpaceInClass(translateIcuPattern(QStringLiteral(R"([^"\s<>]+)")));
    EXPECT_EQ(notSpaceInClass.match(u(u"ab\u0085cd")).captured(0), QStringLiteral("ab"));

    // Through the real patterns: a name after NEL or VT is a bare file name (pattern 1), one
    // after U+180E is not, and then only the version phase sees it.
    for (char16_t sep : {u'\u0085', u'\v', u'\u3000'}) {
        const auto found =
                extractNewerVersion(QStringLiteral("x") + QChar(sep) + QStringLiteral("QuorelResizer-2.0.zip"),
                                    QStringLiteral("1.0"), kBase);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->downloadURL.path(), QStringLiteral("/downloads/QuorelResizer-2.0.zip")) << int(sep);
    }
    // The page offers a dmg on purpose: a match by file name would keep that ending, so a zip in
    // the result shows that the version phase made up the name.
    const auto glued = extractNewerVersion(u(u"x\u180EQuorelResizer-2.0.dmg"), QStringLiteral("1.0"), kBase);
    ASSERT_TRUE(glued);
    EXPECT_EQ(glued->downloadURL.path(), QStringLiteral("/downloads/QuorelResizer-2.0.zip")); // the fallback name

    // "^" without multi-line matches only at the very start of the text.
    const auto start = extractNewerVersion(QStringLiteral("QuorelResizer-2.0.dmg"), QStringLiteral("1.0"), kBase);
    ASSERT_TRUE(start);
    // The dmg ending is kept, which shows that the file pattern matched at the start of the text,
    // with no separator before the name.
    EXPECT_EQ(start->downloadURL.path(), QStringLiteral("/downloads/QuorelResizer-2.0.dmg"));
    // The b follows a line break, which is neither the start of the text nor a comma, so nothing
    // may match.
    const QRegularExpression anchored(translateIcuPattern(QStringLiteral("(?:^|,)b")));
    EXPECT_FALSE(anchored.match(QStringLiteral("a\nb")).hasMatch());

    // A link whose name holds more dashes: the version is the part right before the extension.
    const auto lazy =
            extractNewerVersion(QStringLiteral(R"(<a href="Quorel-Resizer-x-1.5.dmg">)"), QStringLiteral("1.0"), kBase);
    ASSERT_TRUE(lazy);
    EXPECT_EQ(lazy->version, QStringLiteral("1.5"));
    EXPECT_EQ(lazy->downloadURL.path(), QStringLiteral("/downloads/Quorel-Resizer-x-1.5.dmg"));

    // Case folding beyond ASCII: the long s folds to "s" in both engines.
    const auto longS = extractNewerVersion(u(u" quorelreſizer-2.0.zip"), QStringLiteral("1.0"), kBase);
    ASSERT_TRUE(longS);
    EXPECT_EQ(longS->version, QStringLiteral("2.0"));
}
