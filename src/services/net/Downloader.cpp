#include "services/net/Downloader.h"

#include "platform/files/RegularFile.h"
#include "platform/files/SafeFile.h"

#include "base/DeploymentSettings.h"
#include "base/Folders.h"
#include "services/net/LogMask.h"
#include "services/net/TransferSpeed.h"

#include <QDebug>
#include <QMetaEnum>
#include <QDir>
#include <QException>
#include <QFile>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>

#include <algorithm>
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

// Seconds from the deployment settings as milliseconds, or fallback.
int timeoutSetting(const QString &key, int fallbackSeconds)
{
    bool ok = false;
    const qint64 seconds = base::DeploymentSettings::value(key).trimmed().toLongLong(&ok);
    return int(1000 * (ok && seconds > 0 ? qMin<qint64>(seconds, 86400) : fallbackSeconds));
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
    , m_connectTimeoutMs(timeoutSetting(QStringLiteral("download/connectTimeoutSeconds"), 60))
    , m_stallTimeoutMs(timeoutSetting(QStringLiteral("download/stallTimeoutSeconds"), 60))
{
    m_watchdog.setSingleShot(true);
    connect(&m_watchdog, &QTimer::timeout, this, [this] { guarded([&] { watchdogExpired(); }); });
    bool ok = false;
    const qint64 speed = base::DeploymentSettings::value(QStringLiteral("download/lowSpeedBytesPerSecond")).trimmed().toLongLong(&ok);
    setLowSpeedLimit(ok && speed >= 0 ? speed : 1024, timeoutSetting(QStringLiteral("download/lowSpeedSeconds"), 60));
    connect(&m_speedCheck, &QTimer::timeout, this, [this] { guarded([&] { checkSpeed(); }); });
}

void Downloader::setLowSpeedLimit(qint64 bytesPerSecond, int periodMs)
{
    m_lowSpeedBytesPerSecond = bytesPerSecond;
    m_lowSpeedPeriodMs = std::max(periodMs, 1);
    m_speedCheck.setInterval(std::clamp(m_lowSpeedPeriodMs / 4, 10, 1000));
}

void Downloader::checkSpeed()
{
    if (!m_currentDownload || m_lowSpeedBytesPerSecond <= 0)
        return;
    const qint64 elapsed = m_sinceCheck.restart();
    const qint64 moved = m_bytesReceived - m_bytesAtCheck;
    m_bytesAtCheck = m_bytesReceived;
    if (elapsed <= 0)
        return;
    if (moved * 1000 >= m_lowSpeedBytesPerSecond * elapsed) {
        m_slowFor.invalidate();
        return;
    }
    if (!m_slowFor.isValid()) {
        // Slow since the check before this one.
        m_slowFor.start();
        return;
    }
    if (m_slowFor.elapsed() + elapsed < m_lowSpeedPeriodMs)
        return;
    m_abortCause = platform::failure(QStringLiteral("slower than %1 bytes/s for %2 s (low-speed limit)")
                                         .arg(m_lowSpeedBytesPerSecond).arg(m_lowSpeedPeriodMs / 1000.0),
                                     TooSlow);
    m_currentDownload->abort();
}

std::optional<platform::Failure> Downloader::incompleteAnswer(QNetworkReply *reply) const
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // The queue never asks for a range: a part of the file is not the file.
    if (status == 206)
        return platform::failure(QStringLiteral("a part of the file (206) to a request for the whole file"), Incomplete);
    bool announced = false;
    const qint64 length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&announced);
    if (announced && m_bytesReceived != length)
        return platform::failure(QStringLiteral("%1 of the %2 bytes announced").arg(m_bytesReceived).arg(length),
                                 Incomplete);
    return std::nullopt;
}

void Downloader::setTimeouts(int connectMs, int stallMs)
{
    m_connectTimeoutMs = connectMs;
    m_stallTimeoutMs = stallMs;
}

void Downloader::armWatchdog(bool answered)
{
    m_watchdog.start(answered ? m_stallTimeoutMs : m_connectTimeoutMs);
}

void Downloader::watchdogExpired()
{
    if (!m_currentDownload)
        return;
    const bool answered = m_currentDownload->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    m_abortCause = answered
        ? platform::failure(QStringLiteral("no data for %1 s (stall timeout)").arg(m_stallTimeoutMs / 1000.0),
                            StallTimeout)
        : platform::failure(QStringLiteral("no answer within %1 s (connect timeout)").arg(m_connectTimeoutMs / 1000.0),
                            ConnectTimeout);
    // Finishes the reply with "Operation canceled" at once; its completion
    // reports the failure as for a dropped transfer.
    m_currentDownload->abort();
}

Downloader::~Downloader()
{
    if (m_currentDownload) {
        m_currentDownload->disconnect(this);
        m_currentDownload->abort();
    }
    // An unfinished temporary file is removed with its SafeFile.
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
    qDebug().noquote() << "downlowd:" << LogMask::url(url);

    const QString data = base::Folders::writableDataFolder();
    QString saveName = task.saveName;
    if (saveName.isEmpty())
        saveName = url.fileName(QUrl::FullyDecoded);

    if (!QDir(data).exists() && !QDir().mkpath(data)) {
        qWarning().noquote() << "download failed: cannot create the data folder" << data;
        emit failureCause(QStringLiteral("file"), QStringLiteral("cannot create the data folder ") + data);
        emit failed(m_lastFileError);
        return false;
    }
    QString folder = data;
    if (!task.savePath.isEmpty()) {
        folder = task.savePath;
        if (!QDir(folder).exists() && !QDir().mkpath(folder)) {
            const QString reason = saveName + QStringLiteral(" mkdir failed");
            qWarning().noquote() << reason + QStringLiteral(": cannot create") << folder;
            emit failureCause(QStringLiteral("file"), QStringLiteral("cannot create the folder ") + folder);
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
    // A writable target in a folder where no new file may be created (so
    // no temporary file beside it) is written in place; everywhere else the
    // replacement stays atomic.
    platform::SafeFile::Options options;
    options.directWriteFallback = true;
    auto output = std::make_unique<platform::SafeFile>(target, options);
    if (const platform::Status opened = openTarget(*output, saveName.isEmpty()); !opened) {
        m_lastFileError = opened.errorText();
        qWarning().noquote() << target + QStringLiteral(" download failed:") << m_lastFileError;
        emit failureCause(QStringLiteral("file"), target + QStringLiteral(": ") + m_lastFileError);
        emit errorNotice(target + QStringLiteral(" open failed"));
        emit failed(target + QStringLiteral(" download failed"));
        return false;
    }
    m_output = std::move(output);
    m_target = target;

    if (!m_manager)
        m_manager = std::make_unique<QNetworkAccessManager>();
    QNetworkRequest request(url);
    // No content coding is asked for: the network stack inflates a
    // compressed answer a whole segment at a time, so 1 MB of gzip could
    // become gigabytes in memory before a byte reaches the file.
    request.setRawHeader("Accept-Encoding", "identity");
    QNetworkReply *reply = m_manager->get(request);
    // Without a bound the network thread keeps reading while the GUI thread
    // is busy, and the whole body can pile up in memory on its way to disk.
    reply->setReadBufferSize(ReplyBufferBytes);
    m_currentDownload = reply;
    connect(reply, &QNetworkReply::downloadProgress, this, &Downloader::downloadProgress);
    connect(reply, &QNetworkReply::readyRead, this, &Downloader::downloadReadyRead);
    connect(reply, &QNetworkReply::finished, this, &Downloader::downloadFinished);
    connect(reply, &QNetworkReply::metaDataChanged, this, [this] {
        guarded([&] {
            armWatchdog(true);
            // The pace counts from the answer on; before it the connect timeout holds.
            if (!m_speedCheck.isActive()) {
                m_bytesAtCheck = m_bytesReceived;
                m_sinceCheck.start();
                m_slowFor.invalidate();
                m_speedCheck.start();
            }
            reserveAnnounced();
        });
    });

    writeLine(stdout, "Downloading " + LogMask::url(url).toUtf8() + "...\n");
    m_downloadTimer.restart();
    m_abortCause.reset();
    m_bytesReceived = 0;
    armWatchdog(false);
    return true;
}

platform::Status Downloader::openTarget(platform::SafeFile &output, bool nameless)
{
    // An entry without a file name is never opened: its target is the folder.
    if (nameless)
        return platform::failure(QStringLiteral("%1 names a folder, not a file").arg(output.path()));
    // A FIFO, device or folder in the target's place is never written: the
    // in-place fallback would block on a FIFO or write into a device.
    if (const platform::Status writable = platform::RegularFile::isWritableTarget(output.path()); !writable)
        return writable;
    return output.open();
}

void Downloader::reserveAnnounced()
{
    if (!m_currentDownload || !m_output || m_abortCause)
        return;
    // Only a successful answer's body is written; a body that Qt decodes
    // (gzip) can only be longer than announced, so this is a lower bound.
    const int status = m_currentDownload->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status < 200 || status >= 300)
        return;
    bool known = false;
    const qint64 announced = m_currentDownload->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
    if (!known || announced <= 0)
        return;
    if (const platform::Status reserved = m_output->reserve(announced - m_output->bytesWritten()); !reserved)
        abortForWrite(reserved.failure());
}

void Downloader::abortForWrite(const platform::Failure &cause)
{
    if (!m_currentDownload || m_abortCause)
        return;
    m_lastFileError = cause.text;
    m_abortCause = platform::failure(cause.text, WriteFailed);
    // Finishes the reply at once; its completion reports the cause.
    m_currentDownload->abort();
}

platform::Failure Downloader::transferFailure(QNetworkReply *reply, const std::optional<platform::Failure> &abortCause)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    platform::Failure cause =
        abortCause ? *abortCause : platform::failure(LogMask::errorText(reply->errorString(), reply->url()));
    if (status.isValid()) {
        cause.text += QStringLiteral(" (HTTP status %1)").arg(status.toInt());
        if (cause.code == 0)
            cause.code = status.toInt();
    } else {
        cause.text += QStringLiteral(" (no HTTP status)");
    }
    return cause;
}

void Downloader::downloadReadyRead()
{
    guarded([&] {
        if (m_currentDownload && m_output) {
            armWatchdog(true);
            if (m_abortCause)
                return;
            // A failed write ends the transfer now: the rest of the body
            // could not be kept either.
            if (const platform::Status written = m_output->write(m_currentDownload->readAll()); !written)
                abortForWrite(written.failure());
        }
    });
}

void Downloader::downloadProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    guarded([&] {
        m_bytesReceived = bytesReceived;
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
    // The transfer stops being the running one before any notice leaves the
    // queue: a UI that cancels or appends from inside a notice then finds a
    // consistent queue, and this completion cannot run a second time.
    m_currentDownload = nullptr;
    m_watchdog.stop();
    m_speedCheck.stop();
    reply->disconnect(this);
    std::unique_ptr<platform::SafeFile> output = std::move(m_output);
    const QString target = m_target;
    const std::optional<platform::Failure> abortCause = std::move(m_abortCause);
    m_abortCause.reset();

    platform::Status result;
    QString causeCode = QStringLiteral("file");
    if (outcome == Outcome::Cancelled) {
        // Cancelled by the UI: nothing is kept, counted or reported as failed.
        output->discard();
    } else if (reply->error() != QNetworkReply::NoError) {
        result = transferFailure(reply, abortCause);
        causeCode = QString::fromLatin1(QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(reply->error()));
    } else if (const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
               isRedirect(status)) {
        writeLine(stderr, "Request: " + LogMask::url(reply->url()).toUtf8()
                              + " was redirected with code: " + QByteArray::number(status) + '\n');
        const QUrl location = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
        if (!location.isEmpty()) {
            const QUrl resolved = location.isRelative() ? reply->url().resolved(location) : location;
            writeLine(stderr, "Redirected to: " + LogMask::url(resolved).toUtf8() + '\n');
        }
    } else if (const std::optional<platform::Failure> incomplete = incompleteAnswer(reply)) {
        result = transferFailure(reply, incomplete);
    } else {
        platform::Status committed = output->write(reply->readAll());
        if (committed)
            committed = output->commit();
        if (committed) {
            writeLine(stdout, "Succeeded.\n");
            ++m_downloadedCount;
        } else {
            // Disk full or the target cannot be replaced: the old file stays.
            m_lastFileError = committed.errorText();
            result = platform::failure(m_lastFileError, CommitFailed);
        }
    }
    // Anything not committed above is discarded with its temporary file.
    output.reset();
    reply->deleteLater();

    if (!result) {
        qWarning().noquote() << target + QStringLiteral(" download failed:") << result.errorText() << "-"
                             << LogMask::url(reply->url());
        emit failureCause(causeCode, result.errorText());
        // A file that could not be written is the user's to fix (free some
        // space), so the UI's notice carries the system's cause.
        const bool fileFault = result.errorCode() == CommitFailed || result.errorCode() == WriteFailed;
        emit errorNotice(fileFault ? target + QStringLiteral(" download failed: ") + m_lastFileError
                                   : target + QStringLiteral(" download failed"));
    }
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
        // A reply that has finished already completes by its own notice.
        if (m_currentDownload && !m_currentDownload->isFinished() && m_currentDownload->url() == url) {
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
        if (m_currentDownload && !m_currentDownload->isFinished()) {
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
