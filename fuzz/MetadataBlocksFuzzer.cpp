// A source's metadata is outside data: any bytes must read, filter under every policy and go back
// into a file of their own container without a crash, and what is read must survive a second pass.
#include "codec/MetadataBlocks.h"

#include <cstdint>
#include <cstdlib>

using namespace quorel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray file(reinterpret_cast<const char *>(data), qsizetype(size));
    const codec::SourceMetadataBlocks source = codec::readMetadataBlocks(file);
    // The container the bytes claim, so the writer meets damaged files of its own format too.
    const char *extension = file.startsWith("\x89PNG") ? "png"
                            : file.startsWith("\xFF\xD8") ? "jpg"
                            : file.startsWith("RIFF")     ? "webp"
                            : file.startsWith("II") || file.startsWith("MM") ? "tif"
                                                                              : "png";
    for (MetadataPolicy policy : allCases<MetadataPolicy>()) {
        const codec::MetadataBlocks filtered = codec::filterMetadata(source.blocks, policy, 7, 5);
        if (policy == MetadataPolicy::strip && (!filtered.xmp.isEmpty() || !filtered.iptc.isEmpty()))
            std::abort();
        (void)codec::pngMetadataChunks(filtered, true);
        (void)codec::insertMetadata(file, QString::fromLatin1(extension), filtered);
        // Blocks we made are blocks we can read again.
        (void)codec::filterMetadata(filtered, policy, 7, 5);
    }
    (void)codec::captureSummary(codec::captureDetails(source.blocks));
    return 0;
}
