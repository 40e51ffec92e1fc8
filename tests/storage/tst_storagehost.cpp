#include "HostRunner.h"
#include "OssTestServer.h"
#include "XxteaProtect.h"

#include <QJsonArray>
#include <QtTest>

namespace {

const QString kKeyId = QStringLiteral("LTAI5tTestKeyId0000000001");
const QString kSecret = QStringLiteral("TestSecretAbcdefghijklmnopqrst");
const QString kWrongSecret = QStringLiteral("WrongSecretWrongSecretWrongSec");
const QByteArray kKey = QByteArrayLiteral("lesson-key-16byt");


} // namespace

// Protected files and uploads as a course UI uses them through ztutil, in the
// real host with its deployment settings pointing at the local store.
class tst_StorageHost : public QObject
{
    Q_OBJECT

private slots:
    void uploadsAndDecodesThroughTheBridge();
};

void tst_StorageHost::uploadsAndDecodesThroughTheBridge()
{
    OssTestServer server(kKeyId, kSecret, {QStringLiteral("number-wise")});
    QVERIFY(server.start());

    HostRunner host;
    host.installTestUi();
    host.setSetting(QStringLiteral("oss/keyId"), kKeyId);
    host.setSetting(QStringLiteral("oss/keySecret"), kSecret);
    host.setSetting(QStringLiteral("oss/endpoint"), server.endpoint());
    host.setSetting(QStringLiteral("oss/bucket"), QStringLiteral("number-wise"));
    const QByteArray avatar(64 * 1024, 'a');
    HostRunner::writeFile(host.dataFolder() + QStringLiteral("/avatar.png"), avatar);
    HostRunner::writeFile(host.dataFolder() + QStringLiteral("/lesson.bin"),
                          xxteaProtect("var lesson = 1\n", kKey));
    host.setCase(R"(
import QtQuick 2.15
Item {
    property var root
    property var tips: []
    Connections {
        target: ztutil
        function onSaveOSSAvatarUrl(url) { root.report("avatarUrl", url) }
        function onUiTip(str) { tips.push(str) }
    }
    // Root-function calls reach the UI once its window is the engine's root
    // object, after loading: start on the next turn of the event loop.
    Timer { interval: 0; running: true; onTriggered: run() }
    function run() {
        var dir = ztutil.getWritablePath()
        var file = dir + "/avatar.png"
        root.report("pull", ztutil.pullFromOSS())
        root.report("pushSave", ztutil.pushToOSS(file, "avatar/e2e.png"))
        root.report("pushCheck", ztutil.pushToOSS(file, "netcheck/42_1700000000000", false))
        root.report("screenshot", ztutil.sendCocosScreenshotToOSS(file, "cocos/e2e.png"))
        root.report("missingFile", ztutil.pushToOSS(dir + "/none.png", "avatar/none.png"))
        ztutil.setOssKey("", "")
        root.report("afterEmptyKey", ztutil.pushToOSS(file, "avatar/again.png", false))
        ztutil.setOssKey("", "WrongSecretWrongSecretWrongSec")
        root.report("wrongSecret", ztutil.pushToOSS(file, "avatar/wrong.png"))

        root.report("decode", ztutil.decodeXXTea(dir + "/lesson.bin", dir + "/lesson.js", "lesson-key-16byt"))
        root.report("decoded", ztutil.readString(dir + "/lesson.js"))
        root.report("wrongKey", ztutil.decodeXXTea(dir + "/lesson.bin", dir + "/lesson.js", "wrong"))
        root.report("keptAfterWrongKey", ztutil.readString(dir + "/lesson.js"))
        root.report("noFolder", ztutil.decodeXXTea(dir + "/lesson.bin", dir + "/no/such/lesson.js", "lesson-key-16byt"))
        root.report("tips", tips)
        root.done(0)
    }
}
)");
    QVERIFY(host.start());
    QVERIFY2(host.waitForExit(), host.standardError().constData());
    QCOMPARE(host.exitCode(), 0);
    const QByteArray out = host.standardOutput();
    const QByteArray err = host.standardError();

    QCOMPARE(host.lastReport(QStringLiteral("pull")), QJsonValue(false));
    QCOMPARE(host.lastReport(QStringLiteral("pushSave")), QJsonValue(true));
    QCOMPARE(host.lastReport(QStringLiteral("pushCheck")), QJsonValue(true));
    QCOMPARE(host.lastReport(QStringLiteral("screenshot")), QJsonValue(true));
    QCOMPARE(host.lastReport(QStringLiteral("missingFile")), QJsonValue(false));
    QCOMPARE(host.lastReport(QStringLiteral("afterEmptyKey")), QJsonValue(true));
    QCOMPARE(host.lastReport(QStringLiteral("wrongSecret")), QJsonValue(false));

    // One address, from the two-argument pushToOSS, and it downloads the file.
    QCOMPARE(host.events(QStringLiteral("avatarUrl")).size(), 1);
    int status = 0;
    QVERIFY(OssTestServer::get(host.lastReport(QStringLiteral("avatarUrl")).toString(), &status) == avatar);
    QCOMPARE(status, 200);
    // pullFromOSS made no request: two pushes, the screenshot, the push after
    // setOssKey("", "") and the refused one; the missing file never left.
    QCOMPARE(server.stats().value(QStringLiteral("puts")).toInt(), 5);

    // Two speed reports: the check and the push after the empty setOssKey.
    const QList<QJsonObject> notices = host.events(QStringLiteral("receiveNetworkInfo"));
    QCOMPARE(notices.size(), 2);
    for (const QJsonObject &notice : notices) {
        QCOMPARE(notice.value("data").toObject().value("type").toString(), QStringLiteral("push_oss"));
        QVERIFY(notice.value("data").toObject().value("text").toString().endsWith(QLatin1String("kB/s")));
    }
    QVERIFY2(err.contains("push speed = "), err.constData());
    QVERIFY2(err.contains("send cocos screenshot speed = "), err.constData());
    QVERIFY2(err.contains("url = http://"), err.constData());
    QVERIFY2(out.contains("PutObject fail,code:FileNotReadable,message:cannot read "), out.constData());
    QVERIFY2(out.contains("PutObject fail,code:SignatureDoesNotMatch,message:The request signature we calculated "
                          "does not match the signature you provided.,requestId:"),
             out.constData());

    QCOMPARE(host.lastReport(QStringLiteral("decode")), QJsonValue(true));
    QCOMPARE(host.lastReport(QStringLiteral("decoded")).toString(), QStringLiteral("var lesson = 1\n"));
    QCOMPARE(host.lastReport(QStringLiteral("wrongKey")), QJsonValue(false));
    QCOMPARE(host.lastReport(QStringLiteral("keptAfterWrongKey")).toString(), QStringLiteral("var lesson = 1\n"));
    QCOMPARE(host.lastReport(QStringLiteral("noFolder")), QJsonValue(false));
    QCOMPARE(host.lastReport(QStringLiteral("tips")).toArray(), QJsonArray{QStringLiteral("无法保存文件!")});

    // The secrets reach no output and no log line.
    const QByteArray log = HostRunner::readFile(host.dataFolder() + QStringLiteral("/log.txt"));
    for (const QString &secret : {kSecret, kWrongSecret}) {
        QVERIFY(!out.contains(secret.toUtf8()));
        QVERIFY(!err.contains(secret.toUtf8()));
        QVERIFY(!log.contains(secret.toUtf8()));
    }
}

QTEST_GUILESS_MAIN(tst_StorageHost)
#include "tst_storagehost.moc"
