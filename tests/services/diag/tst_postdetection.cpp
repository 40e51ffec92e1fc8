#include "services/diag/PostDetection.h"

#include "LocalHttpServer.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QtTest>

using diag::PostDetection;

namespace {

const QByteArray kPingPath = "/live-api/v1/ping";

QString pingUrl(const LocalHttpServer &server)
{
    return server.url(kPingPath).toString();
}

QStringList &capturedMessages()
{
    static QStringList messages;
    return messages;
}

void captureMessages(QtMsgType, const QMessageLogContext &, const QString &message)
{
    capturedMessages().append(message);
}

// The start of a PNG file: its signature holds CR LF, LF and control bytes.
const QByteArray kPicture = QByteArray::fromHex("89504e470d0a1a0a0000000d49484452fbff");

} // namespace

class tst_PostDetection : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void request();
    void answer_data();
    void answer();
    void nothingToSend_data();
    void nothingToSend();
    void speedText_data();
    void speedText();

private:
    QString writePicture(const QByteArray &bytes);
    QTemporaryDir m_dir;
};

void tst_PostDetection::init()
{
    capturedMessages().clear();
    qInstallMessageHandler(captureMessages);
}

void tst_PostDetection::cleanup()
{
    qInstallMessageHandler(nullptr);
}

QString tst_PostDetection::writePicture(const QByteArray &bytes)
{
    const QString path = m_dir.filePath(QStringLiteral("littlebutterfly.png"));
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(bytes);
    return path;
}

void tst_PostDetection::request()
{
    LocalHttpServer endpoint;
    endpoint.route(kPingPath, 200, R"({"error_code":0,"url":"https://cdn.example/a.png"})");
    PostDetection check;
    check.setUrl(pingUrl(endpoint));
    check.setPostFilePath(writePicture(kPicture));
    QSignalSpy finished(&check, &PostDetection::finished);
    QVERIFY(check.startPost());
    QVERIFY(finished.wait(10000));

    QCOMPARE(endpoint.requests().size(), 1);
    const LocalHttpServer::Request request = endpoint.requests().at(0);
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.path, kPingPath);
    QCOMPARE(request.header("Content-Type"), QByteArray("application/x-www-form-urlencoded;charset=utf-8"));
    QCOMPARE(request.header("Content-Length").toInt(), request.body.size());
    // The picture's bytes in the header, in a form a header line can carry:
    // every header line is one the server can parse.
    QCOMPARE(QByteArray::fromBase64(request.header("d")), kPicture);
    for (const QByteArray &line : request.headerLines())
        QVERIFY2(line.indexOf(':') > 0, line.toHex().constData());
    QVERIFY2(request.body.startsWith("file="), request.body.constData());
    const QString decoded = QUrlQuery(QString::fromUtf8(request.body)).queryItemValue(QStringLiteral("file"));
    QCOMPARE(QByteArray::fromBase64(decoded.toLatin1()), kPicture);
}

void tst_PostDetection::answer_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("signalCode"); // -1: no signal
    QTest::addColumn<QString>("signalText");
    QTest::addColumn<QString>("logged"); // start of a message

    QTest::newRow("success") << QByteArray(R"({"error_code":0,"url":"https://cdn.example/a.png"})") << 0
                             << "https://cdn.example/a.png" << "obj url = https://cdn.example/a.png";
    QTest::newRow("failure") << QByteArray(R"({"error_code":3,"message":"too big"})") << 1 << "too big"
                             << "obj message = too big";
    QTest::newRow("success-without-url") << QByteArray(R"({"error_code":0})") << -1 << "" << "";
    QTest::newRow("without-error-code") << QByteArray(R"({"url":"https://cdn.example/a.png"})") << -1 << "" << "";
    QTest::newRow("not-an-object") << QByteArray("[1,2]") << -1 << "" << "error: should be json object";
    QTest::newRow("not-json") << QByteArray("<html>busy</html>") << -1 << "" << "error: ";
}

void tst_PostDetection::answer()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, signalCode);
    QFETCH(QString, signalText);
    QFETCH(QString, logged);

    LocalHttpServer endpoint;
    endpoint.route(kPingPath, 200, answer);
    PostDetection check;
    check.setUrl(pingUrl(endpoint));
    check.setPostFilePath(writePicture(kPicture));
    QSignalSpy replies(&check, &PostDetection::detectiveReplyMessage);
    QSignalSpy finished(&check, &PostDetection::finished);
    QVERIFY(check.startPost());
    QVERIFY(finished.wait(10000));

    if (signalCode < 0) {
        QCOMPARE(replies.count(), 0);
    } else {
        QCOMPARE(replies.count(), 1);
        QCOMPARE(replies.at(0).at(0).toInt(), signalCode);
        QCOMPARE(replies.at(0).at(1).toString(), signalText);
    }
    const QStringList messages = capturedMessages();
    if (logged.isEmpty()) {
        QVERIFY2(messages.isEmpty(), qPrintable(messages.join('\n')));
    } else {
        QVERIFY2(std::any_of(messages.begin(), messages.end(), [&](const QString &m) { return m.startsWith(logged); }),
                 qPrintable(messages.join('\n')));
    }
    if (signalCode == 0) {
        const QRegularExpression speed(QStringLiteral("^post 上传速率: (\\d+\\.\\d\\d(bytes/sec|kB/s|MB/s)|inf(MB/s))$"));
        QVERIFY2(std::any_of(messages.begin(), messages.end(), [&](const QString &m) { return speed.match(m).hasMatch(); }),
                 qPrintable(messages.join('\n')));
    }
}

void tst_PostDetection::nothingToSend_data()
{
    QTest::addColumn<bool>("withUrl");
    QTest::addColumn<QString>("file"); // "missing", "empty" or "picture"
    QTest::newRow("no-address") << false << "picture";
    QTest::newRow("missing-file") << true << "missing";
    QTest::newRow("empty-file") << true << "empty";
}

void tst_PostDetection::nothingToSend()
{
    QFETCH(bool, withUrl);
    QFETCH(QString, file);
    LocalHttpServer endpoint;
    endpoint.route(kPingPath, 200, "{}");
    PostDetection check;
    if (withUrl)
        check.setUrl(pingUrl(endpoint));
    if (file == QLatin1String("missing"))
        check.setPostFilePath(m_dir.filePath(QStringLiteral("absent.png")));
    else
        check.setPostFilePath(writePicture(file == QLatin1String("empty") ? QByteArray() : kPicture));
    QVERIFY(!check.startPost());
    QTest::qWait(200);
    QCOMPARE(endpoint.requests().size(), 0);
}

void tst_PostDetection::speedText_data()
{
    QTest::addColumn<double>("bytesPerSecond");
    QTest::addColumn<QString>("text");
    QTest::newRow("bytes") << 1023.0 << "1023.00bytes/sec";
    QTest::newRow("kilobytes") << 1536.0 << "1.50kB/s";
    QTest::newRow("megabytes") << 3.0 * 1048576 << "3.00MB/s";
}

void tst_PostDetection::speedText()
{
    QFETCH(double, bytesPerSecond);
    QFETCH(QString, text);
    QCOMPARE(PostDetection::speedText(bytesPerSecond), text);
}

QTEST_GUILESS_MAIN(tst_PostDetection)
#include "tst_postdetection.moc"
