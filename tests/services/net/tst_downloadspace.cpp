/*
 * Downloads onto small volumes that run out of room, once with the body's length announced and
 * once without. The first test uses the shared HTTP server and fills the volume to just short of
 * the body; the second uses EndlessPeer, whose count of bytes sent shows how soon the queue gave
 * up. Both place an old file at the target first, then wait for finished and check that it
 * survived, that no temporary file is left and that the error names the full disk.
 */
#include "LocalHttpServer.h"
#include "SmallVolume.h"

#include "services/net/Downloader.h"

#include <QDir>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

using net::Downloader;

namespace {

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), qint64(content.size()));
}

// Answers every request with a body of the given length and no announced
// length (the end is the closed connection), written only as fast as the
// client reads, and counts what it got out.
class EndlessPeer : public QTcpServer
{
public:
    // One newConnection signal may stand for several clients, so the loop takes sockets until none
    // is pending. The "answered" property marks a socket, so bytes arriving later do not start a
    // second answer.
    explicit EndlessPeer(qint64 bodyBytes) : m_bodyBytes(bodyBytes)
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    if (!socket->readAll().contains("\r\n\r\n") || socket->property("answered").toBool())
                        return;
                    socket->setProperty("answered", true);
                    socket->write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
                    feed(socket);
                });
                // Sending is driven from here: each time the socket has passed on some bytes,
                // feed() tops it up again. A client that stops reading thus stops the peer.
                connect(socket, &QTcpSocket::bytesWritten, socket, [this, socket] { feed(socket); });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    // Counts body bytes handed to the socket, including those still in its buffer; the header is
    // left out.
    qint64 sent() const { return m_sent; }

private:
    // Adds at most 256 KiB, and only while no more than 256 KiB are waiting, so about 512 KiB is
    // the most a socket holds. Once the connection is closing, nothing more is written.
    void feed(QTcpSocket *socket)
    {
        if (socket->bytesToWrite() > 256 * 1024 || socket->state() != QAbstractSocket::ConnectedState)
            return;
        // Closing the connection is what tells the client that the body is complete.
        if (m_sent >= m_bodyBytes) {
            socket->disconnectFromHost();
            return;
        }
        const qint64 piece = qMin<qint64>(256 * 1024, m_bodyBytes - m_sent);
        m_sent += socket->write(QByteArray(int(piece), 'b'));
    }

    qint64 m_bodyBytes;
    qint64 m_sent = 0;
};

QStringList errorTexts(const QSignalSpy &errors)
{
    QStringList texts;
    for (const QList<QVariant> &error : errors)
        texts << error.at(0).toString();
    return texts;
}

} // namespace

// Downloads onto a disk without room for them: they fail with the
// system's cause, the good file already there stays, nothing is left.
class tst_DownloadSpace : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void announcedBodyLargerThanTheFreeSpace_data();
    void announcedBodyLargerThanTheFreeSpace();
    void failedWriteStopsTheTransfer();

private:
    QTemporaryDir m_data;
};

void tst_DownloadSpace::initTestCase()
{
    qputenv("XDG_DATA_HOME", m_data.path().toLocal8Bit());
    QCoreApplication::setApplicationName(QStringLiteral("tst_downloadspace"));
}

void tst_DownloadSpace::announcedBodyLargerThanTheFreeSpace_data()
{
    // The shortage in pages of 4096 bytes: 1, 40 and 120 pages are 4096, 163840 and 491520 bytes.
    QTest::addColumn<int>("pagesShort");
    QTest::newRow("1 page short") << 1;
    QTest::newRow("40 pages short") << 40;
    QTest::newRow("120 pages short") << 120;
}

void tst_DownloadSpace::announcedBodyLargerThanTheFreeSpace()
{
    QFETCH(int, pagesShort);
    SmallVolume volume(8 * 1024 * 1024);
    SMALL_VOLUME_OR_SKIP(volume);
    const QString target = volume.filePath("pack.zip");
    // Written before the volume is filled, as it needs space of its own.
    writeFile(target, "good old content");
    const int bodyBytes = 3000000;
    // For one page short, room for 2995904 of the 3000000 bytes is left.
    QVERIFY(volume.fill(bodyBytes - pagesShort * 4096));

    LocalHttpServer server;
    server.route("/pack.zip", 200, QByteArray(bodyBytes, 'z'));
    Downloader queue;
    QSignalSpy errors(&queue, &Downloader::errorNotice);
    QSignalSpy finished(&queue, &Downloader::finished);
    QSignalSpy progress(&queue, &Downloader::progressChanged);
    queue.append(server.url("/pack.zip"), QString(), volume.path());
    QVERIFY(finished.wait(10000));

    QCOMPARE(readFile(target), QByteArray("good old content"));
    // The hidden filler is expected to be listed; a leftover temporary file would be listed beside
    // it.
    QCOMPARE(QDir(volume.path()).entryList(QDir::Files | QDir::Hidden), QStringList({".filler", "pack.zip"}));
    QCOMPARE(errors.count(), 1);
    const QString notice = errors.at(0).at(0).toString();
    // Here the notice to the user itself carries the cause after the colon.
    QVERIFY2(notice.startsWith(target + " download failed: "), qPrintable(notice));
    QVERIFY2(notice.contains("No space left on device"), qPrintable(notice));
    // Nothing of the body was written before it failed.
    for (const QList<QVariant> &step : progress)
        QVERIFY(step.at(0).toLongLong() < bodyBytes);
}

// A body without an announced length stops at the first write that fails,
// not after the whole transfer.
void tst_DownloadSpace::failedWriteStopsTheTransfer()
{
    SmallVolume volume(2 * 1024 * 1024);
    SMALL_VOLUME_OR_SKIP(volume);
    const QString target = volume.filePath("big.bin");
    writeFile(target, "good old content");

    // 100 MiB, fifty times the volume. Sending must stop below 32 MiB, which leaves generous room
    // for data buffered on the way but is under a third of the body.
    const qint64 bodyBytes = qint64(100) << 20;
    EndlessPeer peer(bodyBytes);
    QVERIFY(peer.listen(QHostAddress::LocalHost));
    Downloader queue;
    QSignalSpy errors(&queue, &Downloader::errorNotice);
    QSignalSpy finished(&queue, &Downloader::finished);
    QUrl url(QStringLiteral("http://127.0.0.1/big.bin"));
    url.setPort(peer.serverPort());
    queue.append(url, QString(), volume.path());
    // A longer wait than in the test above, since more data may have to flow before the write
    // fails.
    QVERIFY(finished.wait(30000));

    QCOMPARE(readFile(target), QByteArray("good old content"));
    QCOMPARE(QDir(volume.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"big.bin"});
    QCOMPARE(errors.count(), 1);
    QVERIFY2(errorTexts(errors).at(0).contains("No space left on device"), qPrintable(errorTexts(errors).at(0)));
    // What was in flight when the write failed, not the rest of the body.
    QVERIFY2(peer.sent() < qint64(32) << 20, qPrintable(QString::number(peer.sent())));
}

QTEST_GUILESS_MAIN(tst_DownloadSpace)
#include "tst_downloadspace.moc"
