// Systems without ICMP sockets yet: opening fails with ENOSYS, which the echo
// probe reports like any other refused socket.
#include "platform/icmp/IcmpSocket.h"

#include <cerrno>

namespace platform {

struct IcmpSocket
{
};

int icmpSocketOpen(IcmpSocket **socket)
{
    *socket = nullptr;
    return -ENOSYS;
}

// No socket is ever opened, so the calls below never get one.
IcmpSocketKind icmpSocketKind(const IcmpSocket *)
{
    return IcmpSocketKind::Raw;
}

uint16_t icmpProcessIdentifier()
{
    return 0;
}

uint32_t icmpAddressFromText(const char *)
{
    return 0xFFFFFFFFu;
}

int icmpSocketSend(IcmpSocket *, uint32_t, const uint8_t *, size_t)
{
    return -ENOSYS;
}

int icmpSocketWait(IcmpSocket *, uint32_t)
{
    return -ENOSYS;
}

int icmpSocketReceive(IcmpSocket *, uint8_t *, size_t, IcmpDatagram *)
{
    return -ENOSYS;
}

void icmpSocketClose(IcmpSocket *socket)
{
    delete socket;
}

} // namespace platform
