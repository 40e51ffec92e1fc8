#include "bridge/ZTUtil.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <memory>

// The bridge's own calls into the UI: by name on the first root object, on
// the GUI thread only.
class tst_ZTUtil : public QObject
{
    Q_OBJECT

private slots:
    void noticesFollowLifetime();
    void noEngineOrNoRootReachesNobody();
    void networkInfoFromWorkerIsHandedOver();
    void shortFormsUseDefaults();
    void processSlotsCallableFromScripts();
    void liveRequestHandleLastsUntilAnsweredOrGone();
    void failedWriteLogsItsCause_data();
    void failedWriteLogsItsCause();

private:
    static QObject *loadRecorder(QQmlApplicationEngine &engine);
};

QObject *tst_ZTUtil::loadRecorder(QQmlApplicationEngine &engine)
{
    engine.loadData(R"(
import QtQml 2.15
QtObject {
    property var calls: []
    function receiveZtError(e) { calls.push("error:" + e); return true }
    function receiveNetworkInfo(t, s) { calls.push("net:" + t + ":" + s); return true }
    function closeWindow() { calls.push("close") }
})");
    return engine.rootObjects().value(0);
}

// The host's own error notices reach the UI through the bridge while it
// lives, and nobody once it is gone.
void tst_ZTUtil::noticesFollowLifetime()
{
    QCOMPARE(base::UiNotices::current(), nullptr);
    {
        bridge::ZTUtil bridge;
        QCOMPARE(base::UiNotices::current(), static_cast<base::UiNotices *>(&bridge));
    }
    QCOMPARE(base::UiNotices::current(), nullptr);
}

void tst_ZTUtil::noEngineOrNoRootReachesNobody()
{
    bridge::ZTUtil bridge;
    bridge.invokeRootOnZtError(QStringLiteral("before the engine"));
    bridge.invokeRootOnNetWorkDetection(QStringLiteral("ping"), QStringLiteral("x"));

    QQmlApplicationEngine empty;
    bridge.setEngine(&empty);
    bridge.invokeRootOnZtError(QStringLiteral("no root object"));

    QQmlApplicationEngine engine;
    QObject *root = loadRecorder(engine);
    QVERIFY(root);
    bridge.setEngine(&engine);
    bridge.invokeRootOnZtError(QStringLiteral("now"));
    QCOMPARE(root->property("calls").toStringList(), QStringList{QStringLiteral("error:now")});
}

void tst_ZTUtil::networkInfoFromWorkerIsHandedOver()
{
    bridge::ZTUtil bridge;
    QQmlApplicationEngine engine;
    QObject *root = loadRecorder(engine);
    bridge.setEngine(&engine);

    std::unique_ptr<QThread> worker(QThread::create([&bridge] {
        bridge.invokeRootOnNetWorkDetection(QStringLiteral("ping"), QStringLiteral("from worker"));
        bridge.invokeRootOnZtError(QStringLiteral("refused off the GUI thread"));
    }));
    worker->start();
    QVERIFY(worker->wait(10000));
    // Nothing ran on the worker; the notice arrives once the GUI thread runs.
    QCOMPARE(root->property("calls").toStringList(), QStringList());
    QTRY_COMPARE(root->property("calls").toStringList(), QStringList{QStringLiteral("net:ping:from worker")});
}

void tst_ZTUtil::shortFormsUseDefaults()
{
    // Scripts call by name; the one-argument forms behave as the full ones
    // with "" for what is left out.
    bridge::ZTUtil bridge;
    QTemporaryDir dir;
    QSignalSpy tips(&bridge, &bridge::ZTUtil::uiTip);
    bool unpacked = true;
    QVERIFY(QMetaObject::invokeMethod(&bridge, "unzip", Q_RETURN_ARG(bool, unpacked),
                                      Q_ARG(QString, dir.filePath(QStringLiteral("missing.zip")))));
    QVERIFY(!unpacked);
    QCOMPARE(tips.size(), 1);

    qputenv("XDG_DATA_HOME", dir.path().toUtf8());
    QVERIFY(QDir().mkpath(bridge.getWritablePath()));
    bool logged = false;
    QVERIFY(QMetaObject::invokeMethod(&bridge, "writeLog", Q_RETURN_ARG(bool, logged), Q_ARG(QString, "x")));
    QVERIFY(logged);
    QTRY_COMPARE(QFileInfo(bridge.getWritablePath() + QStringLiteral("/log.txt")).size(), qint64(2));
    qunsetenv("XDG_DATA_HOME");
}

void tst_ZTUtil::processSlotsCallableFromScripts()
{
    // The process notices are slots with QProcess enum parameters; a script
    // calling them gets nothing done, and no "unknown parameter type" error.
    bridge::ZTUtil bridge;
    QQmlApplicationEngine engine;
    QList<QQmlError> warnings;
    connect(&engine, &QQmlEngine::warnings, this, [&](const QList<QQmlError> &list) { warnings += list; });
    engine.rootContext()->setContextProperty(QStringLiteral("ztutil"), &bridge);
    engine.loadData(R"(
import QtQml 2.15
QtObject {
    property string outcome: {
        try {
            ztutil.updateProcessFinished(0, 0)
            ztutil.processError(1)
            ztutil.processStated()
            return "called"
        } catch (e) {
            return "threw: " + e
        }
    }
})");
    QObject *root = engine.rootObjects().value(0);
    QVERIFY(root);
    QCOMPARE(root->property("outcome").toString(), QStringLiteral("called"));
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.value(0).toString()));
}

void tst_ZTUtil::failedWriteLogsItsCause_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("data");
    QTest::addColumn<QString>("target"); // "<dir>" is the temporary folder
    QTest::addColumn<QString>("cause");

    QTest::newRow("text-onto-a-folder") << "writeString" << "text" << "<dir>" << "<dir> is a folder";
    QTest::newRow("text-under-a-file") << "writeString" << "text" << "<dir>/plain/sub.txt"
                                       << "cannot create the folder <dir>/plain";
    QTest::newRow("picture-without-picture") << "saveImgByBytes" << "data:image/png;base64,AAAA"
                                             << "<dir>/p.png" << "no picture";
}

void tst_ZTUtil::failedWriteLogsItsCause()
{
    // Scripts get false only; the cause of the failure goes to the log.
    QFETCH(QString, operation);
    QFETCH(QString, data);
    QFETCH(QString, target);
    QFETCH(QString, cause);
    QTemporaryDir dir;
    QFile plain(dir.filePath(QStringLiteral("plain")));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();
    const auto expand = [&](QString text) { return text.replace(QStringLiteral("<dir>"), dir.path()); };

    bridge::ZTUtil bridge;
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^%1 failed: .*%2")
                                                .arg(operation, QRegularExpression::escape(expand(cause)))));
    bool written = true;
    QVERIFY(QMetaObject::invokeMethod(&bridge, operation.toLatin1().constData(), Q_RETURN_ARG(bool, written),
                                      Q_ARG(QString, data), Q_ARG(QString, expand(target))));
    QVERIFY(!written);
}

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    tst_ZTUtil test;
    return QTest::qExec(&test, argc, argv);
}

// The UI names a waiting /live request by the socket object it was handed,
// one per connection. It answers the connection's waiting request once; it
// goes when its client leaves, so a reference the UI kept turns null.
void tst_ZTUtil::liveRequestHandleLastsUntilAnsweredOrGone()
{
    bridge::ZTUtil bridge;
    QVERIFY(bridge.startLocalHttpServer(0));
    const quint16 port = bridge.findChild<QTcpServer *>()->serverPort();
    QSignalSpy received(&bridge, &bridge::ZTUtil::liveEndpointReceived);

    const auto post = [port](QTcpSocket &client, const QByteArray &body) {
        client.connectToHost(QStringLiteral("127.0.0.1"), port);
        QVERIFY(client.waitForConnected(5000));
        client.write("POST /live HTTP/1.1\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n"
                     + body);
    };
    QTcpSocket answered;
    post(answered, R"({"n":1})");
    QTRY_COMPARE(received.size(), 1);
    QTcpSocket leaving;
    post(leaving, R"({"n":2})");
    QTRY_COMPARE(received.size(), 2);
    const QPointer<QTcpSocket> first(received.at(0).at(2).value<QTcpSocket *>());
    const QPointer<QTcpSocket> second(received.at(1).at(2).value<QTcpSocket *>());
    QVERIFY(first && second && first != second);

    bridge.sendHttpResponse(first, {{"answer", 1}});
    QTRY_VERIFY(answered.bytesAvailable() > 0);
    QVERIFY(answered.readAll().startsWith("HTTP/1.1 200 OK"));
    // Answered: a second answer has no request to go to.
    bridge.sendHttpResponse(first, {{"answer", "again"}});
    bridge.sendHttpResponse(nullptr, {{"answer", "none"}});

    // The next request on the same connection comes with the same object.
    answered.write("POST /live HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
    QTRY_COMPARE(received.size(), 3);
    QCOMPARE(received.at(2).at(2).value<QTcpSocket *>(), first.data());
    QVERIFY(answered.bytesAvailable() == 0);

    leaving.abort();
    QTRY_VERIFY(second.isNull());
    answered.abort();
    QTRY_VERIFY(first.isNull());
}

#include "tst_ztutil.moc"
