#include "services/diag/IcmpProbe.h"

#include "platform/icmp/IcmpSocket.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

namespace diag {

namespace {

constexpr uint8_t kEchoReply = 0;
constexpr uint8_t kEchoRequest = 8;
constexpr uint32_t kWaitSliceMs = 100;
constexpr size_t kReceiveCapacity = 256;
// ICMP type, code, checksum, identifier, sequence and the send clock.
constexpr size_t kEchoHeaderSize = 12;

// Shared by every probe of the process, so a second probe does not repeat the
// sequence numbers of the first. The first request carries 1; 65535 wraps to 0.
std::atomic<uint16_t> g_sequence{0};
std::atomic<uint64_t> g_tickBaseline{0};
std::atomic<uint64_t> g_wallBaseline{0};

template<typename T>
T readHostOrder(const uint8_t *bytes)
{
    T value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

template<typename T>
void writeHostOrder(uint8_t *bytes, T value)
{
    std::memcpy(bytes, &value, sizeof value);
}

void setOnce(std::atomic<uint64_t> &baseline, uint64_t value)
{
    uint64_t unset = 0;
    baseline.compare_exchange_strong(unset, value);
}

} // namespace

int icmpProbeOpen(IcmpProbe *probe)
{
    *probe = IcmpProbe();
    probe->identifier = platform::icmpProcessIdentifier();
    const int result = platform::icmpSocketOpen(&probe->socket);
    if (result != 0) {
        std::fprintf(stderr, "socket() failed:%d\n", -result);
        return result;
    }
    probe->packet = new (std::nothrow) uint8_t[kEchoRequestSize];
    probe->ready = probe->packet != nullptr;
    return probe->ready ? 0 : -ENOMEM;
}

void icmpProbeRelease(IcmpProbe *probe)
{
    platform::icmpSocketClose(probe->socket);
    delete[] probe->packet;
    *probe = IcmpProbe();
}

bool icmpProbePing(IcmpProbe *probe, const char *addressText, EchoReply *reply, uint32_t timeoutMs)
{
    if (!addressText)
        return false;
    return icmpProbePingAddress(probe, platform::icmpAddressFromText(addressText), reply, timeoutMs);
}

bool icmpProbePingAddress(IcmpProbe *probe, uint32_t address, EchoReply *reply, uint32_t timeoutMs)
{
    if (!probe || !probe->ready)
        return false;
    const uint32_t sendClock = icmpClockMs();
    const uint16_t sequence = ++g_sequence;
    icmpBuildEchoRequest(probe->packet, probe->identifier, sequence, sendClock);
    if (platform::icmpSocketSend(probe->socket, address, probe->packet, kEchoRequestSize) != 0)
        return false;
    if (!reply)
        return true;

    // A raw socket sees all ICMP traffic of the host, our own request among
    // it on loopback: only an echo reply with our identifier and this
    // sequence counts. A datagram socket gets only replies to itself, but
    // the system put its own identifier in, so the sequence decides there.
    const bool raw = platform::icmpSocketKind(probe->socket) == platform::IcmpSocketKind::Raw;
    uint8_t buffer[kReceiveCapacity];
    for (;;) {
        if (platform::icmpSocketWait(probe->socket, kWaitSliceMs) > 0) {
            std::memset(buffer, 0, sizeof buffer);
            platform::IcmpDatagram datagram;
            const uint32_t receiveClock = icmpClockMs();
            if (platform::icmpSocketReceive(probe->socket, buffer, sizeof buffer, &datagram) > 0) {
                const size_t ipHeader = raw ? size_t(buffer[0] & 0x0F) * 4 : 0;
                const uint8_t *icmp = buffer + ipHeader;
                const bool complete = datagram.length >= ipHeader + kEchoHeaderSize;
                if (complete && icmp[0] == kEchoReply
                    && (!raw || readHostOrder<uint16_t>(icmp + 4) == probe->identifier)
                    && readHostOrder<uint16_t>(icmp + 6) == sequence) {
                    reply->sequence = sequence;
                    reply->roundTripMs = receiveClock - readHostOrder<uint32_t>(icmp + 8);
                    reply->dataBytes = uint32_t(datagram.length - ipHeader - kEchoHeaderSize);
                    reply->ttl = raw ? buffer[8] : uint32_t(datagram.ttl < 0 ? 0 : datagram.ttl);
                    return true;
                }
            }
        }
        if (icmpClockMs() - sendClock >= timeoutMs)
            return false;
    }
}

void icmpBuildEchoRequest(uint8_t *packet, uint16_t identifier, uint16_t sequence, uint32_t sendClock)
{
    std::memset(packet, 0, kEchoRequestSize);
    packet[0] = kEchoRequest;
    packet[1] = 0;
    writeHostOrder(packet + 4, identifier);
    writeHostOrder(packet + 6, sequence);
    writeHostOrder(packet + 8, sendClock);
    // The sum is over bytes as they lie in memory, so storing it the same way
    // puts it on the wire in the order the receiver checks.
    writeHostOrder(packet + 2, icmpChecksum(packet, kEchoRequestSize));
}

uint16_t icmpChecksum(const uint8_t *data, size_t length)
{
    uint32_t sum = 0;
    size_t i = 0;
    for (; i + 1 < length; i += 2)
        sum += readHostOrder<uint16_t>(data + i);
    if (i < length) {
        // The odd byte is the first byte of a zero-padded word.
        uint8_t last[2] = {data[i], 0};
        sum += readHostOrder<uint16_t>(last);
    }
    sum = (sum >> 16) + (sum & 0xFFFF);
    sum += sum >> 16;
    return uint16_t(~sum & 0xFFFF);
}

uint32_t icmpClockMs()
{
    using namespace std::chrono;
    const auto wall = uint64_t(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
    const auto tick = uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    setOnce(g_wallBaseline, wall);
    setOnce(g_tickBaseline, tick);
    return uint32_t(g_tickBaseline.load() + (wall - g_wallBaseline.load()));
}

} // namespace diag
