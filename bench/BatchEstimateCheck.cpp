// The estimate the queue's footer would show for a batch, from the built-in rates (a machine that
// has finished nothing yet), for bench_batch.sh to set beside what the batch really took.
//
//   batch_estimate [quorel-resizer-cli options] FILE...
//   prints: seconds bytes megapixels
//
// The AI engine is the one the job would choose on this machine's Vulkan devices.

#include "cli/CommandLineOptions.h"
#include "codec/ImageHeader.h"
#include "codec/VipsRuntime.h"
#include "models/BatchEstimate.h"
#include "models/BatchEstimator.h"
#include "models/EstimateRates.h"
#include "models/ResizerOptions.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <cstdio>
#include <vector>

using namespace quorel;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ResizerOptions options;
    QString error;
    const std::optional<CommandLineRequest> request =
            parseCommandLine(QCoreApplication::arguments().mid(1), options, error);
    if (!request) {
        std::fprintf(stderr, "batch_estimate: %s\n", qPrintable(error));
        return 2;
    }
    quorel::codec::ensureVipsStarted();
    std::vector<EstimateItem> items;
    for (const QString &path : request->paths) {
        EstimateItem item;
        item.fileName = QFileInfo(path).fileName();
        if (const std::optional<quorel::codec::ImageHeader> header = quorel::codec::readImageHeader(path))
            item.sourceSize = QSizeF(header->uprightSize());
        items.push_back(item);
    }
    options.setDetectedDevices(quorel::gpu::GpuDetection::shared().devices());
    const BatchEstimator::AIDevice device = BatchEstimator::aiDeviceFor(options.values(), options);
    const BatchEstimate estimate =
            BatchEstimate::compute(items, options.values(), EstimateRates(), device.label, device.hardware);
    std::printf("%.3f %.0f %.3f\n", estimate.seconds, estimate.outputBytes, estimate.outputPixels / 1e6);
    return 0;
}
