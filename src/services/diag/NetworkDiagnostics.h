#pragma once

#include <QList>
#include <QNetworkInterface>
#include <QObject>
#include <QString>

#include <atomic>

namespace diag {

// The network checks the UI runs: adapter listing, local address, ping
// report, download and upload speed checks and the POST check. The listing
// and the ping run on Qt's global thread pool while the caller waits; the
// speed checks run there in the background and hand their work to the
// bridge through the request signals.
class NetworkDiagnostics final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(NetworkDiagnostics)

public:
    explicit NetworkDiagnostics(QObject *parent = nullptr);
    // Waits for pool tasks still running (speed checks, and a ping whose
    // caller stopped waiting): they call back into us.
    ~NetworkDiagnostics() override;

    // Every qualifying adapter's IPv4 entries as "name@mac#label$ip¥mask&".
    QString networkInfo();

    // Pings destIp count times and returns the report; empty when the host
    // does not resolve.
    QString ping(int count, const QString &destIp);

    // Asks for url to be downloaded as saveName into writableFolder + "/".
    void startDownloadCheck(const QString &url, const QString &saveName, const QString &writableFolder);

    // Asks for writableFolder/<ossFolder>.png to be uploaded as
    // "<ossFolder>/<uid>_<milliseconds since the epoch>".
    void startUploadCheck(const QString &uid, const QString &ossFolder, const QString &writableFolder);

    // Posts writableFolder/littlebutterfly.png to the live service's ping
    // endpoint; the answer is logged. False when nothing could be sent.
    bool startPostCheck(const QString &liveHost, const QString &writableFolder);

    // The first IPv4 address of the host other than 0.0.0.0 and 127.0.0.1.
    static QString localIp();

    // The parts of the tasks, on the calling thread.
    static bool adapterQualifies(QNetworkInterface::InterfaceFlags flags, const QString &humanReadableName);
    static QString networkInfoText(const QList<QNetworkInterface> &interfaces);
    QString pingReport(int count, const QString &destIp);

    // The ping endpoint on the live host: a bare host name means https; a
    // setting with its own scheme ("http://127.0.0.1:8080") is kept.
    static QString postCheckUrl(const QString &liveHost);

signals:
    // An error for the UI's error report, emitted on the thread it happened
    // on (a pool thread for the ping's host lookup).
    void taskError(QString text);
    // Emitted on a pool thread; the receiver must queue it to the thread that
    // owns the download queue.
    void downloadRequested(QString url, QString saveName, QString savePath);
    // Emitted on a pool thread, which the upload then runs on.
    void uploadRequested(QString filePath, QString objectName);

private:
    // Runs a task on the pool and waits for its result, at most budgetMs plus
    // the task-timeout setting; on expiry the result is empty and a line says
    // so. An exception of the task becomes an error report.
    template<typename Task>
    QString waitForTask(qint64 budgetMs, Task &&task);

    // The margin added to every task's own time limit (diag/taskTimeoutSeconds).
    static qint64 taskTimeoutMs();

    template<typename Work>
    void startInBackground(Work work);

    std::atomic<int> m_backgroundTasks{0};
};

} // namespace diag
