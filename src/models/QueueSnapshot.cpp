/*
 * Converts the queue and the job settings to compact JSON and back through a plain value in
 * between. One direction runs from the live objects through of() to toJson(); the other is
 * fromJson(), which gives back a snapshot and leaves the queue and options alone. The two JSON
 * functions share their key strings, the format marker and the version number, so a change to one
 * needs the matching change in the other. Reading refuses a document whose syntax, format or
 * version is wrong, but is lenient below that level: an odd setting falls back to its default and
 * an item without a source is skipped.
 */
#include "models/QueueSnapshot.h"

#include "models/ResizerOptions.h"
#include "models/ResizerQueue.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace quorel {

namespace {

constexpr auto kFormat = "quorel-resizer-queue";
// Compared for equality when reading, so raising it makes fromJson refuse everything saved under
// the earlier number.
constexpr int kVersion = 1;

using Kind = ItemProcessingStatus::Kind;

// Has no entry for processing, which is what sends that kind to the fallback in kindName. The
// names are stored in saved data and must match the strings statusNamed compares with.
constexpr std::pair<const char *, Kind> kKindNames[] = {
        {"idle", Kind::idle},           {"queued", Kind::queued}, {"completed", Kind::completed},
        {"failed", Kind::failed},       {"cancelled", Kind::cancelled},
};

QString kindName(Kind kind)
{
    for (const auto &[name, k] : kKindNames)
        if (k == kind)
            return QString::fromLatin1(name);
    return QStringLiteral("idle"); // processing: it was interrupted, so it waits again
}

// The message is used only for a failed status. An unknown or missing name, "processing" included,
// becomes idle.
ItemProcessingStatus statusNamed(const QString &name, const QString &message)
{
    if (name == QLatin1String("queued"))
        return ItemProcessingStatus::queued();
    if (name == QLatin1String("completed"))
        return ItemProcessingStatus::completed();
    if (name == QLatin1String("failed"))
        return ItemProcessingStatus::failed(message);
    if (name == QLatin1String("cancelled"))
        return ItemProcessingStatus::cancelled();
    return ItemProcessingStatus::idle();
}

// Chooses the JSON type at compile time: strings and booleans stay as they are, enums become their
// integer value, and other types are written as double. Renumbering an enum would therefore change
// the meaning of saved settings.
template <typename T> QJsonValue toJsonValue(const T &value)
{
    if constexpr (std::is_same_v<T, QString>)
        return value;
    else if constexpr (std::is_same_v<T, bool>)
        return value;
    else if constexpr (std::is_enum_v<T>)
        return int(value);
    else
        return double(value);
}

// Keeps the default when the saved value has the wrong type or an enum value this build lacks.
template <typename T> void readJsonValue(const QJsonValue &json, T &into)
{
    if constexpr (std::is_same_v<T, QString>) {
        if (json.isString())
            into = json.toString();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (json.isBool())
            into = json.toBool();
    } else if constexpr (std::is_enum_v<T>) {
        if (!json.isDouble())
            return;
        // Only a listed case is accepted, so no undeclared value is cast into the enum. A
        // fractional number such as 2.5 makes toInt return its default, -1, which leaves the
        // setting alone unless a case has that value.
        for (T value : allCases<T>())
            if (int(value) == json.toInt(-1))
                into = value;
    } else {
        if (json.isDouble())
            into = T(json.toDouble());
    }
}

QJsonObject settingsToJson(const JobSettings &settings)
{
    QJsonObject object;
    // Expands over the options in JobOptions::kAll, with each name as the key and each field as a
    // member pointer. An option added there is saved and read without further code here; a renamed
    // one no longer finds its old value.
    std::apply([&](const auto &...option) { ((object[QLatin1String(option.name)] = toJsonValue(settings.*option.field)), ...); },
               JobOptions::kAll);
    return object;
}

JobSettings settingsFromJson(const QJsonObject &object)
{
    JobSettings settings;
    // A key absent from the object yields an undefined value, which fails each type check and so
    // keeps the default set above.
    std::apply([&](const auto &...option) { (readJsonValue(object.value(QLatin1String(option.name)), settings.*option.field), ...); },
               JobOptions::kAll);
    // Has to follow the reads, because readJsonValue checks the type of a number but not its
    // range.
    sanitizeNumericInputs(settings);
    return settings;
}

} // namespace

QueueSnapshot QueueSnapshot::of(const ResizerQueue &queue, const ResizerOptions &options)
{
    QueueSnapshot snapshot;
    snapshot.settings = options.values();
    snapshot.items.reserve(queue.items().size());
    for (const ResizerItemPtr &item : queue.items()) {
        Item saved;
        saved.sourcePath = item->sourcePath();
        // No batch runs after a restart: what was running or waiting in one comes back not run.
        const bool interrupted = item->status().kind() == Kind::processing || item->status().kind() == Kind::queued;
        saved.status = interrupted ? ItemProcessingStatus::idle() : item->status();
        saved.stageDescription = interrupted ? QString() : item->stageDescription();
        if (const auto url = item->outputURL())
            saved.outputPath = url->toLocalFile();
        // The result fields are copied whatever the status, so an interrupted item keeps any it
        // already had.
        saved.outputDimensions = item->outputDimensions();
        saved.outputFileSize = item->outputFileSize();
        saved.executionDuration = item->executionDuration();
        snapshot.items.append(saved);
    }
    return snapshot;
}

QByteArray QueueSnapshot::toJson() const
{
    QJsonArray array;
    for (const Item &item : items) {
        QJsonObject object{{QStringLiteral("source"), item.sourcePath},
                           {QStringLiteral("status"), kindName(item.status.kind())}};
        if (!item.status.message().isEmpty())
            object[QStringLiteral("error")] = item.status.message();
        if (!item.stageDescription.isEmpty())
            object[QStringLiteral("stage")] = item.stageDescription;
        if (item.outputPath)
            object[QStringLiteral("output")] = *item.outputPath;
        // Both sides are written together, which lets fromJson test for the width alone.
        if (item.outputDimensions) {
            object[QStringLiteral("outputWidth")] = item.outputDimensions->width();
            object[QStringLiteral("outputHeight")] = item.outputDimensions->height();
        }
        // A double holds whole numbers exactly up to 2^53, far above ordinary file sizes.
        if (item.outputFileSize)
            object[QStringLiteral("outputBytes")] = double(*item.outputFileSize);
        if (item.executionDuration)
            object[QStringLiteral("seconds")] = *item.executionDuration;
        array.append(object);
    }
    const QJsonObject root{{QStringLiteral("format"), QLatin1String(kFormat)},
                           {QStringLiteral("version"), kVersion},
                           {QStringLiteral("settings"), settingsToJson(settings)},
                           {QStringLiteral("items"), array}};
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

std::optional<QueueSnapshot> QueueSnapshot::fromJson(const QByteArray &json, QString *problem)
{
    // Ends a refusal in one return statement; the caller may pass a null `problem` if it does not
    // want the reason.
    auto refuse = [&](const QString &why) -> std::optional<QueueSnapshot> {
        if (problem)
            *problem = why;
        return std::nullopt;
    };
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError)
        return refuse(QStringLiteral("not JSON (%1 at byte %2)").arg(error.errorString()).arg(error.offset));
    // A top-level array gives an empty object here, so it is refused by the format check that
    // follows.
    const QJsonObject root = document.object();
    if (root.value(QStringLiteral("format")).toString() != QLatin1String(kFormat))
        return refuse(QStringLiteral("not a saved queue of this program"));
    // A missing version reads as 0 and is refused as well.
    if (root.value(QStringLiteral("version")).toInt() != kVersion)
        return refuse(QStringLiteral("a saved queue of another version (%1)").arg(root.value(QStringLiteral("version")).toInt()));

    QueueSnapshot snapshot;
    snapshot.settings = settingsFromJson(root.value(QStringLiteral("settings")).toObject());
    for (const QJsonValue &value : root.value(QStringLiteral("items")).toArray()) {
        const QJsonObject object = value.toObject();
        Item item;
        item.sourcePath = object.value(QStringLiteral("source")).toString();
        // An entry that is not an object also ends here, since it reads as an empty one. The
        // remaining items are still loaded.
        if (item.sourcePath.isEmpty())
            continue;
        item.status = statusNamed(object.value(QStringLiteral("status")).toString(),
                                  object.value(QStringLiteral("error")).toString());
        item.stageDescription = object.value(QStringLiteral("stage")).toString();
        // Testing for the key keeps "no output" apart from an output whose value is empty or zero;
        // the optional fields below do the same.
        if (object.contains(QStringLiteral("output")))
            item.outputPath = object.value(QStringLiteral("output")).toString();
        if (object.contains(QStringLiteral("outputWidth")))
            item.outputDimensions = QSizeF(object.value(QStringLiteral("outputWidth")).toDouble(),
                                           object.value(QStringLiteral("outputHeight")).toDouble());
        if (object.contains(QStringLiteral("outputBytes")))
            item.outputFileSize = qint64(object.value(QStringLiteral("outputBytes")).toDouble());
        if (object.contains(QStringLiteral("seconds")))
            item.executionDuration = object.value(QStringLiteral("seconds")).toDouble();
        snapshot.items.append(item);
    }
    return snapshot;
}

} // namespace quorel
