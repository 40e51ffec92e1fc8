#include "services/diag/NetworkDiagnostics.h"

#include "NetworkNamespace.h"

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <unistd.h>

using diag::NetworkDiagnostics;

Q_DECLARE_METATYPE(QNetworkInterface::InterfaceFlags)

class tst_NetworkDiagnostics : public QObject
{
    Q_OBJECT

private slots:
    void adapterQualifies_data();
    void adapterQualifies();
    void adaptersInNamespace();
    void pingReport_data();
    void pingReport();
    void pingUnresolvableHost();
    void pingWithoutReplies();
    void downloadCheckLeavesThePool();
    void uploadCheckNames();
    void postCheckUrl_data();
    void postCheckUrl();
};

void tst_NetworkDiagnostics::adapterQualifies_data()
{
    using F = QNetworkInterface;
    const F::InterfaceFlags all = F::IsUp | F::IsRunning | F::CanBroadcast | F::CanMulticast;
    QTest::addColumn<F::InterfaceFlags>("flags");
    QTest::addColumn<QString>("label");
    QTest::addColumn<bool>("qualifies");

    QTest::newRow("ethernet") << all << "eth0" << true;
    QTest::newRow("down") << (all & ~F::InterfaceFlags(F::IsUp)) << "eth0" << false;
    QTest::newRow("no-carrier") << (all & ~F::InterfaceFlags(F::IsRunning)) << "eth0" << false;
    QTest::newRow("point-to-point") << ((all & ~F::InterfaceFlags(F::CanBroadcast)) | F::IsPointToPoint) << "tun0" << false;
    QTest::newRow("no-multicast") << (all & ~F::InterfaceFlags(F::CanMulticast)) << "eth0" << false;
    QTest::newRow("loopback") << (all | F::IsLoopBack) << "lo" << false;
    QTest::newRow("vmware") << all << "VMware Network Adapter VMnet8" << false;
    QTest::newRow("vmware-lower-case-is-kept") << all << "vmware0" << true;
}

void tst_NetworkDiagnostics::adapterQualifies()
{
    QFETCH(QNetworkInterface::InterfaceFlags, flags);
    QFETCH(QString, label);
    QFETCH(bool, qualifies);
    QCOMPARE(NetworkDiagnostics::adapterQualifies(flags, label), qualifies);
}

void tst_NetworkDiagnostics::adaptersInNamespace()
{
    if (!NetworkNamespace::inside()) {
        // kst0: two IPv4 addresses (and an IPv6 link-local one), peer kstp
        // up without addresses; VMware8: named like a virtual adapter; kst1:
        // up but without carrier, its peer left down.
        const QString setup = QStringLiteral(
            "ip link set lo up\n"
            "ip link add kst0 type veth peer name kstp\n"
            "ip addr add 10.77.0.1/24 dev kst0\n"
            "ip addr add 10.78.0.1/16 dev kst0\n"
            "ip link set kstp up\n"
            "ip link set kst0 up\n"
            "ip link add VMware8 type veth peer name vmp\n"
            "ip addr add 10.79.0.1/24 dev VMware8\n"
            "ip link set vmp up\n"
            "ip link set VMware8 up\n"
            "ip link add kst1 type veth peer name kst2\n"
            "ip addr add 10.80.0.1/24 dev kst1\n"
            "ip link set kst1 up\n"
            // Carrier is reported a moment after both ends are up.
            "for i in $(seq 50); do\n"
            "  [ \"$(cat /sys/class/net/kst0/operstate)/$(cat /sys/class/net/VMware8/operstate)\" = up/up ] && break\n"
            "  sleep 0.1\n"
            "done\n");
        KESTRIN_RERUN_IN_NETWORK_NAMESPACE(setup);
        return;
    }

    QFile macFile(QStringLiteral("/sys/class/net/kst0/address"));
    QVERIFY(macFile.open(QIODevice::ReadOnly));
    const QString mac = QString::fromLatin1(macFile.readAll().trimmed()).toUpper();
    const QString expected = QStringLiteral("kst0@%1#kst0$10.77.0.1¥255.255.255.0&"
                                            "kst0@%1#kst0$10.78.0.1¥255.255.0.0&").arg(mac);
    NetworkDiagnostics diagnostics;
    QCOMPARE(diagnostics.networkInfo(), expected);
    // 127.0.0.1 and ::1 come first and are skipped.
    QCOMPARE(NetworkDiagnostics::localIp(), QStringLiteral("10.77.0.1"));
}

void tst_NetworkDiagnostics::pingReport_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("count");
    QTest::newRow("dotted") << "127.0.0.1" << 3;
    QTest::newRow("host-name") << "localhost" << 1;
    QTest::newRow("count-zero-header-only") << "127.0.0.1" << 0;
}

void tst_NetworkDiagnostics::pingReport()
{
    QFETCH(QString, host);
    QFETCH(int, count);
    if (geteuid() != 0)
        QSKIP("pinging from the machine's own namespace needs root here");
    NetworkDiagnostics diagnostics;
    const QString report = diagnostics.ping(count, host);
    const QString piece = QStringLiteral("   Reply from %1: bytes = 32 time = \\d+ ms TTL = 64").arg(QRegularExpression::escape(host));
    const QRegularExpression pattern(QStringLiteral("^Pinging %1\\(127\\.0\\.0\\.1\\) with 32 bytes of data: (%2){%3}$")
                                         .arg(QRegularExpression::escape(host), piece)
                                         .arg(count));
    QVERIFY2(pattern.match(report).hasMatch(), qPrintable(report));
}

void tst_NetworkDiagnostics::pingUnresolvableHost()
{
    NetworkDiagnostics diagnostics;
    QSignalSpy errors(&diagnostics, &NetworkDiagnostics::taskError);
    QTest::ignoreMessage(QtDebugMsg, "ping detection gethostbyname error");
    QCOMPARE(diagnostics.ping(2, QStringLiteral("no-such-host.invalid")), QString());
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("ping detection gethostbyname error"));
}

void tst_NetworkDiagnostics::pingWithoutReplies()
{
    if (!NetworkNamespace::inside()) {
        KESTRIN_RERUN_IN_NETWORK_NAMESPACE(NetworkNamespace::silentLoopback());
        return;
    }
    NetworkDiagnostics diagnostics;
    QCOMPARE(diagnostics.ping(2, QStringLiteral("127.0.0.1")),
             QStringLiteral("Pinging 127.0.0.1(127.0.0.1) with 32 bytes of data: "
                            "   Request timed out.   Request timed out."));
}

void tst_NetworkDiagnostics::downloadCheckLeavesThePool()
{
    NetworkDiagnostics diagnostics;
    std::atomic<QThread *> emittedOn{nullptr};
    QThread *deliveredOn = nullptr;
    QStringList arguments;
    connect(&diagnostics, &NetworkDiagnostics::downloadRequested, this,
            [&](const QString &, const QString &, const QString &) { emittedOn = QThread::currentThread(); },
            Qt::DirectConnection);
    // What the bridge does: an automatic connection to an object of this thread.
    connect(&diagnostics, &NetworkDiagnostics::downloadRequested, this,
            [&](const QString &url, const QString &saveName, const QString &savePath) {
                deliveredOn = QThread::currentThread();
                arguments = QStringList{url, saveName, savePath};
            });
    diagnostics.startDownloadCheck(QStringLiteral("http://127.0.0.1:1/probe.bin"), QStringLiteral("probe.bin"),
                                   QStringLiteral("/data"));
    QTRY_VERIFY(deliveredOn);
    QVERIFY(emittedOn && emittedOn != thread());
    QCOMPARE(deliveredOn, thread());
    QCOMPARE(arguments, (QStringList{"http://127.0.0.1:1/probe.bin", "probe.bin", "/data/"}));
}

void tst_NetworkDiagnostics::uploadCheckNames()
{
    NetworkDiagnostics diagnostics;
    // Written on the pool thread: the arguments first, then the thread.
    std::atomic<QThread *> emittedOn{nullptr};
    QStringList arguments;
    connect(&diagnostics, &NetworkDiagnostics::uploadRequested, this,
            [&](const QString &filePath, const QString &objectName) {
                arguments = QStringList{filePath, objectName};
                emittedOn.store(QThread::currentThread(), std::memory_order_release);
            },
            Qt::DirectConnection);
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    diagnostics.startUploadCheck(QStringLiteral("42"), QStringLiteral("netcheck"), QStringLiteral("/data"));
    QTRY_VERIFY(emittedOn.load(std::memory_order_acquire));
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    QVERIFY(emittedOn != thread());
    QCOMPARE(arguments.value(0), QStringLiteral("/data/netcheck.png"));
    QVERIFY2(arguments.value(1).startsWith(QLatin1String("netcheck/42_")), qPrintable(arguments.value(1)));
    const qint64 stamp = arguments.value(1).mid(12).toLongLong();
    QVERIFY(stamp >= before && stamp <= after);
}

void tst_NetworkDiagnostics::postCheckUrl_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("url");
    QTest::newRow("not-set") << "" << "";
    QTest::newRow("bare-host-is-https") << "live.example.com" << "https://live.example.com/live-api/v1/ping";
    QTest::newRow("own-scheme-kept") << "http://127.0.0.1:8080/" << "http://127.0.0.1:8080/live-api/v1/ping";
}

void tst_NetworkDiagnostics::postCheckUrl()
{
    QFETCH(QString, host);
    QFETCH(QString, url);
    QCOMPARE(NetworkDiagnostics::postCheckUrl(host), url);
}

QTEST_GUILESS_MAIN(tst_NetworkDiagnostics)
#include "tst_networkdiagnostics.moc"
