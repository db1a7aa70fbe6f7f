#pragma once

// The records the worker message target reads: a byte whose low two bits say how many
// descriptors go with the datagram, two bytes of its length (little-endian), then its bytes.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace quorel::fuzz {

struct Datagram {
    int descriptors = 0;
    std::vector<std::uint8_t> bytes;
};

inline std::vector<Datagram> splitDatagrams(const std::uint8_t *data, std::size_t size)
{
    std::vector<Datagram> datagrams;
    std::size_t at = 0;
    while (at + 3 <= size) {
        Datagram datagram;
        datagram.descriptors = data[at] & 3;
        const std::size_t length = std::min<std::size_t>(data[at + 1] | (data[at + 2] << 8), size - at - 3);
        datagram.bytes.assign(data + at + 3, data + at + 3 + length);
        datagrams.push_back(std::move(datagram));
        at += 3 + length;
    }
    return datagrams;
}

inline void appendDatagram(std::vector<std::uint8_t> &records, const Datagram &datagram)
{
    records.push_back(std::uint8_t(datagram.descriptors));
    records.push_back(std::uint8_t(datagram.bytes.size() & 0xff));
    records.push_back(std::uint8_t(datagram.bytes.size() >> 8));
    records.insert(records.end(), datagram.bytes.begin(), datagram.bytes.end());
}

// Sends it on `socket` with that many copies of `socket` itself attached.
inline bool sendDatagram(int socket, const Datagram &datagram)
{
    std::uint8_t empty = 0;
    iovec part{datagram.bytes.empty() ? &empty : const_cast<std::uint8_t *>(datagram.bytes.data()),
               datagram.bytes.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 3)] = {};
    int attached[3] = {socket, socket, socket};
    if (datagram.descriptors > 0) {
        const std::size_t length = sizeof(int) * std::size_t(datagram.descriptors);
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(length);
        cmsghdr *header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(length);
        std::memcpy(CMSG_DATA(header), attached, length);
    }
    return ::sendmsg(socket, &message, MSG_NOSIGNAL) >= 0;
}

} // namespace quorel::fuzz
