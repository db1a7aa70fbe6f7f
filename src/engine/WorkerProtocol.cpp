#include "engine/WorkerProtocol.h"

#include "codec/UprightDecoder.h"

#include <QDataStream>
#include <QIODevice>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

namespace quorel::worker {

namespace {

enum class Kind : quint8 { request = 1, progress = 2, result = 3, description = 4 };

// A plan is a few hundred bytes, its paths at most a few KiB.
constexpr std::size_t kMaxMessageBytes = 1 << 16;
constexpr int kMaxDescriptors = kMaxFilesPerRequest;

// Longer than any loader's nickname, libvips' refusal or a camera's name and date.
constexpr qsizetype kMaxLoaderChars = 64;
constexpr qsizetype kMaxRefusalChars = 1024;
constexpr qsizetype kMaxSummaryChars = 512;

QDataStream &operator<<(QDataStream &out, const JobError &error)
{
    return out << quint8(error.kind()) << error.message();
}

std::optional<JobError> readError(QDataStream &in)
{
    quint8 kind = 0;
    QString message;
    in >> kind >> message;
    switch (JobError::Kind(kind)) {
    case JobError::Kind::validationFailed: return JobError::validationFailed(message);
    case JobError::Kind::processFailed: return JobError::processFailed(message);
    case JobError::Kind::cancelled: return JobError::cancelled();
    case JobError::Kind::binaryNotFound: return JobError::binaryNotFound();
    case JobError::Kind::modelsNotFound: return JobError::modelsNotFound();
    }
    return std::nullopt;
}

bool sendBytes(int socket, const QByteArray &bytes, const std::vector<int> &descriptors = {})
{
    iovec part{const_cast<char *>(bytes.constData()), std::size_t(bytes.size())};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptors)] = {};
    if (!descriptors.empty()) {
        if (descriptors.size() > std::size_t(kMaxDescriptors))
            return false;
        const std::size_t length = sizeof(int) * descriptors.size();
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(length);
        cmsghdr *header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(length);
        std::memcpy(CMSG_DATA(header), descriptors.data(), length);
    }
    for (;;) {
        const ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
        if (sent == ssize_t(bytes.size()))
            return true;
        if (sent < 0 && errno == EINTR)
            continue;
        return false;
    }
}

QByteArray encode(Kind kind, const auto &write)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_0);
    out << quint8(kind);
    write(out);
    return bytes;
}

bool readDescription(QDataStream &in, Description &description)
{
    bool hasHeader = false;
    in >> description.needsLibvips >> hasHeader;
    SourceDescription &source = description.source;
    if (hasHeader) {
        codec::ImageHeader header;
        qint32 width = 0, height = 0, orientation = 0, bands = 0;
        in >> width >> height >> orientation >> bands >> header.hasAlpha >> header.loader;
        if (width <= 0 || height <= 0 || orientation < 1 || orientation > 8 || bands <= 0 || bands > 0xffff
            || header.loader.size() > kMaxLoaderChars)
            return false;
        header.widthPx = width;
        header.heightPx = height;
        header.orientation = orientation;
        header.bands = bands;
        source.header = header;
    }
    in >> source.headerRefusal >> source.captureSummary;
    return source.headerRefusal.size() <= kMaxRefusalChars && source.captureSummary.size() <= kMaxSummaryChars;
}

} // namespace

bool writeThumbnail(QIODevice &out, const QImage &image)
{
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    if (rgba.isNull())
        return false;
    const qint32 size[2] = {qint32(rgba.width()), qint32(rgba.height())};
    if (out.write(reinterpret_cast<const char *>(size), sizeof size) != qint64(sizeof size))
        return false;
    const qsizetype rowBytes = qsizetype(rgba.width()) * 4;
    for (int y = 0; y < rgba.height(); ++y) {
        if (out.write(reinterpret_cast<const char *>(rgba.constScanLine(y)), rowBytes) != rowBytes)
            return false;
    }
    return true;
}

QImage readThumbnail(QIODevice &in, int maxSidePx)
{
    qint32 size[2] = {};
    if (in.read(reinterpret_cast<char *>(size), sizeof size) != qint64(sizeof size) || size[0] <= 0 || size[1] <= 0
        || size[0] > maxSidePx || size[1] > maxSidePx)
        return {};
    QImage image(size[0], size[1], QImage::Format_RGBA8888);
    if (image.isNull())
        return {};
    const qsizetype rowBytes = qsizetype(size[0]) * 4;
    for (int y = 0; y < size[1]; ++y) {
        if (in.read(reinterpret_cast<char *>(image.scanLine(y)), rowBytes) != rowBytes)
            return {};
    }
    return image;
}

bool writeDisplayImage(QIODevice &out, const QImage &image, const QSize &fullSizePx)
{
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    if (rgba.isNull())
        return false;
    const qint32 header[4] = {qint32(rgba.width()), qint32(rgba.height()), qint32(fullSizePx.width()),
                              qint32(fullSizePx.height())};
    if (out.write(reinterpret_cast<const char *>(header), sizeof header) != qint64(sizeof header))
        return false;
    const qsizetype rowBytes = qsizetype(rgba.width()) * 4;
    if (rgba.bytesPerLine() == rowBytes)
        return out.write(reinterpret_cast<const char *>(rgba.constBits()), rgba.sizeInBytes()) == rgba.sizeInBytes();
    for (int y = 0; y < rgba.height(); ++y) {
        if (out.write(reinterpret_cast<const char *>(rgba.constScanLine(y)), rowBytes) != rowBytes)
            return false;
    }
    return true;
}

// Security-critical: the file and every size in it come from a worker that may have been taken over.
codec::DisplayImage readDisplayImage(int fd, const QSize &maxSizePx)
{
    // Sealed first: the worker may keep the file open, and a file shrunk under the mapping would
    // fault in this process on the next paint.
    if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
        return {};
    qint32 header[4] = {};
    struct stat status {};
    if (::pread(fd, header, sizeof header, 0) != ssize_t(sizeof header) || ::fstat(fd, &status) != 0)
        return {};
    const auto [width, height, fullWidth, fullHeight] = header;
    if (width <= 0 || height <= 0 || width > maxSizePx.width() || height > maxSizePx.height() || fullWidth <= 0
        || fullHeight <= 0 || qint64(fullWidth) * fullHeight > codec::kMaxDecodedPixelCount)
        return {};
    const qint64 rowBytes = qint64(width) * 4;
    const std::size_t fileBytes = sizeof header + std::size_t(rowBytes * height);
    if (status.st_size != off_t(fileBytes))
        return {};
    void *mapped = ::mmap(nullptr, fileBytes, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED)
        return {};
    // The picture reads the worker's pages where they are; the mapping goes with its last copy.
    using Mapping = std::pair<void *, std::size_t>;
    auto mapping = std::make_unique<Mapping>(mapped, fileBytes);
    const QImage image(
            static_cast<const uchar *>(mapped) + sizeof header, width, height, qsizetype(rowBytes),
            QImage::Format_RGBA8888,
            [](void *info) {
                const std::unique_ptr<Mapping> ended(static_cast<Mapping *>(info));
                ::munmap(ended->first, ended->second);
            },
            mapping.get());
    if (image.isNull()) {
        ::munmap(mapped, fileBytes);
        return {};
    }
    (void)mapping.release();
    return {image, QSize(fullWidth, fullHeight)};
}

bool sendRequest(int socket, const Request &request)
{
    std::vector<int> descriptors;
    const QByteArray bytes = encode(Kind::request, [&](QDataStream &out) {
        out << quint8(request.operation) << request.plan << quint32(request.files.size());
        for (const WorkerFile &file : request.files) {
            out << file.path << file.output;
            descriptors.push_back(file.descriptor);
        }
        out << request.region;
    });
    return sendBytes(socket, bytes, descriptors);
}

bool sendProgress(int socket, const Progress &progress)
{
    return sendBytes(socket, encode(Kind::progress, [&](QDataStream &out) { out << progress.fraction << progress.stage; }));
}

bool sendResult(int socket, const Result &result)
{
    return sendBytes(socket, encode(Kind::result, [&](QDataStream &out) {
                         out << result.needsLibvips << result.note << result.error.has_value();
                         if (result.error)
                             out << *result.error;
                     }));
}

bool sendDescription(int socket, const Description &description)
{
    return sendBytes(socket, encode(Kind::description, [&](QDataStream &out) {
                         const SourceDescription &source = description.source;
                         out << description.needsLibvips << source.header.has_value();
                         if (const std::optional<codec::ImageHeader> &header = source.header) {
                             out << qint32(header->widthPx) << qint32(header->heightPx) << qint32(header->orientation)
                                 << qint32(header->bands) << header->hasAlpha << header->loader;
                         }
                         out << source.headerRefusal.left(kMaxRefusalChars)
                             << source.captureSummary.left(kMaxSummaryChars);
                     }));
}

std::optional<Message> receiveMessage(int socket)
{
    QByteArray bytes(qsizetype(kMaxMessageBytes), Qt::Uninitialized);
    iovec part{bytes.data(), std::size_t(bytes.size())};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptors)] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t received = 0;
    do {
        received = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    } while (received < 0 && errno == EINTR);

    std::vector<int> descriptors;
    for (cmsghdr *header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
            continue;
        const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const auto *first = reinterpret_cast<const int *>(CMSG_DATA(header));
        for (std::size_t i = 0; i < count; ++i) {
            int descriptor = -1;
            std::memcpy(&descriptor, first + i, sizeof descriptor);
            descriptors.push_back(descriptor);
        }
    }
    const auto refuse = [&descriptors]() -> std::optional<Message> {
        for (int descriptor : descriptors)
            ::close(descriptor);
        return std::nullopt;
    };
    if (received <= 0 || (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)))
        return refuse();
    bytes.truncate(qsizetype(received));

    QDataStream in(bytes);
    in.setVersion(QDataStream::Qt_6_0);
    quint8 kind = 0;
    in >> kind;
    Message result;
    switch (Kind(kind)) {
    case Kind::request: {
        Request request;
        quint8 operation = 0;
        quint32 count = 0;
        in >> operation >> request.plan >> count;
        if (count != descriptors.size())
            return refuse();
        request.operation = Operation(operation);
        for (quint32 i = 0; i < count; ++i) {
            WorkerFile file;
            in >> file.path >> file.output;
            file.descriptor = descriptors[i];
            request.files.push_back(file);
        }
        in >> request.region;
        result.request = std::move(request);
        break;
    }
    case Kind::progress: {
        Progress progress;
        in >> progress.fraction >> progress.stage;
        result.progress = progress;
        break;
    }
    case Kind::result: {
        Result outcome;
        bool failed = false;
        in >> outcome.needsLibvips >> outcome.note >> failed;
        if (failed && !(outcome.error = readError(in)))
            return refuse();
        result.result = outcome;
        break;
    }
    case Kind::description: {
        Description description;
        if (!readDescription(in, description))
            return refuse();
        result.description = std::move(description);
        break;
    }
    default:
        return refuse();
    }
    if (in.status() != QDataStream::Ok || (!result.request && !descriptors.empty()))
        return refuse();
    return result;
}

} // namespace quorel::worker
