#include "diag/NetworkDiagnostics.h"

#include "diag/IcmpProbe.h"
#include "diag/PostDetection.h"

#include <QDateTime>
#include <QDebug>
#include <QException>
#include <QHostAddress>
#include <QHostInfo>
#include <QSemaphore>
#include <QThread>
#include <QtConcurrent>

#include <algorithm>

namespace diag {

namespace {

constexpr uint32_t kPingTimeoutMs = 2000;
constexpr int kPingPauseMs = 100;

} // namespace

NetworkDiagnostics::NetworkDiagnostics(QObject *parent)
    : QObject(parent)
{
}

NetworkDiagnostics::~NetworkDiagnostics()
{
    m_backgroundTasks.waitForFinished();
}

void NetworkDiagnostics::track(const QFuture<void> &task)
{
    // Forget the finished ones so the list does not grow over a long run.
    const QList<QFuture<void>> tracked = m_backgroundTasks.futures();
    if (std::all_of(tracked.begin(), tracked.end(), [](const QFuture<void> &f) { return f.isFinished(); }))
        m_backgroundTasks.clearFutures();
    m_backgroundTasks.addFuture(task);
}

template<typename Task>
QString NetworkDiagnostics::waitForTask(Task &&task)
{
    // QFuture::result() runs a task that no pool thread has taken yet on the
    // waiting thread itself. These tasks belong on a pool thread, so wait for
    // the start first: then result() only waits.
    QSemaphore started;
    QFuture<QString> future = QtConcurrent::run([&started, task = std::forward<Task>(task)]() mutable {
        started.release();
        return task();
    });
    started.acquire();
    try {
        return future.result();
    } catch (const QException &error) {
        const QString text = QString::fromLocal8Bit(error.what());
        emit taskError(text);
        qDebug().noquote() << text;
        return QString();
    }
}

QString NetworkDiagnostics::networkInfo()
{
    return waitForTask([] { return networkInfoText(QNetworkInterface::allInterfaces()); });
}

QString NetworkDiagnostics::ping(int count, const QString &destIp)
{
    return waitForTask([this, count, destIp] { return pingReport(count, destIp); });
}

void NetworkDiagnostics::startDownloadCheck(const QString &url, const QString &saveName, const QString &writableFolder)
{
    track(QtConcurrent::run([this, url, saveName, writableFolder] {
        emit downloadRequested(url, saveName, writableFolder + QLatin1Char('/'));
    }));
}

void NetworkDiagnostics::startUploadCheck(const QString &uid, const QString &ossFolder, const QString &writableFolder)
{
    track(QtConcurrent::run([this, uid, ossFolder, writableFolder] {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        const QString filePath = writableFolder + QLatin1Char('/') + ossFolder + QStringLiteral(".png");
        const QString objectName = ossFolder + QLatin1Char('/') + uid + QLatin1Char('_') + QString::number(now);
        emit uploadRequested(filePath, objectName);
    }));
}

bool NetworkDiagnostics::startPostCheck(const QString &liveHost, const QString &writableFolder)
{
    const QString filePath = writableFolder + QStringLiteral("/littlebutterfly.png");
    qDebug().noquote() << QStringLiteral("postDetection filePath = ") + filePath;
    const QString url = postCheckUrl(liveHost);
    if (url.isEmpty())
        qDebug().noquote() << QStringLiteral("postDetection: the live service host (live/host) is not set");
    // Ours rather than leaked: released once its answer has been logged.
    auto *check = new PostDetection(this);
    connect(check, &PostDetection::finished, check, &QObject::deleteLater);
    check->setUrl(url);
    check->setPostFilePath(filePath);
    if (check->startPost())
        return true;
    delete check;
    return false;
}

QString NetworkDiagnostics::localIp()
{
    const QList<QHostAddress> addresses = QNetworkInterface::allAddresses();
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
    icmpProbeOpen(&probe);

    QString address;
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
        icmpProbeRelease(&probe);
        return QString();
    }

    QString report = QStringLiteral("Pinging ") + destIp + QLatin1Char('(') + address + QLatin1Char(')')
                     + QStringLiteral(" with ") + QString::number(kEchoDataSize) + QStringLiteral(" bytes of data: ");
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
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    if (!base.contains(QLatin1String("://")))
        base.prepend(QStringLiteral("https://"));
    return base + QStringLiteral("/live-api/v1/ping");
}

} // namespace diag
