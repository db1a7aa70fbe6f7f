// Release pages are outside text: any page and any version text must be handled without a crash,
// and what is found must really be newer than the running version.
#include "update/UpdateChecker.h"

#include <cstdint>
#include <cstdlib>

using namespace quorel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // The first line is the running version, the rest the page.
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    const qsizetype newline = input.indexOf('\n');
    const QString current = QString::fromUtf8(newline < 0 ? input : input.left(newline));
    const QString page = newline < 0 ? QString() : QString::fromUtf8(input.mid(newline + 1));

    // The comparison is a strict order: never both ways, never with itself.
    const QString other = page.left(64);
    if (UpdateChecker::isVersion(current, other) && UpdateChecker::isVersion(other, current))
        std::abort();
    if (UpdateChecker::isVersion(current, current))
        std::abort();
    for (const qint64 number : UpdateChecker::parseVersion(current))
        if (number < 0)
            std::abort();

    static const QUrl base(QStringLiteral("https://site.test/downloads/"));
    const auto found = UpdateChecker::extractNewerVersion(page, current, base);
    if (found && (!UpdateChecker::isVersion(found->version, current) || !found->downloadURL.isValid()))
        std::abort();
    (void)UpdateChecker::buildDownloadURL(page.left(256), base);
    return 0;
}
