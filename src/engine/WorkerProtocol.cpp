/*
 * Carries requests, progress, results and descriptions between the engine and its workers. Each
 * message is a kind byte and QDataStream fields, sent with one sendmsg() and read with one
 * recvmsg(), so the socket has to keep message boundaries. File descriptors travel beside a
 * request as SCM_RIGHTS data. The field order in each sender must match its reader in receive(),
 * which checks ranges and either returns a message or closes every descriptor that came and
 * returns nothing.
 */
#include "engine/WorkerProtocol.h"

#include "codec/ImageHeader.h"

#include <QDataStream>
#include <QIODevice>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

namespace quorel::worker {

namespace {

// The values are the first byte on the wire, so both ends must agree on them.
enum class Kind : quint8 { request = 1, progress = 2, result = 3, description = 4 };

// A plan is a few hundred bytes, its paths at most a few KiB.
constexpr std::size_t kMaxMessageBytes = 1 << 16;
// Sizes the control buffers of both ends: sendBytes() refuses more descriptors than this.
constexpr int kMaxDescriptors = kMaxFilesPerRequest;

// Longer than any loader's nickname, libvips' refusal or a camera's name and date.
constexpr qsizetype kMaxLoaderChars = 64;
// This limit and the next are applied twice: sendDescription() cuts to them and readDescription()
// refuses anything longer, so both ends need the same values.
constexpr qsizetype kMaxRefusalChars = 1024;
constexpr qsizetype kMaxSummaryChars = 512;

// At most `limit` characters, each control, format (bidirectional overrides) or separator
// character a space, trimmed: a worker's text goes on one line of a terminal or a queue row.
QString fitted(const QString &text, qsizetype limit)
{
    // The limit counts UTF-16 units, so the cut can split a surrogate pair. Three letters and an
    // emoji are 5 units; with a limit of 4 the cut leaves half the emoji, which is dropped, and
    // three letters remain.
    QString fit = text.left(limit);
    if (!fit.isEmpty() && fit.back().isHighSurrogate())
        fit.chop(1);
    for (QChar &c : fit) {
        const QChar::Category category = c.category();
        if (category == QChar::Other_Control || category == QChar::Other_Format || category == QChar::Separator_Line
            || category == QChar::Separator_Paragraph)
            c = QLatin1Char(' ');
    }
    // Trimming comes last so that control characters at the ends, spaces by now, go too.
    return fit.trimmed();
}

QDataStream &operator<<(QDataStream &out, const JobError &error)
{
    return out << quint8(error.kind()) << error.message();
}

// No value for a kind a worker may not report, which makes receive() refuse the whole message.
std::optional<JobError> readError(QDataStream &in)
{
    quint8 kind = 0;
    QString message;
    in >> kind >> message;
    message = fitted(message, kMaxErrorChars);
    // A worker fails its item; it knows of no cancel, upscaler or model.
    switch (JobError::Kind(kind)) {
    case JobError::Kind::validationFailed: return JobError::validationFailed(message);
    case JobError::Kind::processFailed: return JobError::processFailed(message);
    case JobError::Kind::cancelled:
    case JobError::Kind::binaryNotFound:
    case JobError::Kind::modelsNotFound:
        break;
    }
    return std::nullopt;
}

// Sends `bytes` as one message; a partial send counts as failure. The kernel passes duplicates of
// the descriptors, so the sender's own stay open and remain its to close.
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
        // The buffer length includes trailing padding, cmsg_len below does not. For one descriptor
        // on 64-bit Linux these are 24 and 20 bytes.
        message.msg_controllen = CMSG_SPACE(length);
        cmsghdr *header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(length);
        std::memcpy(CMSG_DATA(header), descriptors.data(), length);
    }
    for (;;) {
        // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE, which ends
        // the process by default; this way it is an ordinary failure.
        const ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
        if (sent == ssize_t(bytes.size()))
            return true;
        // Interrupted before anything was sent, so the whole message can go again.
        if (sent < 0 && errno == EINTR)
            continue;
        return false;
    }
}

QByteArray encode(Kind kind, const auto &write)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    // The encoding of Qt types depends on this version; receive() must set the same one.
    out.setVersion(QDataStream::Qt_6_0);
    out << quint8(kind);
    write(out);
    return bytes;
}

// Reads the fields in the order sendDescription() writes them. False means a value out of range; a
// stream that ended early is also caught by the status check at the end of receive().
bool readDescription(QDataStream &in, Description &description)
{
    bool hasHeader = false;
    in >> description.needsLibvips >> hasHeader;
    SourceDescription &source = description.source;
    if (hasHeader) {
        codec::ImageHeader header;
        // Fixed 32-bit fields, matching the casts in sendDescription(), whatever types ImageHeader
        // uses.
        qint32 width = 0, height = 0, orientation = 0, bands = 0, bitDepth = 0, frameCount = 0;
        in >> width >> height >> orientation >> bands >> header.hasAlpha >> header.loader >> bitDepth >> frameCount;
        // Orientation takes the eight EXIF values, 1 to 8. The header is stored only once all its
        // numbers have passed.
        if (width <= 0 || height <= 0 || orientation < 1 || orientation > 8 || bands <= 0 || bands > 0xffff
            || header.loader.size() > kMaxLoaderChars || bitDepth <= 0 || bitDepth > 64 || frameCount <= 0)
            return false;
        header.bitDepth = bitDepth;
        header.frameCount = frameCount;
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

// File i of the message belongs to descriptor i beside it: encode() runs the lambda, which fills
// both lists in the same order.
bool sendRequest(int socket, const Request &request)
{
    std::vector<int> descriptors;
    const QByteArray bytes = encode(Kind::request, [&](QDataStream &out) {
        out << quint8(request.operation) << request.plan << quint32(request.files.size());
        for (const WorkerFile &file : request.files) {
            out << file.path << file.output;
            descriptors.push_back(file.descriptor);
        }
        out << request.region << request.pass << request.threads;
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
                         // The flag tells the reader whether an error follows; reading one that
                         // was not written would run past the end.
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
                                 << qint32(header->bands) << header->hasAlpha << header->loader
                                 << qint32(header->bitDepth) << qint32(header->frameCount);
                         }
                         // Cut here, an overlong text arrives shortened; uncut, it would cost the
                         // engine the whole description.
                         out << source.headerRefusal.left(kMaxRefusalChars)
                             << source.captureSummary.left(kMaxSummaryChars);
                     }));
}

namespace {

// No value on a closed socket, a failed read or a malformed message alike. With `fromWorker`,
// requests and descriptors are refused as well.
std::optional<Message> receive(int socket, bool fromWorker)
{
    QByteArray bytes(qsizetype(kMaxMessageBytes), Qt::Uninitialized);
    iovec part{bytes.data(), std::size_t(bytes.size())};
    // Zeroed because the loop over the control headers also runs after a failed recvmsg(); it then
    // finds an empty header and stops.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptors)] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t received = 0;
    do {
        // Received descriptors are close-on-exec from the start, so a program started by another
        // thread at that moment does not inherit them.
        received = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    } while (received < 0 && errno == EINTR);

    // Collected before any check: the kernel has already opened them in this process, and refuse()
    // can only close those it knows.
    std::vector<int> descriptors;
    for (cmsghdr *header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
            continue;
        // The payload length over the size of a descriptor: on 64-bit Linux, three give a cmsg_len
        // of 28, and (28 - 16) / 4 = 3.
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
    // Zero bytes means the peer has closed. The two flags mean that data or descriptors did not
    // fit and were cut off.
    if (received <= 0 || (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) || (fromWorker && !descriptors.empty()))
        return refuse();
    // Ends the stream where the message ends; otherwise a short message would be read on into
    // uninitialized bytes without an error.
    bytes.truncate(qsizetype(received));

    QDataStream in(bytes);
    in.setVersion(QDataStream::Qt_6_0);
    quint8 kind = 0;
    in >> kind;
    Message result;
    switch (Kind(kind)) {
    case Kind::request: {
        if (fromWorker)
            return refuse();
        Request request;
        quint8 operation = 0;
        quint32 count = 0;
        in >> operation >> request.plan >> count;
        // Also bounds the loop below by the descriptors that really came, whatever count the
        // message claims.
        if (count != descriptors.size())
            return refuse();
        request.operation = Operation(operation);
        for (quint32 i = 0; i < count; ++i) {
            WorkerFile file;
            in >> file.path >> file.output;
            file.descriptor = descriptors[i];
            request.files.push_back(file);
        }
        in >> request.region >> request.pass >> request.threads;
        result.request = std::move(request);
        break;
    }
    case Kind::progress: {
        Progress progress;
        in >> progress.fraction >> progress.stage;
        // Tested first because NaN passes through clamp() unchanged. Only the report is dropped:
        // the caller still gets a message, with no progress in it.
        if (!std::isfinite(progress.fraction))
            break;
        progress.fraction = std::clamp(progress.fraction, 0.0, 1.0);
        progress.stage = fitted(progress.stage, kMaxStageChars);
        result.progress = progress;
        break;
    }
    case Kind::result: {
        Result outcome;
        bool failed = false;
        in >> outcome.needsLibvips >> outcome.note >> failed;
        if (failed && !(outcome.error = readError(in)))
            return refuse();
        outcome.note = fitted(outcome.note, kMaxNoteChars);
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
    // The stream keeps its first error, so one test here covers the reads above. `descriptors`
    // still lists those already copied into a request, so refusing closes them too.
    if (in.status() != QDataStream::Ok || (!result.request && !descriptors.empty()))
        return refuse();
    return result;
}

} // namespace

// Accepts every kind of message. The descriptors in a returned request now belong to the caller,
// who has to close them.
std::optional<Message> receiveMessage(int socket)
{
    return receive(socket, false);
}

std::optional<Message> receiveFromWorker(int socket)
{
    return receive(socket, true);
}

} // namespace quorel::worker
