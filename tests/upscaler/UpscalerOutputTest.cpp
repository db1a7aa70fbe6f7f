/*
 * Feeds made-up upscaler output to UpscalerOutputParser and checks the progress reports, the
 * collected error lines and the text meant for the user. Chunks may be cut anywhere, so the parser
 * gathers bytes into lines ending in a line feed or carriage return, and finish() handles a last
 * line that has no end. A line can give a report, an error line, both or neither.
 */
#include "upscaler/UpscalerOutput.h"

#include "support/QtPrinters.h"

#include <gtest/gtest.h>

#include <vector>

using namespace quorel;

namespace {

struct Report {
    double fraction;
    QString stage;
};

TEST(UpscalerOutputParser, ProgressReports)
{
    struct Case {
        const char *name;
        std::vector<QByteArray> chunks;
        std::vector<Report> expected;
        // The fraction is base + percent / 100 * span: 37.5% with 0.5 and 0.5 gives 0.5 + 0.375 *
        // 0.5 = 0.6875. The stage text keeps the percentage of the pass itself.
        double base = 0.0;
        double span = 1.0;
        QString prefix = QStringLiteral("Upscaling");
    };
    // The text cuts decimals off, so 42.50 shows as 42%, while the fraction keeps them as 0.425. A
    // fraction never falls: 30% after 50% reports 0.5 again, though its text says 30%. With base 0
    // the lowest fraction is 0.02, which is why both "1%" and the 0 of "[0/2]" give 0.02. A line
    // without a percent sign counts only if it ends with 100.00.
    const Case cases[] = {
            {"several percentages in one chunk",
             {"10.00%\n20.00%\n30.5"
              "0%\n"},
             {{0.10, "Upscaling: 10%"}, {0.20, "Upscaling: 20%"}, {0.305, "Upscaling: 30%"}}},
            {"carriage-return redraws", {"5%\r40%\r"}, {{0.05, "Upscaling: 5%"}, {0.40, "Upscaling: 40%"}}},
            {"CRLF is one line", {"60%\r\n"}, {{0.60, "Upscaling: 60%"}}},
            {"number split across chunks", {"4", "2.5", "0%\n"}, {{0.425, "Upscaling: 42%"}}},
            {"never goes backwards",
             {"50%\n30%\n70%\n"},
             {{0.5, "Upscaling: 50%"}, {0.5, "Upscaling: 30%"}, {0.7, "Upscaling: 70%"}}},
            {"first pass starts at a sliver", {"1%\n"}, {{0.02, "Upscaling: 1%"}}},
            {"mapped into a later pass", {"37.5%\n"}, {{0.6875, "Pass 2/2: 37%"}}, 0.5, 0.5, "Pass 2/2"},
            {"later pass has no sliver", {"0%\n"}, {{0.5, "Pass 2/2: 0%"}}, 0.5, 0.5, "Pass 2/2"},
            {"above 100 is clamped, text kept", {"250%\n"}, {{1.0, "Upscaling: 250%"}}},
            {"clamped to its span", {"100%\n"}, {{0.5, "Pass 1/2: 100%"}}, 0.0, 0.5, "Pass 1/2"},
            {"bare 100.00", {"100.00\n"}, {{1.0, "Upscaling: 100%"}}},
            {"first number of the line wins", {"[0/2] 45.00%\n"}, {{0.02, "Upscaling: 0%"}}},
            {"comma decimal gives the whole part", {"45,50%\n"}, {{0.45, "Upscaling: 45%"}}},
            {"four digits give the first three", {"1234%\n"}, {{1.0, "Upscaling: 123%"}}},
            {"surrounding blanks trimmed", {"   \t80%  \n"}, {{0.8, "Upscaling: 80%"}}},
            {"percent without a number", {"%\n"}, {}},
            {"line without percent", {"Scaled image from 16x16 to 64x64\n"}, {}},
            {"ends with 100.00 only at the very end", {"100.00 done\n"}, {}},
            {"invalid UTF-8 line dropped", {"\xff 50%\n60%\n"}, {{0.6, "Upscaling: 60%"}}},
            {"multi-byte character split across chunks", {"\xc3", "\xa9t\xc3\xa9 70%\n"}, {{0.7, "Upscaling: 70%"}}},
            {"partial line handled at the end", {"77%"}, {{0.77, "Upscaling: 77%"}}},
            {"no prefix", {"50%\n"}, {{0.5, "50%"}}, 0.0, 1.0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Report> reports;
        UpscalerOutputParser parser(c.base, c.span, c.prefix, [&](double fraction, const QString &stage) {
            reports.push_back({fraction, stage});
        });
        for (const QByteArray &chunk : c.chunks)
            parser.feed(chunk);
        // Without this call the "77%" row would give no report, as its line never ends.
        parser.finish();
        // Has to stop the test on a mismatch, because the loop indexes both lists by the same
        // number.
        ASSERT_EQ(reports.size(), c.expected.size());
        for (size_t i = 0; i < reports.size(); ++i) {
            EXPECT_NEAR(reports[i].fraction, c.expected[i].fraction, 1e-9) << "report " << i;
            EXPECT_EQ(reports[i].stage, c.expected[i].stage) << "report " << i;
        }
    }
}

TEST(UpscalerOutputParser, ErrorLines)
{
    struct Case {
        const char *name;
        QByteArray output;
        QStringList expected;
    };
    // Three marks make an error line: "Error:" in exactly this case, the alarm emoji, or "failed"
    // in any case. The emoji of the ordinary row differs from the alarm only in its last byte, so
    // the whole character has to match.
    const Case cases[] = {
            {"Error: prefix", "Error: out of memory\n", {"Error: out of memory"}},
            {"Error: is case-sensitive", "error: lower case\n", {}},
            {"alarm emoji", "\xf0\x9f\x9a\xa8 Something broke\n", {"\xf0\x9f\x9a\xa8 Something broke"}},
            {"failed in any case",
             "fopen models/x.param FAILED\nvkCreate failed\n",
             {"fopen models/x.param FAILED", "vkCreate failed"}},
            {"ordinary lines",
             "\xf0\x9f\x9a\x80 Starting Upscayl\nUpscayled Successfully!\n[0 llvmpipe] queueC=0[1]\n",
             {}},
            {"an error line with a percentage is both", "Error: 50% done\n", {"Error: 50% done"}},
            {"invalid UTF-8 error line dropped", "Error: \xff\xfe\n", {}},
            {"last partial line counts", "Error: no newline", {"Error: no newline"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The callback is empty, yet one row contains 50%, so the parser has to cope with progress
        // that nobody listens to.
        UpscalerOutputParser parser(0.0, 1.0, "Upscaling", {});
        parser.feed(c.output);
        parser.finish();
        EXPECT_EQ(parser.errorLines(), c.expected);
    }
}

TEST(UpscalerOutputParser, UserFacingErrorTextDropsEveryAlarm)
{
    // The blank after each alarm goes with it: the result has no leading space and just one before
    // "disk full".
    EXPECT_EQ(userFacingErrorText("\xf0\x9f\x9a\xa8 Error: \xf0\x9f\x9a\xa8 disk full"), "Error: disk full");
    EXPECT_EQ(userFacingErrorText("Error: plain"), "Error: plain");
}

TEST(UpscalerOutputParser, UnendedLineIsBounded)
{
    int lines = 0;
    UpscalerOutputParser parser(0.0, 1.0, "Upscaling", [&](double, const QString &) { ++lines; });
    // Exactly at the bound the line must still be held back. The next two bytes push it over, and
    // the whole is handled as one line in which 5 is the first number.
    const QByteArray noise(UpscalerOutputParser::kMaxLineBytes, 'x');
    parser.feed(noise);
    parser.feed("5%");
    EXPECT_EQ(lines, 1); // handled once it grew past the bound
    // Had the handled bytes stayed in the buffer, finish() would find the 5% again and the count
    // would be 2.
    parser.feed("x");
    parser.finish();
    EXPECT_EQ(lines, 1); // the rest was plain text
}

} // namespace
