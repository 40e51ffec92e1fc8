#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {
struct IcmpSocket;
}

namespace diag {

// One ICMP echo request to an IPv4 address and the wait for its reply: the
// engine of the ping diagnostic. A plain record with free operations, no Qt;
// a probe is used by one thread at a time and serves any number of pings.

// The echo request: 8 bytes of ICMP header, the 4-byte send clock and 32
// zero bytes of data.
constexpr size_t kEchoRequestSize = 44;
constexpr size_t kEchoDataSize = 32;

struct EchoReply
{
    uint16_t sequence = 0;
    uint32_t roundTripMs = 0; // receive clock minus the send clock the reply echoes
    uint32_t dataBytes = 0;   // bytes after the header and send clock: 32 for ours
    uint32_t ttl = 0;         // of the reply's IP header
};

struct IcmpProbe
{
    platform::IcmpSocket *socket = nullptr;
    uint16_t identifier = 0; // low 16 bits of the process id
    uint8_t *packet = nullptr;
    bool ready = false;
};

// Opens the probe's socket and packet buffer. When no ICMP socket may be
// opened it writes "socket() failed:" and the error code to standard error and
// leaves the probe not ready; every ping then fails at once. 0 or the negated
// error code.
int icmpProbeOpen(IcmpProbe *probe);

// Closes the socket and frees the buffer; the probe is then not ready.
void icmpProbeRelease(IcmpProbe *probe);

// Pings dotted IPv4 text (text that is not an address becomes the all-ones
// address, which cannot be pinged). Null text returns false.
bool icmpProbePing(IcmpProbe *probe, const char *addressText, EchoReply *reply, uint32_t timeoutMs);

// Sends one echo request to address (network order) and, when reply is given,
// waits in 100 ms slices until the matching echo reply arrives (true, reply
// filled) or timeoutMs have passed since the send (false, reply untouched).
// Without reply it returns true as soon as the request is sent.
bool icmpProbePingAddress(IcmpProbe *probe, uint32_t address, EchoReply *reply, uint32_t timeoutMs);

// Fills packet (kEchoRequestSize bytes) with an echo request. Identifier,
// sequence and clock are stored in host byte order: only this probe reads
// them back, from the reply that echoes them.
void icmpBuildEchoRequest(uint8_t *packet, uint16_t identifier, uint16_t sequence, uint32_t sendClock);

// The Internet checksum of RFC 1071.
uint16_t icmpChecksum(const uint8_t *data, size_t length);

// Milliseconds on the probe's clock, shared by every probe of the process:
// the system tick count at the first call plus the wall-clock time passed
// since, truncated to 32 bits. Round trips are differences of two readings.
uint32_t icmpClockMs();

} // namespace diag
