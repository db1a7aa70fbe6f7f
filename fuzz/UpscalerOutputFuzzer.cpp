// The upscaler's output is outside text: any bytes, split anywhere, must parse without a crash,
// and progress must stay inside the pass's share and never go down.
#include "upscaler/UpscalerOutput.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

using namespace quorel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    double last = 0.25;
    UpscalerOutputParser parser(0.25, 0.5, QStringLiteral("Pass 1"), [&](double fraction, const QString &) {
        if (fraction < last || fraction > 0.75)
            std::abort();
        last = fraction;
    });
    // The first byte picks a chunk length, so the same text is also fed in pieces.
    const std::size_t chunk = size > 0 ? 1 + data[0] % 64 : 1;
    for (std::size_t at = 0; at < size; at += chunk) {
        const std::size_t n = std::min(chunk, size - at);
        parser.feed(QByteArrayView(reinterpret_cast<const char *>(data) + at, qsizetype(n)));
    }
    parser.finish();
    for (const QString &line : parser.errorLines())
        (void)userFacingErrorText(line);
    return 0;
}
