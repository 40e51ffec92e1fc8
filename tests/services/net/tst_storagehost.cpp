#include "HostRunner.h"
#include "LocalHttpServer.h"
#include "OssTestServer.h"
#include "XxteaProtect.h"

#include <QDir>
#include <QJsonArray>
#include <QtTest>

#include <sys/stat.h>

namespace {

const QString kKeyId = QStringLiteral("LTAI5tTestKeyId0000000001");
const QString kSecret = QStringLiteral("TestSecretAbcdefghijklmnopqrst");
const QString kWrongSecret = QStringLiteral("WrongSecretWrongSecretWrongSec");
const QByteArray kKey = QByteArrayLiteral("lesson-key-16byt");

void useStoreFromEnvironment(HostRunner &host, const OssTestServer &server)
{
    host.setEnvironment(QStringLiteral("KESTRIN_OSS_KEYID"), kKeyId);
    host.setEnvironment(QStringLiteral("KESTRIN_OSS_KEYSECRET"), kSecret);
    host.setEnvironment(QStringLiteral("KESTRIN_OSS_ENDPOINT"), server.endpoint());
    host.setEnvironment(QStringLiteral("KESTRIN_OSS_BUCKET"), QStringLiteral("number-wise"));
}

// Whether bytes hold text, as 8-bit or as UTF-16 (how QString keeps it).
bool holds(const QByteArray &bytes, const QString &text)
{
    const QByteArray utf16(reinterpret_cast<const char *>(text.utf16()), text.size() * 2);
    return bytes.contains(text.toUtf8()) || bytes.contains(utf16);
}

} // namespace

// Protected files and uploads as a course UI uses them through ztutil, in the
// real host with its deployment settings pointing at the local store.
class tst_StorageHost : public QObject
{
    Q_OBJECT

private slots:
    void uploadsAndDecodesThroughTheBridge();
    void environmentSecretsLeaveNoTrace();
    void relaunchKeepsEnvironmentSettings();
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
        root.report("clearedAfterWrongKey", ztutil.readString(dir + "/lesson.js"))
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
    // The earlier output goes: it must not pass for the failed call's.
    QCOMPARE(host.lastReport(QStringLiteral("clearedAfterWrongKey")).toString(), QString());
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

void tst_StorageHost::environmentSecretsLeaveNoTrace()
{
    OssTestServer server(kKeyId, kSecret, {QStringLiteral("number-wise")});
    QVERIFY(server.start());
    const QByteArray hookPath = "/open-apis/bot/v2/hook/e2e-hook-token-5f0c9a";
    LocalHttpServer chat;
    chat.route(hookPath, 200, R"({"code":0,"msg":"success"})");
    const QString hook = chat.url(hookPath).toString();

    HostRunner host;
    host.installTestUi();
    useStoreFromEnvironment(host, server);
    host.setEnvironment(QStringLiteral("KESTRIN_CRASH_WEBHOOK"), hook);
    HostRunner::writeFile(host.dataFolder() + QStringLiteral("/avatar.png"), QByteArray(1024, 'a'));
    host.setCase(R"(
import QtQuick 2.15
Item {
    property var root
    // After loading, once the crash handler is armed.
    Timer {
        interval: 50
        running: true
        onTriggered: {
            var dir = ztutil.getWritablePath()
            root.report("push", ztutil.pushToOSS(dir + "/avatar.png", "avatar/env.png", false))
            ztutil.startProcess("/bin/sh", ["-c", "cat /proc/self/environ > '" + dir + "/child.part' && mv '"
                                                  + dir + "/child.part' '" + dir + "/child-environ'"])
            root.report("waiting", 0)
            poll.start()
        }
    }
    Timer {
        id: poll
        interval: 20
        repeat: true
        onTriggered: {
            if (ztutil.fileExists(ztutil.getWritablePath() + "/fault-now")) {
                stop()
                root.report("faulting", 0)
                ztutil.triggerCrashTest(0)
            }
        }
    }
}
)");
    QVERIFY(host.start());
    QVERIFY2(host.waitForEvent(QStringLiteral("waiting")), host.standardError().constData());
    // The settings from the environment are in use ...
    QCOMPARE(host.lastReport(QStringLiteral("push")), QJsonValue(true));

    // ... but neither the host's environment nor a child's holds them.
    const QString childEnvironment = host.dataFolder() + QStringLiteral("/child-environ");
    QVERIFY(QTest::qWaitFor([&] { return QFileInfo::exists(childEnvironment); }, 30000));
    const QByteArray child = HostRunner::readFile(childEnvironment);
    const QByteArray own = HostRunner::readFile(QStringLiteral("/proc/%1/environ").arg(host.processId()));
    QVERIFY2(child.contains("KESTRIN_SETTINGS="), child.constData()); // other switches stay
    for (const QByteArray &environment : {child, own}) {
        QVERIFY(!environment.contains("KESTRIN_OSS_"));
        QVERIFY(!environment.contains("KESTRIN_CRASH_WEBHOOK"));
        QVERIFY(!holds(environment, kSecret));
        QVERIFY(!holds(environment, QStringLiteral("e2e-hook-token")));
    }

    // Nor does a crash dump; the alert still reaches the webhook.
    HostRunner::writeFile(host.dataFolder() + QStringLiteral("/fault-now"), "go");
    QVERIFY2(host.waitForExit(30000), host.standardError().constData());
    QCOMPARE(host.exitStatus(), QProcess::CrashExit);
    const QString crashFolder = host.dataFolder() + QStringLiteral("/crashs");
    const QStringList dumps = QDir(crashFolder).entryList({QStringLiteral("*.dmp")}, QDir::Files);
    QCOMPARE(dumps.size(), 1);
    const QByteArray dump = HostRunner::readFile(crashFolder + QLatin1Char('/') + dumps.first());
    QVERIFY(dump.size() > 1024);
    QVERIFY(!dump.contains("KESTRIN_OSS_KEYSECRET"));
    QVERIFY(!holds(dump, kSecret));
    QVERIFY(!holds(dump, QStringLiteral("e2e-hook-token")));
    QVERIFY(QTest::qWaitFor([&] { return chat.requestCount(hookPath) == 1; }, 10000));
}

void tst_StorageHost::relaunchKeepsEnvironmentSettings()
{
    OssTestServer server(kKeyId, kSecret, {QStringLiteral("number-wise")});
    QVERIFY(server.start());
    HostRunner host;
    host.installTestUi();
    // The file holds a wrong secret, readable by others; the environment's
    // right one overrides it, and must still do so after the relaunch.
    host.setSetting(QStringLiteral("oss/keySecret"), kWrongSecret);
    QVERIFY(QFile::setPermissions(host.settingsPath(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup
                                                           | QFile::ReadOther));
    useStoreFromEnvironment(host, server);
    HostRunner::writeFile(host.dataFolder() + QStringLiteral("/avatar.png"), QByteArray(1024, 'a'));
    host.setCase(R"(
import QtQuick 2.15
Item {
    property var root
    Component.onCompleted: {
        var dir = ztutil.getWritablePath()
        var marker = dir + "/relaunched.txt"
        var pushed = ztutil.pushToOSS(dir + "/avatar.png", "avatar/relaunch.png", false)
        if (!ztutil.fileExists(marker)) {
            root.report("first", pushed)
            ztutil.writeString("first", marker)
            ztutil.restart2()
        } else {
            ztutil.writeString("second: " + pushed, dir + "/second.txt")
            root.done(0)
        }
    }
}
)");
    QVERIFY(host.start());
    QVERIFY2(host.waitForExit(), host.standardError().constData());
    QCOMPARE(host.exitCode(), 0);
    QCOMPARE(host.lastReport(QStringLiteral("first")), QJsonValue(true));
    const QByteArray warning = "holds a secret and other users may read it; make it private with: chmod 600 "
                               + host.settingsPath().toUtf8();
    // Once per start: the relaunched host shares this standard error and says
    // it too, if its line arrives before the first host's exit is noticed.
    const int warnings = host.standardError().count(warning);
    QVERIFY2(warnings == 1 || warnings == 2, QByteArray::number(warnings).constData());

    const QString second = host.dataFolder() + QStringLiteral("/second.txt");
    QVERIFY(QTest::qWaitFor([&] { return QFileInfo::exists(second); }, 60000));
    QCOMPARE(HostRunner::readFile(second), QByteArray("second: true"));
    // The hand-over was read and removed.
    QVERIFY(!QFileInfo::exists(host.roamingRoot() + QStringLiteral("/Kestrin/.settings-handover")));
}

QTEST_GUILESS_MAIN(tst_StorageHost)
#include "tst_storagehost.moc"
