#include "cli/VersionText.h"

#include "upscaler/UpscalerLocator.h"

#include <QFile>

// The libvips the codec library was built against; the job loads it only when a file needs it.
#include <vips/version.h>

namespace quorel {

QString versionText()
{
    QString text = QStringLiteral("quorel-resizer-cli %1\nlibvips %2\n")
                           .arg(QStringLiteral(QUOREL_VERSION), QStringLiteral(VIPS_VERSION));
    const std::optional<QString> binary = resolveBinaryPath();
    if (!binary)
        return text + QStringLiteral("upscayl-bin not installed\n");
    // Running the binary tells nothing: it has no version option.
    QFile version(*binary + QStringLiteral(".version"));
    const QString package = version.open(QIODevice::ReadOnly) ? QString::fromUtf8(version.readLine()).trimmed()
                                                              : QStringLiteral("unknown package");
    return text + QStringLiteral("upscayl-bin from %1 (%2)\n").arg(package, *binary);
}

} // namespace quorel
