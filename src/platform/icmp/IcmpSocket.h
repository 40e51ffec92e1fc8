#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// An IPv4 socket for ICMP echo: plain functions over an opaque record and
// integer results (0 or a positive count for success, a negated system error
// code for failure), no Qt, so the echo probe can sit directly on top of it.
struct IcmpSocket;

enum class IcmpSocketKind {
    // Receives a copy of every ICMP datagram the host gets, IP header
    // included, and sends the echo identifier it is given.
    Raw,
    // The unprivileged ICMP datagram socket: the system owns the echo
    // identifier and passes this socket only the replies to its own requests,
    // without the IP header; the TTL comes with each datagram separately.
    Datagram,
};

struct IcmpDatagram
{
    size_t length = 0; // bytes stored in the caller's buffer
    int ttl = -1;      // the TTL delivered beside the datagram, or -1
};

// Opens a raw socket where the process may, the datagram socket otherwise.
// On failure *socket stays null and the error is that of the last attempt.
int icmpSocketOpen(IcmpSocket **socket);

IcmpSocketKind icmpSocketKind(const IcmpSocket *socket);

// The echo identifier of this process's requests: the low 16 bits of its
// process id, so concurrent probes of different processes tell their replies
// apart on a raw socket.
uint16_t icmpProcessIdentifier();

// Dotted IPv4 text to an address in network order; the all-ones address for
// text that is not an address.
uint32_t icmpAddressFromText(const char *text);

// Sends one ICMP message to address (network order).
int icmpSocketSend(IcmpSocket *socket, uint32_t address, const uint8_t *message, size_t length);

// Waits up to timeoutMs for a datagram to read: 1 when one is there, 0 when
// the time ran out.
int icmpSocketWait(IcmpSocket *socket, uint32_t timeoutMs);

// Takes one waiting datagram without blocking: 1 when one was taken (a longer
// one is cut to capacity), 0 when none was waiting.
int icmpSocketReceive(IcmpSocket *socket, uint8_t *buffer, size_t capacity, IcmpDatagram *datagram);

// Closes the socket and frees the record; null is allowed.
void icmpSocketClose(IcmpSocket *socket);

} // namespace platform
