// ICMP echo over the system's helper functions, seen through the echo probe
// that uses it on every system. Only the loopback address is pinged.
#include "services/diag/IcmpProbe.h"
#include "platform/icmp/IcmpSocket.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace platform;

namespace {

struct AddressCase
{
    const char *text;
    uint32_t address; // network order, as the bytes lie in memory
};

// Copying the bytes keeps their order in memory whatever the processor's own order. On
// little-endian x86, bytes(127, 0, 0, 1) is the number 0x0100007F.
uint32_t bytes(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    const uint8_t parts[4] = {a, b, c, d};
    uint32_t value;
    std::memcpy(&value, parts, sizeof value);
    return value;
}

} // namespace

TEST(WinIcmp, addressText)
{
    const AddressCase cases[] = {
        {"127.0.0.1", bytes(127, 0, 0, 1)},
        {"10.20.30.255", bytes(10, 20, 30, 255)},
        {"0.0.0.0", 0},
        {"256.0.0.1", 0xFFFFFFFFu},
        {"1.2.3", 0xFFFFFFFFu},
        {"1.2.3.4.5", 0xFFFFFFFFu},
        {" 1.2.3.4", 0xFFFFFFFFu},
        {"1.2.3.4 ", 0xFFFFFFFFu},
        {"1..3.4", 0xFFFFFFFFu},
        {"0001.2.3.4", 0xFFFFFFFFu},
        {"a.b.c.d", 0xFFFFFFFFu},
        {"", 0xFFFFFFFFu},
    };
    for (const AddressCase &item : cases)
        EXPECT_EQ(icmpAddressFromText(item.text), item.address) << item.text;
}

TEST(WinIcmp, loopbackAnswersEveryEchoInOrder)
{
    diag::IcmpProbe probe;
    ASSERT_EQ(diag::icmpProbeOpen(&probe), 0);
    EXPECT_EQ(icmpSocketKind(probe.socket), IcmpSocketKind::Datagram);
    // All three echoes go through one open probe, so a reply left over from one would show up in
    // the next.
    for (int i = 0; i < 3; ++i) {
        diag::EchoReply reply;
        ASSERT_TRUE(diag::icmpProbePing(&probe, "127.0.0.1", &reply, 3000)) << "echo " << i;
        EXPECT_GT(reply.ttl, 0u);
        EXPECT_LT(reply.roundTripMs, 3000u);
        EXPECT_EQ(reply.dataBytes, uint32_t(diag::kEchoDataSize));
    }
    diag::icmpProbeRelease(&probe);
}

TEST(WinIcmp, replyIsTheEchoReplyMessageOfTheRequest)
{
    IcmpSocket *socket = nullptr;
    ASSERT_EQ(icmpSocketOpen(&socket), 0);
    uint8_t request[diag::kEchoRequestSize];
    // The identifier, sequence and last value all differ, so fields swapped on the way would fail
    // the comparison below.
    diag::icmpBuildEchoRequest(request, 0x1234, 0xBEEF, 0xCAFEF00D);
    ASSERT_EQ(icmpSocketSend(socket, icmpAddressFromText("127.0.0.1"), request, sizeof request), 0);
    ASSERT_EQ(icmpSocketWait(socket, 5000), 1);
    uint8_t reply[64] = {};
    IcmpDatagram datagram;
    ASSERT_EQ(icmpSocketReceive(socket, reply, sizeof reply, &datagram), 1);
    ASSERT_EQ(datagram.length, sizeof request);
    EXPECT_EQ(reply[0], 0); // echo reply
    // The comparison starts after type, code and checksum. The type changes from 8 in a request to
    // 0 in a reply, and the checksum changes with it.
    EXPECT_EQ(std::memcmp(reply + 4, request + 4, sizeof request - 4), 0); // identifier, sequence, data
    // An Internet checksum taken over a message that already contains its correct checksum comes
    // out as 0.
    EXPECT_EQ(diag::icmpChecksum(reply, datagram.length), 0);
    EXPECT_GT(datagram.ttl, 0);
    // Nothing else is waiting; a cut reply keeps its start.
    EXPECT_EQ(icmpSocketReceive(socket, reply, sizeof reply, &datagram), 0);
    ASSERT_EQ(icmpSocketSend(socket, icmpAddressFromText("127.0.0.1"), request, sizeof request), 0);
    ASSERT_EQ(icmpSocketWait(socket, 5000), 1);
    // There is room for only 10 bytes. The call still succeeds, and the length it gives is what
    // was stored, not the size of the full reply.
    ASSERT_EQ(icmpSocketReceive(socket, reply, 10, &datagram), 1);
    EXPECT_EQ(datagram.length, 10u);
    icmpSocketClose(socket);
}

TEST(WinIcmp, onlyEchoRequestsAreSent)
{
    IcmpSocket *socket = nullptr;
    ASSERT_EQ(icmpSocketOpen(&socket), 0);
    uint8_t message[16] = {13}; // a timestamp request
    EXPECT_LT(icmpSocketSend(socket, icmpAddressFromText("127.0.0.1"), message, sizeof message), 0);
    // Four bytes are less than the 8-byte header of an echo request.
    EXPECT_LT(icmpSocketSend(socket, icmpAddressFromText("127.0.0.1"), message, 4), 0);
    // A wait that runs out gives 0: the refused sends left no reply pending.
    EXPECT_EQ(icmpSocketWait(socket, 10), 0);
    icmpSocketClose(socket);
    // Closing a null socket is allowed.
    icmpSocketClose(nullptr);
}
