// Linux implementation of IcmpSocket.h over BSD sockets: SOCK_RAW needs
// CAP_NET_RAW; SOCK_DGRAM with IPPROTO_ICMP (the "ping socket") is open to the
// groups in net.ipv4.ping_group_range.
#include "platform/icmp/IcmpSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

struct IcmpSocket
{
    int fd = -1;
    IcmpSocketKind kind = IcmpSocketKind::Raw;
};

int icmpSocketOpen(IcmpSocket **socket)
{
    *socket = nullptr;
    IcmpSocketKind kind = IcmpSocketKind::Raw;
    int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) {
        kind = IcmpSocketKind::Datagram;
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
        if (fd < 0)
            return -errno;
        // Without an IP header the TTL is only known from ancillary data.
        const int on = 1;
        if (setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof on) != 0) {
            const int error = errno;
            ::close(fd);
            return -error;
        }
    }
    *socket = new IcmpSocket{fd, kind};
    return 0;
}

IcmpSocketKind icmpSocketKind(const IcmpSocket *socket)
{
    return socket->kind;
}

uint16_t icmpProcessIdentifier()
{
    return uint16_t(::getpid() & 0xFFFF);
}

uint32_t icmpAddressFromText(const char *text)
{
    return inet_addr(text);
}

int icmpSocketSend(IcmpSocket *socket, uint32_t address, const uint8_t *message, size_t length)
{
    sockaddr_in target;
    std::memset(&target, 0, sizeof target);
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = address;
    const ssize_t sent = ::sendto(socket->fd, message, length, MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr *>(&target), sizeof target);
    if (sent < 0)
        return -errno;
    return sent == ssize_t(length) ? 0 : -EMSGSIZE;
}

int icmpSocketWait(IcmpSocket *socket, uint32_t timeoutMs)
{
    pollfd entry{socket->fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, int(timeoutMs));
    if (ready < 0)
        return errno == EINTR ? 0 : -errno;
    return ready > 0 && (entry.revents & POLLIN) ? 1 : 0;
}

int icmpSocketReceive(IcmpSocket *socket, uint8_t *buffer, size_t capacity, IcmpDatagram *datagram)
{
    iovec part{buffer, capacity};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message;
    std::memset(&message, 0, sizeof message);
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t received = ::recvmsg(socket->fd, &message, MSG_DONTWAIT);
    if (received < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -errno;
    datagram->length = size_t(received);
    datagram->ttl = -1;
    for (cmsghdr *item = CMSG_FIRSTHDR(&message); item; item = CMSG_NXTHDR(&message, item)) {
        if (item->cmsg_level == IPPROTO_IP && item->cmsg_type == IP_TTL && item->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int ttl = 0;
            std::memcpy(&ttl, CMSG_DATA(item), sizeof ttl);
            datagram->ttl = ttl;
        }
    }
    return 1;
}

void icmpSocketClose(IcmpSocket *socket)
{
    if (!socket)
        return;
    ::close(socket->fd);
    delete socket;
}

} // namespace platform
