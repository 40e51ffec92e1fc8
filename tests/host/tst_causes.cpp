#include "HostRunner.h"
#include "LocalHttpServer.h"

#include <QJsonArray>
#include <QTcpServer>
#include <QtTest>

// What a course UI learns about a failure: ztutil.lastError gives the cause
// of each failing notice or call, and arguments no caller can mean are
// refused with a warning that names them.
class tst_Causes : public QObject
{
    Q_OBJECT

private slots:
    void causesReachTheUi();
    void meaninglessArgumentsAreRefused_data();
    void meaninglessArgumentsAreRefused();
};

namespace {

// A loopback port nothing listens on: bound, read and closed again.
quint16 closedPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

} // namespace

// Failures that reached the UI looking alike now differ in their cause: a
// missing file and a refused connection, a closed port and a text that is no
// URL, a busy port for the live server, a speech service that cannot start.
void tst_Causes::causesReachTheUi()
{
    LocalHttpServer peer;
    QVERIFY(peer.isListening());
    peer.route("/missing.zip", 404, "no such file");
    QTcpServer busy;
    QVERIFY(busy.listen(QHostAddress::LocalHost, 0));
    const quint16 closed = closedPort();
    QVERIFY(closed != 0);

    HostRunner host;
    host.installTestUi();
    host.setSetting("server/bindAddress", "127.0.0.1");
    host.setSetting("speech/library", "no-such-speech-library.so");
    host.setCase(QStringLiteral(R"(
import QtQuick 2.15
import Kestrin 1.0
Item {
    property var root
    property var causes: ({})
    property var steps: []
    function note(name) { causes[name] = Bridge.lastError; next() }
    function next() {
        if (steps.length === 0) {
            root.report("causes", causes)
            root.done(0)
            return
        }
        steps.shift()()
    }
    Connections {
        target: Bridge
        function onDownloadFinished() { note(pendingDownload) }
        function onSendMscInitFailed() {
            if (waitingForSpeech) {
                waitingForSpeech = false
                note("speech")
            }
        }
    }
    property string pendingDownload
    property bool waitingForSpeech: false
    property var replies: ({})
    function onReply(id, body, status) {
        if (replies[id] !== undefined)
            note(replies[id])
    }
    Component.onCompleted: {
        root.responseHook = onReply
        steps = [
            function() { pendingDownload = "download404"; Bridge.download("%1", "a.zip") },
            function() { pendingDownload = "downloadRefused"; Bridge.download("http://127.0.0.1:%2/b.zip", "b.zip") },
            function() { replies[Bridge.httpGet("http://127.0.0.1:%2/x", [])] = "httpClosed" },
            function() { replies[Bridge.httpGet("notaurl", [])] = "httpNotAUrl" },
            function() { causes.serverStarted = Bridge.startLocalHttpServer(%3); note("serverBusy") },
            function() { waitingForSpeech = true; Bridge.startMscRecogenizer() },
        ]
        next()
    }
}
)").arg(peer.url("/missing.zip").toString()).arg(closed).arg(busy.serverPort()).toUtf8());
    QVERIFY(host.start());
    QVERIFY2(host.waitForExit(), host.standardError().constData());
    QCOMPARE(host.exitCode(), 0);
    const QJsonObject causes = host.lastReport("causes").toObject();
    const auto code = [&causes](const char *name) {
        return causes.value(name).toObject().value("code").toString();
    };
    QCOMPARE(code("download404"), QStringLiteral("download.ContentNotFoundError"));
    QVERIFY(causes.value("download404").toObject().value("text").toString().contains("404"));
    QCOMPARE(code("downloadRefused"), QStringLiteral("download.ConnectionRefusedError"));
    QCOMPARE(code("httpClosed"), QStringLiteral("http.ConnectionRefusedError"));
    QCOMPARE(code("httpNotAUrl"), QStringLiteral("http.ProtocolUnknownError"));
    QCOMPARE(causes.value("serverStarted"), QJsonValue(false));
    QCOMPARE(code("serverBusy"), QStringLiteral("server.AddressInUseError"));
    QCOMPARE(code("speech"), QStringLiteral("speech.initFailed"));
    QVERIFY(causes.value("speech").toObject().value("text").toString().contains("no-such-speech-library.so"));
    // Each cause carries its Chinese summary too.
    QVERIFY(!causes.value("serverBusy").toObject().value("zh").toString().isEmpty());
}

void tst_Causes::meaninglessArgumentsAreRefused_data()
{
    QTest::addColumn<QByteArray>("call");     // a script expression
    QTest::addColumn<QByteArray>("result");   // its JSON form
    QTest::addColumn<QByteArray>("warning");  // what standard error names
    QTest::newRow("object-as-text") << QByteArray("ztutil.writeString({a: 1}, 5)") << QByteArray("false")
                                    << QByteArray("writeString: argument str is a script object");
    QTest::newRow("object-as-path") << QByteArray("ztutil.writeString(\"x\", {a: 1})") << QByteArray("false")
                                    << QByteArray("writeString: argument path is a script object, not a path");
    QTest::newRow("empty-path") << QByteArray("ztutil.readString(\"\")") << QByteArray("\"\"")
                                << QByteArray("readString: argument path is empty");
    QTest::newRow("port-negative") << QByteArray("ztutil.startLocalHttpServer(-1)") << QByteArray("false")
                               << QByteArray("startLocalHttpServer: argument port is not 0 or a port from 1 to 65535 (-1)");
    QTest::newRow("port-large") << QByteArray("ztutil.startLocalHttpServer(70000)") << QByteArray("false")
                                << QByteArray("(70000)");
    QTest::newRow("ping-count") << QByteArray("(ztutil.pingDetection(\"many\", 7), null)") << QByteArray("null")
                                << QByteArray("pingDetection: argument count is not above 0 (0)");
}

// The call gives its documented failure result, nothing is written, and the
// warning names the member, the argument, the value and the caller's line.
void tst_Causes::meaninglessArgumentsAreRefused()
{
    QFETCH(QByteArray, call);
    QFETCH(QByteArray, result);
    QFETCH(QByteArray, warning);
    HostRunner host;
    host.installTestUi();
    host.setCase("import QtQuick 2.15\nItem {\n    property var root\n    Component.onCompleted: {\n"
                 "        root.report(\"result\", JSON.stringify(" + call + "))\n"
                 "        root.report(\"cause\", ztutil.lastError.code)\n        root.done(0)\n    }\n}\n");
    QVERIFY(host.start());
    QVERIFY2(host.waitForExit(), host.standardError().constData());
    QCOMPARE(host.exitCode(), 0);
    QCOMPARE(host.lastReport("result").toString().toUtf8(), result);
    QCOMPARE(host.lastReport("cause").toString(), QStringLiteral("argument"));
    const QByteArray err = host.standardError();
    QVERIFY2(err.contains(warning), err.constData());
    QVERIFY2(err.contains("e2e-case.qml:5"), err.constData());
    QVERIFY(!QFileInfo::exists(host.home() + "/5"));
    QVERIFY(!QFileInfo::exists(QDir::currentPath() + "/5"));
}

QTEST_GUILESS_MAIN(tst_Causes)
#include "tst_causes.moc"
