#pragma once

#include "services/net/DownloadTask.h"
#include "platform/Result.h"

#include <QElapsedTimer>
#include <QTimer>
#include <QNetworkAccessManager>
#include <QObject>
#include <QQueue>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

class QNetworkReply;

namespace platform {
class SafeFile;
}

namespace net {

// The download queue: one transfer at a time, in the order requested, each
// body streamed to disk as it arrives.
//
// A body goes to a temporary file beside the target and replaces the target
// only once the transfer has succeeded, so a failed, cancelled or redirected
// download never damages a good file already there and never leaves a half
// file under the target's name (the UI unpacks whatever it finds there).
//
// A transfer that gets no answer within the connect timeout, no data for
// the stall timeout, or less than the low-speed limit for its whole period
// (like curl's --speed-limit and --speed-time) is aborted and fails like a
// dropped one. There is no limit on the total time: a slow transfer that
// keeps up its pace runs to its end. No content coding is asked for, so the
// bytes on the wire are the bytes on disk and the memory a transfer takes
// stays at its read buffer. An answer that is not the whole file (206 to a
// request without a range, or a body shorter than announced) fails too.
// Every failure logs its cause.
//
// Lives on the GUI thread; append, cancel and cancelAll may be called from any
// thread and are handed over to it first.
class Downloader final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Downloader)

public:
    // Codes of a transfer's failure: the HTTP status when the server
    // answered with an error, else one of these (0: no answer and no other
    // known kind, e.g. a refused connection).
    enum FailureCode {
        ConnectTimeout = -1,
        StallTimeout = -2,
        CommitFailed = -3,
        WriteFailed = -4,
        TooSlow = -5,
        Incomplete = -6
    };

    explicit Downloader(QObject *parent = nullptr);
    ~Downloader() override;

    void append(const QUrl &url, const QString &saveName, const QString &savePath);
    void cancel(const QUrl &url);
    void cancelAll();

    // Both in milliseconds; the defaults come from "[download]" in the
    // deployment settings (connectTimeoutSeconds 60, stallTimeoutSeconds 60).
    void setTimeouts(int connectMs, int stallMs);
    // Below bytesPerSecond for periodMs on end fails; 0 bytesPerSecond turns
    // the rule off. Defaults: lowSpeedBytesPerSecond 1024, lowSpeedSeconds 60.
    void setLowSpeedLimit(qint64 bytesPerSecond, int periodMs);

signals:
    // Byte progress of the current transfer; total is -1 when unannounced.
    void progressChanged(qint64 bytesReceived, qint64 bytesTotal);
    void speedChanged(double speed, QString unit);
    // A transfer ended by itself or by cancelAll (not by cancel).
    void transferFinished();
    // An entry failed before its transfer started.
    void failed(QString reason);
    // Notices for the UI's receiveNetworkInfo and receiveZtError.
    void networkNotice(QString invokeType, QString text);
    void errorNotice(QString text);
    // Just before each errorNotice or failed: the cause, as a code ("file",
    // or Qt's QNetworkReply::NetworkError name such as
    // "ContentNotFoundError" for a 404) and a text.
    void failureCause(QString code, QString text);
    // The queue ran empty.
    void finished();

private slots:
    void startNextDownload();
    void downloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void downloadFinished();
    void downloadReadyRead();

private:
    enum class Outcome { Ended, Cancelled };

    void scheduleStart();
    // Opens the next entry that can start; false when none could.
    bool startOne(const DownloadTask &task);
    void complete(Outcome outcome);
    // Opens the temporary file of a target; nameless: the entry names no
    // file, and fails without opening anything.
    static platform::Status openTarget(platform::SafeFile &output, bool nameless);
    // Fails the running transfer at once when the announced length does not
    // fit on the disk, before any of the body is written.
    void reserveAnnounced();
    // Stops the running transfer with the cause of a failed write.
    void abortForWrite(const platform::Failure &cause);
    // Why a reply ended with an error: the queue's own abort cause or Qt's
    // error text, then the HTTP status or its absence.
    static platform::Failure transferFailure(QNetworkReply *reply,
                                             const std::optional<platform::Failure> &abortCause);
    // Restarts the watchdog: the connect timeout until the answer's headers
    // arrive, the stall timeout from then on.
    void armWatchdog(bool answered);
    void watchdogExpired();
    // The low-speed rule, checked a few times per period.
    void checkSpeed();
    // Why a transfer the network stack took as complete is not the file:
    // empty when it is.
    std::optional<platform::Failure> incompleteAnswer(QNetworkReply *reply) const;
    template<typename Operation>
    void guarded(Operation &&operation);

    // Made for the first download: a network access manager loads Qt's
    // network bearer plugins (and asks D-Bus for connection managers) when
    // it is created, which start-up need not wait for.
    std::unique_ptr<QNetworkAccessManager> m_manager;
    QQueue<DownloadTask> m_downloadQueue;
    QNetworkReply *m_currentDownload = nullptr;
    std::unique_ptr<platform::SafeFile> m_output;
    QString m_target;
    QString m_lastFileError;
    QElapsedTimer m_downloadTimer;
    QTimer m_watchdog;
    int m_connectTimeoutMs = 15 * 1000;
    int m_stallTimeoutMs = 60 * 1000;
    QTimer m_speedCheck;
    qint64 m_lowSpeedBytesPerSecond = 1024;
    int m_lowSpeedPeriodMs = 60 * 1000;
    qint64 m_bytesReceived = 0;   // of the running transfer, as last reported
    qint64 m_bytesAtCheck = 0;
    QElapsedTimer m_sinceCheck;
    QElapsedTimer m_slowFor;      // valid while the transfer is below the limit
    std::optional<platform::Failure> m_abortCause; // why the queue itself aborted the running transfer
    qint32 m_downloadedCount = 0;
    qint32 m_totalCount = 0;
    bool m_startScheduled = false;
};

} // namespace net
