#include "net/Downloader.h"

#include <QDebug>
#include <QDir>
#include <QException>
#include <QFile>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <limits>

namespace net {

namespace {

// What the reply may hold before the network stack stops reading the socket.
constexpr qint64 ReplyBufferBytes = 1024 * 1024;

bool isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 305 || status == 307
        || status == 308;
}

void writeLine(FILE *stream, const QByteArray &line)
{
    std::fputs(line.constData(), stream);
    std::fflush(stream);
}

} // namespace

Downloader::Downloader(QObject *parent)
    : QObject(parent)
    , m_lastFileError(QFile().errorString())
{
}

Downloader::~Downloader()
{
    if (m_currentDownload) {
        m_currentDownload->disconnect(this);
        m_currentDownload->abort();
    }
    // An unfinished temporary file is removed with its QSaveFile.
    m_output.reset();
}

template<typename Operation>
void Downloader::guarded(Operation &&operation)
{
    try {
        operation();
    } catch (const QException &error) {
        emit errorNotice(QString::fromLocal8Bit(error.what()));
    }
}

QString Downloader::dataFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

void Downloader::scaleSpeed(double bytesPerSecond, double *speed, QString *unit)
{
    // Both bounds are strict; infinity and not-a-number fall through to MB/s.
    if (bytesPerSecond < 1024) {
        *speed = bytesPerSecond;
        *unit = QStringLiteral("bytes/sec");
    } else if (bytesPerSecond < 1024 * 1024) {
        *speed = bytesPerSecond / 1024;
        *unit = QStringLiteral("kB/s");
    } else {
        *speed = bytesPerSecond / (1024 * 1024);
        *unit = QStringLiteral("MB/s");
    }
}

QString Downloader::speedText(double speed, const QString &unit)
{
    return QString::asprintf("%g", speed) + unit;
}

void Downloader::append(const QUrl &url, const QString &saveName, const QString &savePath)
{
    // The download-speed diagnostic calls in from a pool thread; the queue
    // and its network manager belong to the GUI thread.
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, [this, url, saveName, savePath] {
            append(url, saveName, savePath);
        }, Qt::QueuedConnection);
        return;
    }
    guarded([&] {
        if (m_downloadQueue.isEmpty() && !m_currentDownload)
            scheduleStart();
        m_downloadQueue.enqueue(DownloadTask{url, saveName, savePath});
        ++m_totalCount;
    });
}

void Downloader::scheduleStart()
{
    if (m_startScheduled)
        return;
    m_startScheduled = true;
    QTimer::singleShot(0, this, [this] {
        m_startScheduled = false;
        startNextDownload();
    });
}

void Downloader::startNextDownload()
{
    guarded([&] {
        // The completion of the running transfer starts the next entry.
        if (m_currentDownload)
            return;
        // Entries that fail before their transfer starts are skipped here,
        // one after the other, until one starts or the queue is empty.
        while (!m_downloadQueue.isEmpty()) {
            if (startOne(m_downloadQueue.dequeue()))
                return;
        }
        writeLine(stdout, QByteArray::number(m_downloadedCount) + '/' + QByteArray::number(m_totalCount)
                              + " files downloaded successfully\n");
        emit finished();
    });
}

bool Downloader::startOne(const DownloadTask &task)
{
    const QUrl url = task.url;
    qDebug().noquote() << "downlowd:" << url.toDisplayString();

    const QString data = dataFolder();
    QString saveName = task.saveName;
    if (saveName.isEmpty())
        saveName = url.fileName(QUrl::FullyDecoded);

    if (!QDir(data).exists() && !QDir().mkpath(data)) {
        emit failed(m_lastFileError);
        return false;
    }
    QString folder = data;
    if (!task.savePath.isEmpty()) {
        folder = task.savePath;
        if (!QDir(folder).exists() && !QDir().mkpath(folder)) {
            const QString reason = saveName + QStringLiteral(" mkdir failed");
            emit errorNotice(reason);
            emit failed(reason);
            return false;
        }
    }
    qDebug().noquote() << "dataPath:" << data;
    qDebug().noquote() << "savePath:" << folder;

    // The body goes to a temporary file beside the target; the target itself
    // is replaced only when the transfer has succeeded.
    const QString target = folder + QLatin1Char('/') + saveName;
    auto output = std::make_unique<QSaveFile>(target);
    if (saveName.isEmpty() || !output->open(QIODevice::WriteOnly)) {
        m_lastFileError = output->errorString();
        emit errorNotice(target + QStringLiteral(" open failed"));
        emit failed(target + QStringLiteral(" download failed"));
        return false;
    }
    m_output = std::move(output);
    m_target = target;

    if (!m_manager)
        m_manager = std::make_unique<QNetworkAccessManager>();
    QNetworkReply *reply = m_manager->get(QNetworkRequest(url));
    // Without a bound the network thread keeps reading while the GUI thread
    // is busy, and the whole body can pile up in memory on its way to disk.
    reply->setReadBufferSize(ReplyBufferBytes);
    m_currentDownload = reply;
    connect(reply, &QNetworkReply::downloadProgress, this, &Downloader::downloadProgress);
    connect(reply, &QNetworkReply::readyRead, this, &Downloader::downloadReadyRead);
    connect(reply, &QNetworkReply::finished, this, &Downloader::downloadFinished);

    writeLine(stdout, "Downloading " + url.toEncoded(QUrl::RemovePassword) + "...\n");
    m_downloadTimer.restart();
    return true;
}

void Downloader::downloadReadyRead()
{
    guarded([&] {
        if (m_currentDownload && m_output)
            m_output->write(m_currentDownload->readAll());
    });
}

void Downloader::downloadProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    guarded([&] {
        const qint64 elapsed = m_downloadTimer.elapsed();
        // In the first millisecond the rate is unbounded: infinity, or not a
        // number while nothing has arrived yet.
        double rate = 0;
        if (elapsed > 0)
            rate = double(bytesReceived) * 1000.0 / double(elapsed);
        else if (bytesReceived > 0)
            rate = std::numeric_limits<double>::infinity();
        else
            rate = std::numeric_limits<double>::quiet_NaN();
        double speed = 0;
        QString unit;
        scaleSpeed(rate, &speed, &unit);
        emit speedChanged(speed, unit);
        emit networkNotice(QStringLiteral("download_speed"), speedText(speed, unit));
        emit progressChanged(bytesReceived, bytesTotal);
    });
}

void Downloader::downloadFinished()
{
    guarded([&] { complete(Outcome::Ended); });
}

void Downloader::complete(Outcome outcome)
{
    QNetworkReply *reply = m_currentDownload;
    if (!reply)
        return;
    const QString target = m_target;

    if (outcome == Outcome::Cancelled) {
        // Cancelled by the UI: nothing is kept, counted or reported as failed.
        m_output->cancelWriting();
    } else if (reply->error() != QNetworkReply::NoError) {
        emit errorNotice(target + QStringLiteral(" download failed"));
    } else if (const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
               isRedirect(status)) {
        writeLine(stderr, "Request: " + reply->url().toDisplayString().toUtf8()
                              + " was redirected with code: " + QByteArray::number(status) + '\n');
        const QUrl location = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
        if (!location.isEmpty()) {
            const QUrl resolved = location.isRelative() ? reply->url().resolved(location) : location;
            writeLine(stderr, "Redirected to: " + resolved.toDisplayString().toUtf8() + '\n');
        }
    } else {
        m_output->write(reply->readAll());
        if (m_output->commit()) {
            writeLine(stdout, "Succeeded.\n");
            ++m_downloadedCount;
        } else {
            // Disk full or the target cannot be replaced: the old file stays.
            m_lastFileError = m_output->errorString();
            emit errorNotice(target + QStringLiteral(" download failed"));
        }
    }
    // Anything not committed above is discarded with its temporary file.
    m_output.reset();
    reply->disconnect(this);
    reply->deleteLater();
    m_currentDownload = nullptr;

    startNextDownload();
    emit networkNotice(QStringLiteral("download_finished"), target);
    if (outcome == Outcome::Ended)
        emit transferFinished();
}

void Downloader::cancel(const QUrl &url)
{
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, [this, url] { cancel(url); }, Qt::QueuedConnection);
        return;
    }
    guarded([&] {
        for (int i = 0; i < m_downloadQueue.size(); ++i) {
            if (m_downloadQueue.at(i).url == url) {
                m_downloadQueue.removeAt(i);
                break;
            }
        }
        if (m_currentDownload && m_currentDownload->url() == url) {
            m_currentDownload->disconnect(this);
            m_currentDownload->abort();
            complete(Outcome::Cancelled);
        }
    });
}

void Downloader::cancelAll()
{
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, [this] { cancelAll(); }, Qt::QueuedConnection);
        return;
    }
    guarded([&] {
        m_downloadQueue.clear();
        if (m_currentDownload) {
            // The aborted reply carries "Operation canceled"; its completion
            // runs now, before the counters are reset.
            m_currentDownload->disconnect(this);
            m_currentDownload->abort();
            complete(Outcome::Ended);
        }
        m_totalCount = 0;
        m_downloadedCount = 0;
    });
}

} // namespace net
