/*
 * Runs the network checks in two ways: as a pool task whose result the caller waits for (listing
 * and ping), or as a background task that ends in a signal (download and upload). Both kinds
 * capture this object and are counted in m_backgroundTasks, and the destructor polls until that
 * count is zero. A waited task that throws is reported through taskError, while one that runs out
 * of time only leaves a log line; the caller gets an empty string for both. The POST check and the
 * local address lookup use no pool task.
 */
#include "services/diag/NetworkDiagnostics.h"

#include "base/DeploymentSettings.h"
#include "base/PoolTask.h"

#include "services/diag/IcmpProbe.h"
#include "services/diag/PostDetection.h"

#include <QDateTime>
#include <QDebug>
#include <QHostAddress>
#include <QHostInfo>
#include <QSemaphore>
#include <QThread>
#include <QThreadPool>

#include <climits>
#include <exception>
#include <memory>

namespace diag {

namespace {

// Both figures also enter the wait budget in ping(), so changing one moves the caller's limit
// along with the pace of the report.
constexpr uint32_t kPingTimeoutMs = 2000;
constexpr int kPingPauseMs = 100;
constexpr qint64 kDefaultTaskTimeoutSeconds = 30;

} // namespace

NetworkDiagnostics::NetworkDiagnostics(QObject *parent)
    : QObject(parent)
{
}

NetworkDiagnostics::~NetworkDiagnostics()
{
    // The acquire load pairs with the release decrement in each task, so whatever a task did with
    // this object is complete before its members go away.
    while (m_backgroundTasks.load(std::memory_order_acquire) > 0)
        QThread::msleep(1);
}

template<typename Work>
void NetworkDiagnostics::startInBackground(Work work)
{
    // Counted before the task is queued: counted inside it, the destructor could see zero while
    // the task still sat in the queue holding this pointer.
    m_backgroundTasks.fetch_add(1, std::memory_order_relaxed);
    base::startOnPool([this, work = std::move(work)]() mutable {
        work();
        // Must stay the last use of this object, which may be gone as soon as the count reaches
        // zero.
        m_backgroundTasks.fetch_sub(1, std::memory_order_release);
    });
}

qint64 NetworkDiagnostics::taskTimeoutMs()
{
    bool ok = false;
    // Text that is empty or not a number leaves ok false. So "45" gives 45000 ms, while "abc", "0"
    // and "-5" give the default of 30000 ms.
    const qint64 seconds = base::DeploymentSettings::value(QStringLiteral("diag/taskTimeoutSeconds")).toLongLong(&ok);
    return (ok && seconds > 0 ? seconds : kDefaultTaskTimeoutSeconds) * 1000;
}

template<typename Task>
QString NetworkDiagnostics::waitForTask(qint64 budgetMs, Task &&task)
{
    // On a pool thread even though the caller waits: a blocking lookup or
    // socket wait then never runs inside the GUI thread's own code, and
    // errors raised there stay off the UI, as with every pool task.
    struct Outcome
    {
        QString result;
        QString error;
        bool failed = false;
        // Orders the result's writes before our reads in a way the thread
        // sanitizer sees; Qt's semaphore is outside its view.
        std::atomic<bool> done{false};
        QSemaphore finished;
    };
    // Shared: the pool thread may still be running when we stop waiting.
    const auto outcome = std::make_shared<Outcome>();
    // The margin also covers time spent queueing for a pool thread and resolving the host. Four
    // echoes give 4 * 2100 = 8400 ms, plus the default 30000 ms: 38400 ms.
    const qint64 limitMs = budgetMs + taskTimeoutMs();
    bool finished = false;
    try {
        // Counted like a background task: one that outlives our wait still
        // calls back into us, so destruction waits for it.
        m_backgroundTasks.fetch_add(1, std::memory_order_relaxed);
        base::startOnPool([this, outcome, task = std::forward<Task>(task)]() mutable {
            // Exceptions become data here so that the three steps after the handlers run either
            // way. Without them the caller would wait out its limit and the count would stay up,
            // blocking the destructor.
            try {
                outcome->result = task();
            } catch (const std::exception &error) {
                outcome->failed = true;
                outcome->error = QString::fromLocal8Bit(error.what());
            } catch (...) {
                outcome->failed = true;
                outcome->error = QStringLiteral("unknown exception");
            }
            outcome->done.store(true, std::memory_order_release);
            // Wakes the caller, who may then destroy this object; the count is still up at this
            // point, so the destructor holds until the decrement below.
            outcome->finished.release();
            m_backgroundTasks.fetch_sub(1, std::memory_order_release);
        });
        // tryAcquire takes an int, so a longer limit is cut to INT_MAX rather than wrapping to a
        // negative number, which Qt takes as waiting without end.
        finished = outcome->finished.tryAcquire(1, int(qMin<qint64>(limitMs, INT_MAX)));
    } catch (const std::exception &error) {
        // A throw while handing the task over is treated as a task that will not run, so its count
        // is taken back here.
        m_backgroundTasks.fetch_sub(1, std::memory_order_release);
        emit taskError(QString::fromLocal8Bit(error.what()));
        qDebug().noquote() << QString::fromLocal8Bit(error.what());
        return QString();
    }
    // Without the semaphore the pool thread may still be writing, so no other field of the outcome
    // may be read on this path.
    if (!finished || !outcome->done.load(std::memory_order_acquire)) {
        qWarning().noquote() << QStringLiteral("network diagnostic gave no result within %1 ms").arg(limitMs);
        return QString();
    }
    if (!outcome->failed)
        return outcome->result;
    // Emitted on the waiting thread, not on the pool thread that caught the exception.
    emit taskError(outcome->error);
    qDebug().noquote() << outcome->error;
    return QString();
}

QString NetworkDiagnostics::networkInfo()
{
    // The listing has no timed waits of its own, so its limit is the margin alone.
    return waitForTask(0, [] { return networkInfoText(QNetworkInterface::allInterfaces()); });
}

QString NetworkDiagnostics::ping(int count, const QString &destIp)
{
    // Each echo waits for its reply at most kPingTimeoutMs, then pauses.
    const qint64 budgetMs = qint64(qMax(count, 0)) * (kPingTimeoutMs + kPingPauseMs);
    // destIp is copied into the task, which may outlive this call after a timeout.
    return waitForTask(budgetMs, [this, count, destIp] { return pingReport(count, destIp); });
}

void NetworkDiagnostics::startDownloadCheck(const QString &url, const QString &saveName, const QString &writableFolder)
{
    startInBackground([this, url, saveName, writableFolder] {
        emit downloadRequested(url, saveName, writableFolder + QLatin1Char('/'));
    });
}

void NetworkDiagnostics::startUploadCheck(const QString &uid, const QString &ossFolder, const QString &writableFolder)
{
    startInBackground([this, uid, ossFolder, writableFolder] {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        // ossFolder serves as both the local picture's base name and the folder of the object
        // name: "a" with uid "7" reads a.png and uploads it as a/7_ plus the time.
        const QString filePath = writableFolder + QLatin1Char('/') + ossFolder + QStringLiteral(".png");
        const QString objectName = ossFolder + QLatin1Char('/') + uid + QLatin1Char('_') + QString::number(now);
        emit uploadRequested(filePath, objectName);
    });
}

bool NetworkDiagnostics::startPostCheck(const QString &liveHost, const QString &writableFolder)
{
    const QString filePath = writableFolder + QStringLiteral("/littlebutterfly.png");
    qDebug().noquote() << QStringLiteral("postDetection filePath = ") + filePath;
    // An empty address is only logged here; startPost() then refuses it, which gives the false
    // result.
    const QString url = postCheckUrl(liveHost);
    if (url.isEmpty())
        qDebug().noquote() << QStringLiteral("postDetection: the live service host (live/host) is not set");
    // Ours rather than leaked: released once its answer has been logged.
    auto *check = new PostDetection(this);
    // deleteLater, because finished is emitted from inside the object's own replyFinished().
    connect(check, &PostDetection::finished, check, &QObject::deleteLater);
    check->setUrl(url);
    check->setPostFilePath(filePath);
    if (check->startPost())
        return true;
    // Nothing was sent, so finished will not come to release the object.
    delete check;
    return false;
}

QString NetworkDiagnostics::localIp()
{
    const QList<QHostAddress> addresses = QNetworkInterface::allAddresses();
    // With several adapters, the order in which Qt lists the addresses decides.
    for (const QHostAddress &address : addresses) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isNull()
            && address != QHostAddress(QHostAddress::LocalHost))
            return address.toString();
    }
    return QString();
}

bool NetworkDiagnostics::adapterQualifies(QNetworkInterface::InterfaceFlags flags, const QString &humanReadableName)
{
    const QNetworkInterface::InterfaceFlags wanted = QNetworkInterface::IsUp | QNetworkInterface::IsRunning
                                                     | QNetworkInterface::CanBroadcast
                                                     | QNetworkInterface::CanMulticast;
    // Compared with the whole mask, since a nonzero test would accept an adapter with just one of
    // the four flags. The name match is case-sensitive.
    return (flags & wanted) == wanted && !(flags & QNetworkInterface::IsLoopBack)
           && !humanReadableName.contains(QLatin1String("VMware"));
}

QString NetworkDiagnostics::networkInfoText(const QList<QNetworkInterface> &interfaces)
{
    QString text;
    for (const QNetworkInterface &adapter : interfaces) {
        if (!adapterQualifies(adapter.flags(), adapter.humanReadableName()))
            continue;
        const QList<QNetworkAddressEntry> entries = adapter.addressEntries();
        for (const QNetworkAddressEntry &entry : entries) {
            if (entry.ip().protocol() != QAbstractSocket::IPv4Protocol)
                continue;
            // An adapter with two IPv4 addresses yields two full records. The last record also
            // ends with "&", so splitting on it leaves an empty tail.
            text += adapter.name() + QLatin1Char('@') + adapter.hardwareAddress() + QLatin1Char('#')
                    + adapter.humanReadableName() + QLatin1Char('$') + entry.ip().toString()
                    + QStringLiteral("¥") + entry.netmask().toString() + QLatin1Char('&');
        }
    }
    return text;
}

QString NetworkDiagnostics::pingReport(int count, const QString &destIp)
{
    IcmpProbe probe;
    // The result can be ignored: a probe that failed to open stays not ready, each ping on it
    // returns false at once, and the report shows timeouts.
    icmpProbeOpen(&probe);

    QString address;
    // Resolved once, so every echo goes to the same address. The probe handles IPv4 only, hence
    // the filter below.
    const QList<QHostAddress> found = QHostInfo::fromName(destIp).addresses();
    for (const QHostAddress &candidate : found) {
        if (candidate.protocol() == QAbstractSocket::IPv4Protocol) {
            address = candidate.toString();
            break;
        }
    }
    if (address.isEmpty()) {
        const QString text = QStringLiteral("ping detection gethostbyname error");
        emit taskError(text);
        qDebug().noquote() << text;
        // The probe is a plain record without a destructor, so each way out has to release it.
        icmpProbeRelease(&probe);
        return QString();
    }

    QString report = QStringLiteral("Pinging ") + destIp + QLatin1Char('(') + address + QLatin1Char(')')
                     + QStringLiteral(" with ") + QString::number(kEchoDataSize) + QStringLiteral(" bytes of data: ");
    // Kept in a variable because constData() points into it throughout the loop.
    const QByteArray dotted = address.toLatin1();
    for (; count > 0; --count) {
        EchoReply reply;
        if (icmpProbePing(&probe, dotted.constData(), &reply, kPingTimeoutMs)) {
            report += QStringLiteral("   Reply from ") + destIp + QStringLiteral(": bytes = ")
                      + QString::number(reply.dataBytes) + QStringLiteral(" time = ")
                      + QString::number(reply.roundTripMs) + QStringLiteral(" ms TTL = ")
                      + QString::number(reply.ttl);
        } else {
            // No reply record to show: say so rather than print stale numbers.
            report += QStringLiteral("   Request timed out.");
        }
        // Also pauses after the last echo, as the budget in ping() assumes.
        QThread::msleep(kPingPauseMs);
    }
    icmpProbeRelease(&probe);
    return report;
}

QString NetworkDiagnostics::postCheckUrl(const QString &liveHost)
{
    QString base = liveHost.trimmed();
    if (base.isEmpty())
        return QString();
    // Trailing slashes go first so that the path appended below does not start with a double
    // slash: "live//" becomes "live".
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    if (!base.contains(QLatin1String("://")))
        base.prepend(QStringLiteral("https://"));
    return base + QStringLiteral("/live-api/v1/ping");
}

} // namespace diag
