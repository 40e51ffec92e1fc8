#include "LocalHttpServer.h"

#include "services/net/FeishuNotifier.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QtTest>

#include <atomic>
#include <thread>

using net::FeishuNotifier;
using Route = LocalHttpServer::Route;

namespace {

// Every message raised while a test runs, so a test can tell what was logged.
QMutex g_messagesLock;
QStringList g_messages;
QtMessageHandler g_previousHandler = nullptr;

void recordMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    {
        QMutexLocker locker(&g_messagesLock);
        g_messages.append(text);
    }
    g_previousHandler(type, context, text);
}

QStringList takeMessages()
{
    QMutexLocker locker(&g_messagesLock);
    return std::exchange(g_messages, QStringList());
}

// The bot's token rides in the address and must never appear in a message.
const QByteArray Token = "SECRET-TOKEN-4f2a";

} // namespace

class tst_FeishuNotifier : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void answers_data();
    void answers();
    void bodyIsCompactUtf8_data();
    void bodyIsCompactUtf8();
    void invalidAddressSendsNothing();
    void timeoutAbortsRequest();
    void worksOnPlainThread();
    void callDuringAWaitIsRefused();
    void largeAnswerEndsTheWait();

private:
    QString webhook(const QByteArray &path) const
    {
        return m_server->url(path + "?token=" + Token).toString();
    }

    std::unique_ptr<LocalHttpServer> m_server;
};

void tst_FeishuNotifier::initTestCase()
{
    g_previousHandler = qInstallMessageHandler(recordMessage);
}

void tst_FeishuNotifier::cleanupTestCase()
{
    qInstallMessageHandler(g_previousHandler);
}

void tst_FeishuNotifier::init()
{
    m_server = std::make_unique<LocalHttpServer>();
    takeMessages();
}

void tst_FeishuNotifier::answers_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("logged");

    QTest::newRow("200") << 200 << true << QString();
    QTest::newRow("204") << 204 << true << QString();
    QTest::newRow("302-not-an-error") << 302 << false << QString();
    QTest::newRow("500") << 500 << false << "sendFeishuText: Network error:";
    QTest::newRow("404") << 404 << false << "sendFeishuText: Network error:";
}

void tst_FeishuNotifier::answers()
{
    QFETCH(int, status);
    Route route;
    route.status = status;
    route.reason = "Reason";
    // A rejection inside a 200 answer still counts as accepted.
    route.body = R"({"code":19001,"msg":"param invalid"})";
    m_server->route("/hook", route);
    QTEST(FeishuNotifier::sendText(webhook("/hook"), QStringLiteral("hello")), "accepted");
    QCOMPARE(m_server->requestCount("/hook"), 1);

    const QStringList messages = takeMessages();
    QFETCH(QString, logged);
    if (logged.isEmpty()) {
        QVERIFY2(messages.isEmpty(), qPrintable(messages.join('\n')));
    } else {
        QCOMPARE(messages.size(), 1);
        QVERIFY2(messages.at(0).startsWith(logged), qPrintable(messages.at(0)));
    }
    QVERIFY(!messages.join('\n').contains(QString::fromLatin1(Token)));
}

void tst_FeishuNotifier::bodyIsCompactUtf8_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("ascii") << "Crash on 3.2.2" << QByteArray(R"({"content":{"text":"Crash on 3.2.2"},"msg_type":"text"})");
    QTest::newRow("non-ascii") << QStringLiteral("崩溃了 😀")
                               << QByteArray("{\"content\":{\"text\":\"\xe5\xb4\xa9\xe6\xba\x83\xe4\xba\x86 \xf0\x9f\x98\x80\"},\"msg_type\":\"text\"}");
    QTest::newRow("quotes-and-lines") << "a \"b\"\nc" << QByteArray(R"({"content":{"text":"a \"b\"\nc"},"msg_type":"text"})");
    QTest::newRow("empty") << QString() << QByteArray(R"({"content":{"text":""},"msg_type":"text"})");
}

void tst_FeishuNotifier::bodyIsCompactUtf8()
{
    QFETCH(QString, text);
    m_server->route("/hook", 200, "{}");
    QVERIFY(FeishuNotifier::sendText(webhook("/hook"), text));
    const LocalHttpServer::Request request = m_server->requests().constLast();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.path, "/hook?token=" + Token);
    QTEST(request.body, "body");
    QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
}

void tst_FeishuNotifier::invalidAddressSendsNothing()
{
    QVERIFY(!FeishuNotifier::sendText(QString(), QStringLiteral("x")));
    QVERIFY(!FeishuNotifier::sendText(QStringLiteral("http://[::1"), QStringLiteral("x")));
    QCOMPARE(takeMessages(), QStringList({"sendFeishuText: Invalid webhook URL", "sendFeishuText: Invalid webhook URL"}));
    QVERIFY(m_server->requests().isEmpty());
}

void tst_FeishuNotifier::timeoutAbortsRequest()
{
    Route silent;
    silent.mode = Route::Mode::NeverAnswer;
    m_server->route("/hook", silent);
    // Events of the caller's thread keep running during the wait.
    int ticks = 0;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
    ticker.start(100);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!FeishuNotifier::sendText(webhook("/hook"), QStringLiteral("x")));
    const qint64 elapsed = clock.elapsed();
    QVERIFY2(elapsed >= 4900 && elapsed < 8000, QByteArray::number(elapsed).constData());
    QVERIFY(ticks >= 30);
    QCOMPARE(takeMessages(), QStringList{"sendFeishuText: Request timeout"});
    // The abort closes the connection.
    QTRY_COMPARE(m_server->openConnections(), 0);
}

// The crash alert posts from the crash handler's thread, which runs no event
// loop of its own.
void tst_FeishuNotifier::worksOnPlainThread()
{
    m_server->route("/ok", 200, "{}");
    Route silent;
    silent.mode = Route::Mode::NeverAnswer;
    m_server->route("/silent", silent);
    const QString ok = webhook("/ok");
    const QString quiet = webhook("/silent");

    std::atomic<int> done{0};
    bool accepted = false;
    bool timedOut = true;
    qint64 elapsed = 0;
    std::thread caller([&] {
        accepted = FeishuNotifier::sendText(ok, QStringLiteral("来自崩溃线程"));
        QElapsedTimer clock;
        clock.start();
        timedOut = !FeishuNotifier::sendText(quiet, QStringLiteral("x"));
        elapsed = clock.elapsed();
        done = 1;
    });
    // The peer lives on this thread, so this thread keeps serving meanwhile.
    QTRY_VERIFY_WITH_TIMEOUT(done.load() == 1, 15000);
    caller.join();
    QVERIFY(accepted);
    QVERIFY(timedOut);
    QVERIFY2(elapsed >= 4900 && elapsed < 8000, QByteArray::number(elapsed).constData());
    QCOMPARE(m_server->requests().constFirst().body,
             QByteArray("{\"content\":{\"text\":\"\xe6\x9d\xa5\xe8\x87\xaa\xe5\xb4\xa9\xe6\xba\x83\xe7\xba\xbf\xe7\xa8\x8b\"},\"msg_type\":\"text\"}"));
    QTRY_COMPARE(m_server->openConnections(), 0);
}

// A UI timer calling faster than the service answers: each call made while
// one waits is refused at once, so the depth stays one and the first call
// still returns within its limit. ctest also runs this with a 1 MiB main
// stack, where unbounded nesting overflowed it within seconds.
void tst_FeishuNotifier::callDuringAWaitIsRefused()
{
    Route silent;
    silent.mode = Route::Mode::NeverAnswer;
    m_server->route("/hook", silent);
    const QString hook = webhook("/hook");

    int refused = 0;
    int accepted = 0;
    qint64 longestInner = 0;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, [&] {
        QElapsedTimer inner;
        inner.start();
        (FeishuNotifier::sendText(hook, QStringLiteral("tick")) ? accepted : refused) += 1;
        longestInner = std::max(longestInner, inner.elapsed());
    });
    ticker.start(50);
    // Held to a few seconds so that code which nests without limit fails
    // here in bounded time instead of running until its stack is gone.
    QTimer::singleShot(6000, &ticker, &QTimer::stop);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!FeishuNotifier::sendText(hook, QStringLiteral("first")));
    const qint64 elapsed = clock.elapsed();
    ticker.stop();
    QVERIFY2(elapsed >= 4900 && elapsed < 5900, QByteArray::number(elapsed).constData());
    QVERIFY2(refused >= 40, QByteArray::number(refused).constData());
    QCOMPARE(accepted, 0);
    QVERIFY2(longestInner < 1000, QByteArray::number(longestInner).constData());
    // Only the first call reached the service.
    QCOMPARE(m_server->requestCount("/hook"), 1);
    const QStringList messages = takeMessages();
    QCOMPARE(messages.count(QStringLiteral("sendFeishuText: Refused: another message is still waiting for its answer")), refused);
    QVERIFY(messages.contains(QStringLiteral("sendFeishuText: Request timeout")));
    // The next call, after the wait, is served again.
    m_server->route("/ok", 200, "{}");
    QVERIFY(FeishuNotifier::sendText(webhook("/ok"), QStringLiteral("again")));
}

// An answer that never ends is not collected: the call ends as soon as more
// than the cap has come, long before the time limit, holding no more than it.
void tst_FeishuNotifier::largeAnswerEndsTheWait()
{
    Route endless;
    endless.mode = Route::Mode::Endless;
    m_server->route("/hook", endless);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!FeishuNotifier::sendText(webhook("/hook"), QStringLiteral("x")));
    QVERIFY2(clock.elapsed() < 4000, QByteArray::number(clock.elapsed()).constData());
    const QStringList messages = takeMessages();
    QCOMPARE(messages.size(), 1);
    QVERIFY2(messages.at(0).startsWith("sendFeishuText: Network error: answer larger than"), qPrintable(messages.at(0)));
    QTRY_COMPARE(m_server->openConnections(), 0);
}

QTEST_GUILESS_MAIN(tst_FeishuNotifier)
#include "tst_feishunotifier.moc"
