// Writes the worker message target's seeds: each kind of message the engine reads from a worker,
// as the protocol encodes it, alone, with descriptors, and after one another.
#include "WorkerMessageFraming.h"
#include "engine/WorkerProtocol.h"

#include <QDir>
#include <QFile>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

using namespace quorel;

namespace {

// The datagram `send` puts on a socket.
std::vector<std::uint8_t> encoded(const std::function<bool(int)> &send)
{
    // The first socket sends and the second receives. SOCK_SEQPACKET keeps message boundaries, so
    // one recv returns one whole message and never parts of two.
    int sockets[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0)
        return {};
    // Room for 65536 bytes, the most the one recv can take; the resize afterwards cuts the vector
    // to the length that arrived.
    std::vector<std::uint8_t> bytes(1 << 16);
    // recv runs only after a successful send. Both ends are still open here, so waiting on an
    // empty socket would block for good.
    const ssize_t got = send(sockets[0]) ? ::recv(sockets[1], bytes.data(), bytes.size(), 0) : -1;
    // A failed send or recv leaves the vector empty, which main treats as an error.
    bytes.resize(got > 0 ? std::size_t(got) : 0);
    ::close(sockets[0]);
    ::close(sockets[1]);
    return bytes;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2 || !QDir().mkpath(QString::fromLocal8Bit(argv[1])))
        return 1;
    worker::Description described;
    codec::ImageHeader header;
    header.widthPx = 640;
    header.heightPx = 480;
    header.orientation = 6;
    header.bands = 3;
    header.loader = QStringLiteral("jpegload_source");
    described.source.header = header;
    described.source.captureSummary = QStringLiteral("Taken 2024-05-03 14:21");
    worker::Request request;
    request.operation = worker::Operation::precisionResize;
    // Standard error is normally open already, so the request carries a descriptor without a file
    // being opened here.
    request.files.push_back({QStringLiteral("a.png"), false, STDERR_FILENO});
    const std::vector<std::uint8_t> messages[] = {
            encoded([](int s) {
                return worker::sendProgress(s, {0.45, QStringLiteral("Resampling to 320 × 240...")});
            }),
            encoded([](int s) { return worker::sendResult(s, {}); }),
            encoded([](int s) {
                return worker::sendResult(s,
                                          {JobError::processFailed(QStringLiteral("vips: out of memory")), {}, false});
            }),
            encoded([](int s) {
                return worker::sendResult(
                        s, {std::nullopt, QStringLiteral("The source's EXIF metadata is damaged."), true});
            }),
            encoded([&](int s) { return worker::sendDescription(s, described); }),
            encoded([&](int s) { return worker::sendRequest(s, request); }),
    };
    int written = 0;
    const auto write = [&](const std::vector<fuzz::Datagram> &datagrams) {
        std::vector<std::uint8_t> records;
        for (const fuzz::Datagram &datagram : datagrams)
            fuzz::appendDatagram(records, datagram);
        // The count rises with each call: six messages written twice give seed-0 to seed-11, and
        // the joined sequence becomes seed-12.
        QFile file(QDir(QString::fromLocal8Bit(argv[1])).filePath(QStringLiteral("seed-%1").arg(written++)));
        return file.open(QIODevice::WriteOnly)
               && file.write(reinterpret_cast<const char *>(records.data()), qint64(records.size()))
                          == qint64(records.size());
    };
    std::vector<fuzz::Datagram> all;
    for (const std::vector<std::uint8_t> &message : messages) {
        // An empty message means encoding failed. The run then ends with 1, and seeds already
        // written stay in the folder.
        if (message.empty() || !write({{0, message}}) || !write({{1, message}}))
            return 1;
        all.push_back({0, message});
    }
    // The last seed holds all six messages in the order of the array.
    return write(all) ? 0 : 1;
}
