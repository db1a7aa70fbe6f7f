// What the engine reads from a worker is a taken-over worker's to choose: any datagrams, with
// descriptors attached or not, must come out refused or checked, and none of the descriptors
// may stay open. The input is a run of records: a byte whose low two bits say how many
// descriptors to attach, two bytes of length (little-endian), then the datagram.
#include "WorkerMessageFraming.h"
#include "engine/WorkerProtocol.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>

using namespace quorel;

namespace {

bool fitsOnALine(const QString &text, qsizetype limit)
{
    if (text.size() > limit)
        return false;
    for (const QChar c : text) {
        const QChar::Category category = c.category();
        if (category == QChar::Other_Control || category == QChar::Other_Format || category == QChar::Separator_Line
            || category == QChar::Separator_Paragraph)
            return false;
    }
    return true;
}

void check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    int sockets[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0)
        return 0;
    // The lowest free descriptor: any left open by the receiver would take it.
    const int lowest = ::dup(sockets[0]);
    ::close(lowest);

    for (const fuzz::Datagram &datagram : fuzz::splitDatagrams(data, size)) {
        if (!fuzz::sendDatagram(sockets[0], datagram))
            break;
        const std::optional<worker::Message> message = worker::receiveFromWorker(sockets[1]);
        if (!message)
            continue;
        check(!message->request);
        if (const std::optional<worker::Progress> &progress = message->progress) {
            check(std::isfinite(progress->fraction) && progress->fraction >= 0 && progress->fraction <= 1);
            check(fitsOnALine(progress->stage, worker::kMaxStageChars));
        }
        if (const std::optional<worker::Result> &result = message->result) {
            check(fitsOnALine(result->note, worker::kMaxNoteChars));
            if (result->error) {
                check(result->error->kind() == JobError::Kind::validationFailed
                      || result->error->kind() == JobError::Kind::processFailed);
                check(fitsOnALine(result->error->message(), worker::kMaxErrorChars));
            }
        }
        if (const std::optional<worker::Description> &description = message->description) {
            if (const std::optional<codec::ImageHeader> &header = description->source.header) {
                check(header->widthPx > 0 && header->heightPx > 0);
                check(header->orientation >= 1 && header->orientation <= 8);
                check(header->bands > 0 && header->bands <= 0xffff && header->loader.size() <= 64);
                (void)header->uprightSize();
            }
            check(description->source.headerRefusal.size() <= 1024);
            check(description->source.captureSummary.size() <= 512);
        }
    }
    const int after = ::dup(sockets[0]);
    ::close(after);
    check(after == lowest);
    ::close(sockets[0]);
    ::close(sockets[1]);
    return 0;
}
