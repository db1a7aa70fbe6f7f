/*
 * Pins down the option enums, the model catalogue and the ResizerOptions object that holds a job's
 * settings. The enum tests go through allCases() and convert to text and back, so a new case is
 * covered as soon as it is listed. The ResizerOptions tests set values, read the derived ones, and
 * listen to two signals: optionChanged, which carries the key, and changed, which stands for any
 * change. Titles, ids and defaults are compared literally, so rewording one of them means changing
 * its test too.
 */
#include "models/ResizerOptions.h"

#include <QSignalSpy>
#include "support/QtPrinters.h"

#include <gtest/gtest.h>

using namespace quorel;

TEST(OptionEnums, TitlesRoundTripAndOnlyExactStringsParse)
{
    // Each title must lead back to its own case, which also means that no two cases of one enum
    // may share a title.
    for (ProcessingMode mode : allCases<ProcessingMode>())
        EXPECT_EQ(enumFromTitle<ProcessingMode>(title(mode)), mode);
    for (OutputFormat format : allCases<OutputFormat>())
        EXPECT_EQ(enumFromTitle<OutputFormat>(title(format)), format);

    // Parsing respects case: the lower-case spelling gives no value.
    EXPECT_FALSE(enumFromTitle<ProcessingMode>(QStringLiteral("ai super-resolution")));
    // The title uses the multiplication sign U+00D7. The same words with a plain letter x, two
    // lines down, do not parse. Note that the case is called fitDimensions while its title says
    // "Exact".
    EXPECT_EQ(enumFromTitle<ResizeDimensionMode>(QStringLiteral("Exact Width \u00D7 Height")),
              ResizeDimensionMode::fitDimensions);
    EXPECT_FALSE(enumFromTitle<ResizeDimensionMode>(QStringLiteral("Exact Width x Height")));
}

// The filter table: one row per choice, names that parse back exactly, and the kernel each runs.
TEST(OptionEnums, FilterTable)
{
    QStringList names;
    for (ResizeFilter filter : allCases<ResizeFilter>()) {
        const ResizeFilterRow &row = filterRow(filter);
        // filterRow() must return the row made for that very filter, so a table that is reordered
        // without the enum fails here.
        EXPECT_EQ(row.filter, filter);
        EXPECT_EQ(filterNamed(QString::fromUtf8(row.name)), filter);
        names << QString::fromUtf8(row.name);
    }
    // Fixes both the names and their order. The automatic filter is called "default" here, so
    // "auto" is refused below, and so is "Mitchell" for its capital.
    EXPECT_EQ(names, QStringList({"default", "mitchell", "catmullrom", "cubicbspline", "triangle", "box",
                                  "pointsample"}));
    EXPECT_FALSE(filterNamed(QStringLiteral("auto")));
    EXPECT_FALSE(filterNamed(QStringLiteral("Mitchell")));
    EXPECT_EQ(QString::fromUtf8(filterRow(ResizeFilter::box).displayName), "Box (Trapezoid)");
    // Two choices run a kernel of another name: automatic uses lanczos3 and pointsample uses
    // nearest.
    EXPECT_EQ(filterRow(ResizeFilter::automatic).kernel, quorel::resample::Filter::lanczos3);
    EXPECT_EQ(filterRow(ResizeFilter::pointsample).kernel, quorel::resample::Filter::nearest);
}

TEST(OptionEnums, PickerOrderAndTitles)
{
    QStringList titles;
    // Short title and icon are joined with a bar, so a single list comparison covers order,
    // wording and icons together.
    for (ProcessingMode mode : allCases<ProcessingMode>())
        titles << shortTitle(mode) + '|' + iconName(mode);
    EXPECT_EQ(titles, QStringList({"AI Upscale|sparkles", "Resize|aspectratio", "AI + Fit|wand.and.stars"}));
    // This format has two texts: the short one for tight places, and the full title, which is the
    // one enumFromTitle() reads back.
    EXPECT_EQ(shortTitle(OutputFormat::sameAsInput), "Auto");
    EXPECT_EQ(title(OutputFormat::sameAsInput), "Auto (Original)");
}

TEST(OptionEnums, ResolvedExtension)
{
    struct Case {
        OutputFormat format;
        const char *source;
        ProcessingMode mode;
        const char *expected;
    };
    // A chosen format normally decides the extension, and sameAsInput takes the source's in lower
    // case, keeping its spelling: "JPEG" gives "jpeg", not "jpg". The exception is webp in
    // precisionResize, which turns into png whether it was chosen or came from the source: "WEBP"
    // with sameAsInput gives "png" there but "webp" in aiUpscale.
    const Case cases[] = {
        {OutputFormat::webp, "png", ProcessingMode::hybrid, "webp"},
        {OutputFormat::webp, "png", ProcessingMode::precisionResize, "png"},
        {OutputFormat::sameAsInput, "WEBP", ProcessingMode::precisionResize, "png"},
        {OutputFormat::sameAsInput, "WEBP", ProcessingMode::aiUpscale, "webp"},
        {OutputFormat::sameAsInput, "HEIC", ProcessingMode::aiUpscale, "heic"},
        {OutputFormat::sameAsInput, "JPEG", ProcessingMode::precisionResize, "jpeg"},
        {OutputFormat::sameAsInput, "tif", ProcessingMode::hybrid, "tif"},
        {OutputFormat::sameAsInput, "", ProcessingMode::aiUpscale, "png"},
        {OutputFormat::sameAsInput, "", ProcessingMode::precisionResize, "png"},
        {OutputFormat::jpg, "png", ProcessingMode::aiUpscale, "jpg"},
        {OutputFormat::jpg, "webp", ProcessingMode::precisionResize, "jpg"},
        {OutputFormat::png, "jpg", ProcessingMode::hybrid, "png"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.source) + " as " + title(c.format).toStdString() + " in " +
                     title(c.mode).toStdString());
        EXPECT_EQ(resolvedExtension(c.format, QString::fromLatin1(c.source), c.mode), QString::fromLatin1(c.expected));
    }
}

TEST(UpscaleModelCatalog, OrderIdentityAndEquality)
{
    const QList<UpscaleModel> &models = UpscaleModel::allModels();
    // The order is part of the contract: the standard model leads the list and the three anime
    // video models follow one another by scale at its end.
    ASSERT_EQ(models.size(), 10);
    EXPECT_EQ(models.first(), UpscaleModel::standard);
    EXPECT_EQ(models.last(), UpscaleModel::animeVideoX4);
    EXPECT_EQ(UpscaleModel::standard.id, "upscayl-standard-4x");
    EXPECT_EQ(UpscaleModel::upscaylLite.id, "upscayl-lite-4x");

    // A set drops repeats, so ten entries out of ten models prove the ids unique. Lookup by id
    // depends on that.
    QSet<QString> ids;
    for (const UpscaleModel &model : models)
        ids.insert(model.id);
    EXPECT_EQ(ids.size(), 10);

    const UpscaleModel anime[] = {UpscaleModel::animeVideoX2, UpscaleModel::animeVideoX3, UpscaleModel::animeVideoX4};
    for (const UpscaleModel &model : anime)
        EXPECT_EQ(model.iconName, "film.stack");
    EXPECT_EQ(UpscaleModel::animeVideoX2.baseScale, 2);
    EXPECT_EQ(UpscaleModel::animeVideoX3.baseScale, 3);
    EXPECT_EQ(UpscaleModel::animeVideoX4.name, "Anime Video V3 (4x)");

    UpscaleModel copy = UpscaleModel::remacri;
    EXPECT_EQ(copy, UpscaleModel::remacri);
    // Equal models must have equal hashes, or a hashed container could hold the same model twice.
    EXPECT_EQ(qHash(copy), qHash(UpscaleModel::remacri));
    // Each edit changes a single field, so an equality operator that forgets one of the five is
    // caught by its own case. Setting baseScale to 2 works as an edit because remacri has a
    // different scale.
    const std::function<void(UpscaleModel &)> edits[] = {
        [](UpscaleModel &m) { m.id += 'x'; },          [](UpscaleModel &m) { m.name += 'x'; },
        [](UpscaleModel &m) { m.shortDescription += 'x'; }, [](UpscaleModel &m) { m.baseScale = 2; },
        [](UpscaleModel &m) { m.iconName += 'x'; },
    };
    for (const auto &edit : edits) {
        // Starts from a fresh copy every time, so the edits do not add up and hide one another.
        UpscaleModel changed = UpscaleModel::remacri;
        edit(changed);
        EXPECT_NE(changed, UpscaleModel::remacri);
    }
}

TEST(ResizerOptions, DefaultsAndDerivedValues)
{
    // A new options object stands for the first start of the program, so a changed default must be
    // changed here as well.
    ResizerOptions options;
    const JobSettings &v = options.values();
    EXPECT_EQ(v.mode, ProcessingMode::aiUpscale);
    EXPECT_EQ(v.selectedModelId, "upscayl-standard-4x");
    EXPECT_EQ(v.scaleFactor, 4);
    EXPECT_FALSE(v.doubleUpscale);
    EXPECT_FALSE(v.enableTTA);
    EXPECT_EQ(v.resizeDimensionMode, ResizeDimensionMode::fitDimensions);
    EXPECT_EQ(v.targetWidth, 1920);
    EXPECT_EQ(v.targetHeight, 1080);
    EXPECT_EQ(v.percentageScale, 200);
    EXPECT_EQ(v.resampleFilter, ResizeFilter::automatic);
    EXPECT_TRUE(v.maintainAspectRatio);
    EXPECT_EQ(v.outputFormat, OutputFormat::png);
    EXPECT_EQ(v.compressionQuality, 0.0);
    EXPECT_EQ(v.outputDestination, OutputDestination::sameFolder);
    EXPECT_EQ(v.customFolderPath, "");
    EXPECT_FALSE(v.overwriteExisting);
    EXPECT_EQ(v.fileSuffix, "_enhanced");
    EXPECT_EQ(v.gpuId, "auto");
    EXPECT_EQ(v.threadConfig, "1:2:2");
    // The window's own state is no part of a job's settings.
    EXPECT_EQ(options.detectedGPU(), "Detecting GPU...");
    EXPECT_TRUE(options.showSidebar());
    EXPECT_EQ(options.sidebarWidth(), 380.0);

    EXPECT_EQ(options.selectedModel(), UpscaleModel::standard);
    // The badge shows what two passes give, the factor times itself: 4 gives 16x and 3, set next,
    // gives 9x.
    EXPECT_EQ(options.doubleScaleBadge(), "16x");
    options.setScaleFactor(3);
    EXPECT_EQ(options.doubleScaleBadge(), "9x");
}

TEST(ResizerOptions, SelectedModelMatchesIdExactly)
{
    // An id that matches no model, here one in capitals, resolves to the standard model, so
    // callers get a usable model even from an unknown stored id.
    const std::pair<QString, UpscaleModel> cases[] = {
        {"realesr-animevideov3-x2", UpscaleModel::animeVideoX2},
        {"UPSCAYL-STANDARD-4X", UpscaleModel::standard},
        {"upscayl-lite-4x", UpscaleModel::upscaylLite},
        {"", UpscaleModel::standard},
    };
    ResizerOptions options;
    for (const auto &[id, expected] : cases) {
        SCOPED_TRACE(id.toStdString());
        options.setSelectedModelId(id);
        EXPECT_EQ(options.selectedModel(), expected);
    }
}

TEST(ResizerOptions, SanitizeClampsAndNotifiesForEveryField)
{
    struct Case {
        qint64 width, height, percent;
        qint64 expectedWidth, expectedHeight, expectedPercent;
    };
    // Sides are held to 1..32768 and the percentage to 10..1000, ends included. So 0 and -5 become
    // 1, 40000 becomes 32768, 5 percent becomes 10 and 5000 becomes 1000, while 32768 and 10 stay
    // as they are.
    const Case cases[] = {
        {0, -5, 5, 1, 1, 10},
        {40000, 32768, 5000, 32768, 32768, 1000},
        {1920, 1080, 200, 1920, 1080, 200},
        {1, 32769, 10, 1, 32768, 10},
    };
    for (const Case &c : cases) {
        ResizerOptions options;
        options.setTargetWidth(c.width);
        options.setTargetHeight(c.height);
        options.setPercentageScale(c.percent);
        // The listeners are attached after the three setters, which notify as well; otherwise
        // their keys would be mixed with those sent by sanitizeNumericInputs().
        QList<OptionKey> keys;
        QObject::connect(&options, &ResizerOptions::optionChanged, [&](OptionKey key) { keys << key; });
        QSignalSpy anySpy(&options, &ResizerOptions::changed);
        options.sanitizeNumericInputs();
        EXPECT_EQ(options.targetWidth(), c.expectedWidth);
        EXPECT_EQ(options.targetHeight(), c.expectedHeight);
        // Width, height and percentage are reported in this fixed order, and the comparison would
        // notice a swap.
        EXPECT_EQ(options.percentageScale(), c.expectedPercent);
        // Unchanged values are written back too, so observers always hear three changes.
        EXPECT_EQ(keys, QList<OptionKey>({OptionKey::targetWidth, OptionKey::targetHeight, OptionKey::percentageScale}));
        EXPECT_EQ(anySpy.count(), 3);
    }
}

TEST(ResizerOptions, SettersNotifyEvenWithoutChange)
{
    ResizerOptions options;
    QList<OptionKey> keys;
    QObject::connect(&options, &ResizerOptions::optionChanged, [&](OptionKey key) { keys << key; });
    QSignalSpy anySpy(&options, &ResizerOptions::changed);
    // Writes back the value already there. Observers hear of it all the same, so a listener that
    // sets an option again in reply could loop without end.
    options.setMode(options.mode());
    // set() with a key from JobOptions must notify in the same way as the named setter above.
    options.set(JobOptions::fileSuffix, options.fileSuffix());
    EXPECT_EQ(keys, QList<OptionKey>({OptionKey::mode, OptionKey::fileSuffix}));
    EXPECT_EQ(anySpy.count(), 2);
}

TEST(ResizerOptions, ExtensionsAndPanelTypes)
{
    // Lower case and without a dot. Both spellings of a format are listed, such as jpg and jpeg,
    // or tif and tiff.
    const QSet<QString> expected{"png", "jpg", "jpeg", "webp", "tif", "tiff", "heic", "heif", "bmp", "gif"};
    EXPECT_EQ(ResizerOptions::supportedExtensions(), expected);

    const QStringList types = ResizerOptions::supportedContentTypes();
    ASSERT_GE(types.size(), 8);
    EXPECT_EQ(types.mid(0, 8), QStringList({"image/png", "image/jpeg", "image/tiff", "image/bmp", "image/gif",
                                            "image/heic", "image/heif", "image/*"}));
    // image/webp may be missing; when the list is longer than eight, it has to come at the end.
    if (types.size() > 8) {
        EXPECT_EQ(types.last(), "image/webp");
    }
}
