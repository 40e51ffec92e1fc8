#include "HostRunner.h"
#include "LocalHttpServer.h"
#include "OssTestServer.h"

#include <QRegularExpression>
#include <QtTest>

namespace {

const QString kKeyId = QStringLiteral("LTAI5tTestKeyId0000000001");
const QString kSecret = QStringLiteral("TestSecretAbcdefghijklmnopqrst");

QStringList networkInfoTexts(const HostRunner &host, const QString &type)
{
    QStringList texts;
    const QList<QJsonObject> events = host.events(QStringLiteral("receiveNetworkInfo"));
    for (const QJsonObject &event : events) {
        const QJsonObject data = event.value(QStringLiteral("data")).toObject();
        if (data.value(QStringLiteral("type")).toString() == type)
            texts.append(data.value(QStringLiteral("text")).toString());
    }
    return texts;
}

} // namespace

// The network checks as the course UI runs them through ztutil, against
// local peers only.
class tst_DiagnosticsBridge : public QObject
{
    Q_OBJECT

private slots:
    void pingReports();
    void speedAndPostChecks();
};

void tst_DiagnosticsBridge::pingReports()
{
    HostRunner host;
    host.installTestUi();
    host.setCase(R"(
import QtQuick 2.15
Item {
    property var root
    // Once the window is the engine's root object, which the report goes to.
    Timer {
        interval: 50
        running: true
        onTriggered: {
            ztutil.pingDetection(2, "127.0.0.1")
            ztutil.pingDetection(1, "no-such-host.invalid")
            root.report("network", { "info": ztutil.getNetworkInfo(), "localIp": ztutil.getLocalIP() })
            root.done(0)
        }
    }
}
)");
    QVERIFY(host.start());
    QVERIFY2(host.waitForExit(), host.standardError().constData());
    QCOMPARE(host.exitCode(), 0);

    const QStringList reports = networkInfoTexts(host, QStringLiteral("ping"));
    QCOMPARE(reports.size(), 2);
    const QRegularExpression report(QStringLiteral(
        "^Pinging 127\\.0\\.0\\.1\\(127\\.0\\.0\\.1\\) with 32 bytes of data: "
        "(   Reply from 127\\.0\\.0\\.1: bytes = 32 time = \\d+ ms TTL = 64){2}$"));
    QVERIFY2(report.match(reports.at(0)).hasMatch(), qPrintable(reports.at(0)));
    // A host that does not resolve: an empty report, and the error only in the
    // log, as it was raised on a pool thread.
    QCOMPARE(reports.at(1), QString());
    QVERIFY2(host.standardError().contains("ping detection gethostbyname error"), host.standardError().constData());
    const QList<QJsonObject> errors = host.events(QStringLiteral("receiveZtError"));
    for (const QJsonObject &error : errors)
        QVERIFY(!error.value(QStringLiteral("data")).toString().contains(QLatin1String("gethostbyname")));

    const QJsonObject network = host.lastEvent(QStringLiteral("network")).value(QStringLiteral("data")).toObject();
    QVERIFY(!network.value("info").toString().contains(QLatin1String("lo@")));
    QVERIFY(network.value("localIp").toString() != QLatin1String("127.0.0.1"));
}

void tst_DiagnosticsBridge::speedAndPostChecks()
{
    LocalHttpServer peer;
    peer.route("/live-api/v1/ping", 200, R"({"error_code":0,"url":"https://cdn.example/butterfly.png"})");
    const QByteArray probe(256 * 1024, 'p');
    peer.route("/files/probe.bin", 200, probe);
    OssTestServer store(kKeyId, kSecret, {QStringLiteral("number-wise")});
    QVERIFY(store.start());

    HostRunner host;
    host.installTestUi();
    host.setSetting(QStringLiteral("live/host"), QStringLiteral("http://127.0.0.1:%1").arg(peer.serverPort()));
    host.setSetting(QStringLiteral("oss/keyId"), kKeyId);
    host.setSetting(QStringLiteral("oss/keySecret"), kSecret);
    host.setSetting(QStringLiteral("oss/endpoint"), store.endpoint());
    host.setSetting(QStringLiteral("oss/bucket"), QStringLiteral("number-wise"));
    const QByteArray picture = QByteArray::fromHex("89504e470d0a1a0a") + QByteArray(4096, 'b');
    HostRunner::writeFile(host.dataFolder() + QStringLiteral("/littlebutterfly.png"), picture);
    HostRunner::writeFile(host.dataFolder() + QStringLiteral("/netcheck.png"), QByteArray(32 * 1024, 'n'));
    host.setCase(QStringLiteral(R"(
import QtQuick 2.15
Item {
    property var root
    Component.onCompleted: {
        ztutil.postDetection()
        ztutil.downloadDetection("%1", "probe.bin")
        ztutil.pushOssDetection("42", "netcheck")
        root.report("started", true)
    }
}
)").arg(peer.url("/files/probe.bin").toString()).toUtf8());
    QVERIFY(host.start());

    QVERIFY2(host.waitForStandardError("obj url = https://cdn.example/butterfly.png"), host.standardError().constData());
    QVERIFY2(host.waitForStandardError("post 上传速率: "), host.standardError().constData());
    QVERIFY2(host.waitForStandardError("postDetection filePath = " + host.dataFolder().toUtf8() + "/littlebutterfly.png"),
             host.standardError().constData());
    QCOMPARE(peer.requestCount("/live-api/v1/ping"), 1);
    // The download check talks to the same peer, in whichever order.
    QByteArray postedPicture;
    for (const LocalHttpServer::Request &request : peer.requests()) {
        if (request.path.startsWith("/live-api/v1/ping"))
            postedPicture = QByteArray::fromBase64(request.header("d"));
    }
    QCOMPARE(postedPicture, picture);

    QTRY_VERIFY_WITH_TIMEOUT(!networkInfoTexts(host, QStringLiteral("download_finished")).isEmpty(), 30000);
    QCOMPARE(HostRunner::readFile(host.dataFolder() + QStringLiteral("/probe.bin")), probe);

    QTRY_VERIFY_WITH_TIMEOUT(!networkInfoTexts(host, QStringLiteral("push_oss")).isEmpty(), 30000);
    QVERIFY2(networkInfoTexts(host, QStringLiteral("push_oss")).constFirst().endsWith(QLatin1String("kB/s")),
             qPrintable(networkInfoTexts(host, QStringLiteral("push_oss")).join(' ')));
    QVERIFY2(QRegularExpression(QStringLiteral("url = \\S*netcheck/42_\\d{13}"))
                 .match(QString::fromUtf8(host.standardError())).hasMatch(),
             host.standardError().constData());
    QCOMPARE(store.stats().value(QStringLiteral("puts")).toInt(), 1);
    host.terminate();
    QVERIFY(host.waitForExit());
}

QTEST_GUILESS_MAIN(tst_DiagnosticsBridge)
#include "tst_diagnosticsbridge.moc"
