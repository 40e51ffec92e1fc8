#include "services/diag/IcmpProbe.h"
#include "platform/icmp/IcmpSocket.h"

#include "NetworkNamespace.h"

#include <QElapsedTimer>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace diag;

namespace {

// A time limit far beyond any normal wait: a call that must return without
// waiting is given this one and checked against half of it.
constexpr uint32_t kLongWaitMs = 60000;

// A probe that is released however the test leaves.
struct OpenProbe
{
    IcmpProbe probe;
    int result;
    OpenProbe() { result = icmpProbeOpen(&probe); }
    ~OpenProbe() { icmpProbeRelease(&probe); }
};

uint32_t loopback()
{
    return htonl(INADDR_LOOPBACK);
}

QByteArray bytes(std::initializer_list<uint8_t> list)
{
    return QByteArray(reinterpret_cast<const char *>(list.begin()), int(list.size()));
}

// Another program's ICMP traffic, made by hand on a raw socket of the test.
class Forger
{
public:
    Forger() : m_fd(::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP)) {}
    ~Forger() { if (m_fd >= 0) ::close(m_fd); }
    bool isOpen() const { return m_fd >= 0; }

    // Sends an echo message to 127.0.0.1 and waits until it has come in on
    // the test's own raw socket, so it is queued on the probe's one as well.
    bool send(uint8_t type, uint16_t identifier, uint16_t sequence, uint32_t sendClock)
    {
        uint8_t packet[kEchoRequestSize];
        icmpBuildEchoRequest(packet, identifier, sequence, sendClock);
        packet[0] = type;
        packet[2] = packet[3] = 0;
        const uint16_t sum = icmpChecksum(packet, sizeof packet);
        memcpy(packet + 2, &sum, 2);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_addr.s_addr = loopback();
        if (::sendto(m_fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr *>(&target), sizeof target) < 0)
            return false;
        return awaitEcho(type, identifier, &sequence);
    }

    // Waits for an echo message of this type and identifier (and sequence,
    // when *sequence is not 0) and tells its sequence.
    bool awaitEcho(uint8_t type, uint16_t identifier, uint16_t *sequence)
    {
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 2000) {
            pollfd entry{m_fd, POLLIN, 0};
            if (::poll(&entry, 1, 100) <= 0)
                continue;
            uint8_t in[256] = {};
            const ssize_t n = ::recv(m_fd, in, sizeof in, 0);
            const size_t header = size_t(in[0] & 0x0F) * 4;
            if (n < ssize_t(header + 12) || in[header] != type)
                continue;
            uint16_t seenIdentifier;
            uint16_t seenSequence;
            memcpy(&seenIdentifier, in + header + 4, 2);
            memcpy(&seenSequence, in + header + 6, 2);
            if (seenIdentifier == identifier && (*sequence == 0 || *sequence == seenSequence)) {
                *sequence = seenSequence;
                return true;
            }
        }
        return false;
    }

private:
    int m_fd;
};

} // namespace

class tst_IcmpProbe : public QObject
{
    Q_OBJECT

private slots:
    // First, so that its ping is the first of the process.
    void pingLoopbackRaw();
    void checksum_data();
    void checksum();
    void echoRequestLayout();
    void forgedReplies_data();
    void forgedReplies();
    void withoutReplyRecord();
    void unusableAddress_data();
    void unusableAddress();
    void timeoutsWithoutReplies();
    void pingAsUnprivilegedUser();
    void socketRefused();
};

void tst_IcmpProbe::pingLoopbackRaw()
{
    if (geteuid() != 0)
        QSKIP("raw ICMP sockets need root");
    OpenProbe open;
    QCOMPARE(open.result, 0);
    QVERIFY(open.probe.ready);
    QCOMPARE(platform::icmpSocketKind(open.probe.socket), platform::IcmpSocketKind::Raw);
    QCOMPARE(open.probe.identifier, uint16_t(getpid() & 0xFFFF));

    EchoReply reply;
    QVERIFY(icmpProbePing(&open.probe, "127.0.0.1", &reply, 2000));
    QCOMPARE(reply.sequence, uint16_t(1));
    QCOMPARE(reply.dataBytes, 32u);
    QCOMPARE(reply.ttl, 64u);
    QVERIFY2(reply.roundTripMs <= 2000, QByteArray::number(reply.roundTripMs));

    QVERIFY(icmpProbePing(&open.probe, "127.0.0.1", &reply, 2000));
    QCOMPARE(reply.sequence, uint16_t(2));
}

void tst_IcmpProbe::checksum_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("expected"); // as it lies in the packet

    QTest::newRow("rfc1071-example") << bytes({0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}) << bytes({0x22, 0x0d});
    QTest::newRow("odd-length") << bytes({0x01, 0x02, 0x03}) << bytes({0xfb, 0xfd});
    QTest::newRow("carry-folded-twice") << bytes({0xff, 0xff, 0xff, 0xff, 0x00, 0x01}) << bytes({0xff, 0xfe});
    QTest::newRow("zeros") << QByteArray(44, '\0') << bytes({0xff, 0xff});
    QTest::newRow("empty") << QByteArray() << bytes({0xff, 0xff});
}

void tst_IcmpProbe::checksum()
{
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, expected);
    const uint16_t sum = icmpChecksum(reinterpret_cast<const uint8_t *>(data.constData()), size_t(data.size()));
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(&sum), 2).toHex(), expected.toHex());
}

void tst_IcmpProbe::echoRequestLayout()
{
    uint8_t packet[kEchoRequestSize];
    memset(packet, 0xAA, sizeof packet);
    icmpBuildEchoRequest(packet, 0x1234, 0x0102, 0xA1B2C3D4);
    const QByteArray wire(reinterpret_cast<const char *>(packet), sizeof packet);
    QCOMPARE(wire.size(), 44);
    QCOMPARE(wire.left(2).toHex(), QByteArray("0800"));
    // Identifier, sequence and clock in this machine's (little-endian) order.
    QCOMPARE(wire.mid(4, 8).toHex(), QByteArray("34120201d4c3b2a1"));
    QCOMPARE(wire.mid(12), QByteArray(32, '\0'));
    // A correct checksum makes the whole message sum to zero.
    QCOMPARE(icmpChecksum(packet, sizeof packet), uint16_t(0));
}

void tst_IcmpProbe::forgedReplies_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("identifierOffset");
    QTest::addColumn<int>("sequenceOffset");
    QTest::addColumn<bool>("taken");

    QTest::newRow("matching-reply-is-taken") << 0 << 0 << 0 << true;
    QTest::newRow("other-programs-identifier") << 0 << 1 << 0 << false;
    QTest::newRow("older-sequence") << 0 << 0 << -1 << false;
    QTest::newRow("echo-request-not-reply") << 8 << 0 << 0 << false;
}

void tst_IcmpProbe::forgedReplies()
{
    QFETCH(int, type);
    QFETCH(int, identifierOffset);
    QFETCH(int, sequenceOffset);
    QFETCH(bool, taken);
    if (!NetworkNamespace::inside()) {
        // Where nothing answers echo requests, only the forged reply can.
        KESTRIN_RERUN_IN_NETWORK_NAMESPACE(NetworkNamespace::silentLoopback());
        return;
    }

    OpenProbe open;
    QVERIFY(open.probe.ready);
    Forger forger;
    QVERIFY(forger.isOpen());
    // The probe's own request, seen on the wire, tells its sequence.
    QVERIFY(icmpProbePing(&open.probe, "127.0.0.1", nullptr, 0));
    uint16_t sent = 0;
    QVERIFY(forger.awaitEcho(8, open.probe.identifier, &sent));
    const uint16_t next = uint16_t(sent + 1);

    // Claims to have been sent 5 s ago: taken, that shows in the round trip.
    QVERIFY(forger.send(uint8_t(type), uint16_t(open.probe.identifier + identifierOffset),
                        uint16_t(next + sequenceOffset), icmpClockMs() - 5000));
    EchoReply reply;
    reply.sequence = 777;
    QCOMPARE(icmpProbePing(&open.probe, "127.0.0.1", &reply, 300), taken);
    if (taken) {
        QCOMPARE(reply.sequence, next);
        QCOMPARE(reply.dataBytes, 32u);
        QVERIFY2(reply.roundTripMs >= 5000 && reply.roundTripMs < 5000 + kLongWaitMs / 2,
                 QByteArray::number(reply.roundTripMs));
    } else {
        QCOMPARE(reply.sequence, uint16_t(777));
    }
}

void tst_IcmpProbe::withoutReplyRecord()
{
    OpenProbe open;
    if (!open.probe.ready)
        QSKIP("no ICMP socket may be opened here");
    QElapsedTimer timer;
    timer.start();
    QVERIFY(icmpProbePing(&open.probe, "127.0.0.1", nullptr, kLongWaitMs));
    // Returned without waiting for the reply (the bound is loose on purpose:
    // a loaded machine must not fail this).
    QVERIFY2(timer.elapsed() < kLongWaitMs / 2, QByteArray::number(timer.elapsed()));
}

void tst_IcmpProbe::unusableAddress_data()
{
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<bool>("null");
    QTest::newRow("no-text") << QByteArray() << true;
    // Not an address: the all-ones broadcast address, which may not be pinged.
    QTest::newRow("not-an-address") << QByteArray("not-an-address") << false;
}

void tst_IcmpProbe::unusableAddress()
{
    QFETCH(QByteArray, address);
    QFETCH(bool, null);
    OpenProbe open;
    if (!open.probe.ready)
        QSKIP("no ICMP socket may be opened here");
    EchoReply reply;
    reply.sequence = 777;
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!icmpProbePing(&open.probe, null ? nullptr : address.constData(), &reply, kLongWaitMs));
    QVERIFY2(timer.elapsed() < kLongWaitMs / 2, QByteArray::number(timer.elapsed()));
    QCOMPARE(reply.sequence, uint16_t(777));
}

void tst_IcmpProbe::timeoutsWithoutReplies()
{
    if (!NetworkNamespace::inside()) {
        KESTRIN_RERUN_IN_NETWORK_NAMESPACE(NetworkNamespace::silentLoopback());
        return;
    }
    // Nothing answers echo requests in this namespace.
    OpenProbe open;
    QVERIFY(open.probe.ready);
    EchoReply reply;
    reply.sequence = 777;
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!icmpProbePing(&open.probe, "127.0.0.1", &reply, 0));
    QVERIFY2(timer.elapsed() < kLongWaitMs / 2, QByteArray::number(timer.elapsed()));

    timer.restart();
    QVERIFY(!icmpProbePing(&open.probe, "127.0.0.1", &reply, 300));
    // The whole time limit is waited, and not much more (how much more is
    // the benchmark's concern, not a test's).
    QVERIFY2(timer.elapsed() >= 300 && timer.elapsed() < 300 + kLongWaitMs / 2, QByteArray::number(timer.elapsed()));
    QCOMPARE(reply.sequence, uint16_t(777));
}

void tst_IcmpProbe::pingAsUnprivilegedUser()
{
    if (!NetworkNamespace::inside()) {
        KESTRIN_RERUN_IN_NETWORK_NAMESPACE(QStringLiteral("ip link set lo up\n"
                                                          "echo '0 2147483647' > /proc/sys/net/ipv4/ping_group_range"),
                                           QStringLiteral("65534"));
        return;
    }
    QVERIFY(geteuid() != 0);
    OpenProbe open;
    QCOMPARE(open.result, 0);
    QCOMPARE(platform::icmpSocketKind(open.probe.socket), platform::IcmpSocketKind::Datagram);

    // A fresh process: its first request carries sequence 1.
    EchoReply reply;
    QVERIFY(icmpProbePing(&open.probe, "127.0.0.1", &reply, 2000));
    QCOMPARE(reply.sequence, uint16_t(1));
    QCOMPARE(reply.dataBytes, 32u);
    QCOMPARE(reply.ttl, 64u);
    QVERIFY2(reply.roundTripMs <= 2000, QByteArray::number(reply.roundTripMs));
    QVERIFY(icmpProbePing(&open.probe, "127.0.0.1", &reply, 2000));
    QCOMPARE(reply.sequence, uint16_t(2));
}

void tst_IcmpProbe::socketRefused()
{
    if (!NetworkNamespace::inside()) {
        KESTRIN_RERUN_IN_NETWORK_NAMESPACE(QStringLiteral("ip link set lo up\n"
                                                          "echo '1 0' > /proc/sys/net/ipv4/ping_group_range"),
                                           QStringLiteral("65534"));
        QVERIFY2(QByteArray(NetworkNamespace::lastOutput()).contains("socket() failed:13\n"),
                 NetworkNamespace::lastOutput());
        return;
    }
    // Neither a raw socket nor the ping group is open to this user.
    OpenProbe open;
    QCOMPARE(open.result, -EACCES);
    QVERIFY(!open.probe.ready);
    EchoReply reply;
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!icmpProbePing(&open.probe, "127.0.0.1", &reply, kLongWaitMs));
    QVERIFY(!icmpProbePing(&open.probe, "127.0.0.1", nullptr, kLongWaitMs));
    QVERIFY2(timer.elapsed() < kLongWaitMs / 2, QByteArray::number(timer.elapsed()));
}

QTEST_GUILESS_MAIN(tst_IcmpProbe)
#include "tst_icmpprobe.moc"
