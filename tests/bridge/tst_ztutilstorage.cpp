#include "HostRunner.h"
#include "OssTestServer.h"
#include "bridge/ZTUtil.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <thread>

namespace {

const QString kKeyId = QStringLiteral("LTAI5tTestKeyId0000000001");
const QString kSecret = QStringLiteral("TestSecretAbcdefghijklmnopqrst");

// Records the root-function calls the bridge makes, with the thread each ran on.
class RootProbe : public QObject
{
    Q_OBJECT

public:
    Q_INVOKABLE void networkInfo(const QString &type, const QString &text)
    {
        types.append(type);
        texts.append(text);
        threads.append(QThread::currentThread());
    }

    QStringList types;
    QStringList texts;
    QList<QThread *> threads;
};

} // namespace

// The bridge's storage members as the upload-speed diagnostic uses them: from
// a thread other than the GUI thread, with the credentials of the deployment
// settings.
class tst_ZTUtilStorage : public QObject
{
    Q_OBJECT

private slots:
    void pushFromWorkerReportsOnGuiThread();
};

void tst_ZTUtilStorage::pushFromWorkerReportsOnGuiThread()
{
    OssTestServer server(kKeyId, kSecret, {QStringLiteral("number-wise")});
    QVERIFY(server.start());
    qputenv("KESTRIN_OSS_KEYID", kKeyId.toUtf8());
    qputenv("KESTRIN_OSS_KEYSECRET", kSecret.toUtf8());
    qputenv("KESTRIN_OSS_ENDPOINT", server.endpoint().toUtf8());
    qputenv("KESTRIN_OSS_BUCKET", "number-wise");

    QTemporaryDir dir;
    const QString png = dir.filePath(QStringLiteral("netcheck.png"));
    HostRunner::writeFile(png, QByteArray(256 * 1024, 'x'));

    bridge::ZTUtil bridge;
    RootProbe probe;
    QQmlApplicationEngine engine;
    engine.rootContext()->setContextProperty(QStringLiteral("probe"), &probe);
    engine.loadData(R"(
import QtQml 2.15
QtObject {
    function receiveNetworkInfo(type, text) { probe.networkInfo(type, text); return true }
})");
    QCOMPARE(engine.rootObjects().size(), 1);
    bridge.setEngine(&engine);
    QSignalSpy addresses(&bridge, &bridge::ZTUtil::saveOSSAvatarUrl);

    // The upload-speed check runs on a worker thread while the UI uploads an
    // avatar. A plain thread and an atomic flag, not a pool task: the sanitizer
    // sees the hand-over only where it goes through code it instruments.
    bool checked = false;
    std::atomic<bool> finished{false};
    std::thread worker([&] {
        checked = bridge.pushToOSS(png, QStringLiteral("netcheck/42_1700000000000"), false);
        finished.store(true, std::memory_order_release);
    });
    const bool saved = bridge.pushToOSS(png, QStringLiteral("avatar/42.png"));
    QTRY_VERIFY_WITH_TIMEOUT(finished.load(std::memory_order_acquire), 30000);
    worker.join();
    QVERIFY(saved);
    QVERIFY(checked);

    QCOMPARE(addresses.count(), 1);
    QVERIFY(addresses.at(0).at(0).toString().startsWith(
        QStringLiteral("http://%1/number-wise/avatar/42.png?OSSAccessKeyId=%2&Expires=").arg(server.endpoint(), kKeyId)));
    QTRY_COMPARE(probe.types, QStringList{QStringLiteral("push_oss")});
    QVERIFY(probe.texts.at(0).endsWith(QLatin1String("kB/s")));
    QCOMPARE(probe.threads.at(0), QThread::currentThread());
}

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    tst_ZTUtilStorage test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_ztutilstorage.moc"
