#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstdint>

namespace quorel::test {

// A PNG whose header declares `width` × `height` RGB pixels but whose image data is an empty
// stream: enough for every header reader, costs nothing to make, and fails when decoded.
inline QByteArray pngDeclaring(std::uint32_t width, std::uint32_t height)
{
    auto crc32 = [](const QByteArray &bytes) {
        std::uint32_t crc = 0xFFFFFFFFu;
        for (const char c : bytes) {
            crc ^= std::uint8_t(c);
            for (int k = 0; k < 8; ++k)
                crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
        return ~crc;
    };
    auto bigEndian = [](std::uint32_t value) {
        QByteArray bytes(4, 0);
        for (int i = 0; i < 4; ++i)
            bytes[i] = char(value >> (24 - 8 * i));
        return bytes;
    };
    auto chunk = [&](const char *type, const QByteArray &data) {
        const QByteArray typed = QByteArray(type) + data;
        return bigEndian(std::uint32_t(data.size())) + typed + bigEndian(crc32(typed));
    };
    const QByteArray header = bigEndian(width) + bigEndian(height) + QByteArray("\x08\x02\x00\x00\x00", 5);
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header)
           + chunk("IDAT", QByteArray("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) + chunk("IEND", {});
}

inline bool writePngDeclaring(const QString &path, std::uint32_t width, std::uint32_t height)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(pngDeclaring(width, height)) > 0;
}

} // namespace quorel::test
