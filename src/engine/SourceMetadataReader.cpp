/*
 * Gathers what the queue shows of its sources in two passes. First a cheap header probe runs here
 * on each regular file; then describe() handles, in up to two groups, the files the probe does not
 * know and those that may hold EXIF. Index lists carry each description back to its source's slot,
 * so order and count match the paths given. readSourceHeader() takes the same route for one file,
 * but asks for more only when the probe finds no header.
 */
#include "engine/SourceMetadataReader.h"

#include "codec/ImageHeaderProbe.h"
#include "engine/ItemWorkers.h"
#include "engine/PathNames.h"
#include "engine/SourceDescription.h"

#include <semaphore>

namespace quorel {

namespace {

struct Probed {
    std::optional<codec::ImageHeader> header;
    // Stays true unless the probe rules EXIF out, so in doubt a file gets the second pass.
    bool mayHoldExif = true;
};

// What our own probe reads of a regular file, in this process.
Probed probe(const QString &path, const std::optional<PathNames::FileStatus> &status)
{
    Probed probed;
    // Anything but a regular file is not opened here; it comes back without a header and so counts
    // as unknown.
    if (status && status->isFile) {
        if (const std::unique_ptr<QIODevice> file = PathNames::openForReading(path))
            probed.header = codec::probeImageHeader(*file, &probed.mayHoldExif);
    }
    return probed;
}

// Local descriptions come back one per path, in order. `headersKnown` only reaches the workers;
// the local loop reads each source in full.
std::vector<SourceDescription> describe(const QStringList &paths, bool headersKnown)
{
    ItemWorkers &workers = ItemWorkers::shared();
    if (workers.available()) {
        // Two workers keep both cores of a small machine busy; more would only add processes
        // to start while the window makes its first thumbnails, and memory to keep.
        static std::counting_semaphore<2> slots(2);
        // Shared by all threads: a third caller waits here until one of the two before it is done.
        slots.acquire();
        // Gives the slot back after the return value is made, and also when describeSources()
        // throws.
        struct Release {
            ~Release() { slots.release(); }
        } release;
        return workers.describeSources(paths, headersKnown);
    }
    std::vector<SourceDescription> described;
    described.reserve(std::size_t(paths.size()));
    for (const QString &path : paths) {
        try {
            described.push_back(describeSource(path));
        } catch (...) {
            // The empty entry keeps later descriptions in line with their paths.
            described.emplace_back(); // out of memory: nothing but the file size
        }
    }
    return described;
}

} // namespace

SourceMetadata readSourceMetadata(const QString &path)
{
    return readSourceMetadataBatch({path}).front();
}

std::vector<SourceMetadata> readSourceMetadataBatch(const QStringList &paths)
{
    std::vector<SourceMetadata> all(std::size_t(paths.size()));
    try {
        // Sources whose header the probe read but whose EXIF may name a camera, and sources it does not know.
        QStringList summaryPaths, unknownPaths;
        // Position in `paths` of each entry of the matching list. With paths a, b, c and only b
        // unknown, summaryAt is {0, 2} and unknownAt is {1}, so the second summary lands in
        // all[2].
        std::vector<std::size_t> summaryAt, unknownAt;
        for (qsizetype i = 0; i < paths.size(); ++i) {
            const std::optional<PathNames::FileStatus> status = PathNames::fileStatus(paths[i]);
            all[std::size_t(i)].fileSize = status ? status->sizeBytes : 0;
            const Probed probed = probe(paths[i], status);
            if (probed.header) {
                all[std::size_t(i)].dimensions = QSizeF(probed.header->uprightSize());
                all[std::size_t(i)].bitDepth = probed.header->bitDepth;
                if (!probed.mayHoldExif)
                    continue;
                summaryPaths << paths[i];
                summaryAt.push_back(std::size_t(i));
            } else {
                unknownPaths << paths[i];
                unknownAt.push_back(std::size_t(i));
            }
        }
        const auto apply = [&all](const std::vector<SourceDescription> &described, const std::vector<std::size_t> &at) {
            for (std::size_t k = 0; k < at.size() && k < described.size(); ++k) {
                SourceMetadata &metadata = all[at[k]];
                // Dimensions from our own probe stand; the other fields below are replaced
                // whenever a header came back.
                if (described[k].header && !metadata.dimensions)
                    metadata.dimensions = QSizeF(described[k].header->uprightSize());
                if (const std::optional<codec::ImageHeader> &header = described[k].header) {
                    metadata.bitDepth = header->bitDepth;
                    metadata.frameCount = header->frameCount;
                    metadata.pages = header->hasPages();
                }
                metadata.captureSummary = described[k].captureSummary;
            }
        };
        // An empty group asks for no worker and waits for no slot.
        if (!summaryPaths.isEmpty())
            apply(describe(summaryPaths, true), summaryAt);
        if (!unknownPaths.isEmpty())
            apply(describe(unknownPaths, false), unknownAt);
    } catch (...) {
        // Out of memory: the items keep what was read.
    }
    return all;
}

std::optional<codec::ImageHeader> readSourceHeader(const QString &path, QString *refusal)
{
    if (std::optional<codec::ImageHeader> header = probe(path, PathNames::fileStatus(path)).header)
        return header;
    ItemWorkers &workers = ItemWorkers::shared();
    if (!workers.available())
        return codec::readImageHeader(path, refusal);
    SourceDescription described = workers.describeSources({path}).front();
    // Overwritten even when a header was read; a header from our own probe leaves it untouched.
    if (refusal)
        *refusal = described.headerRefusal;
    return described.header;
}

} // namespace quorel
