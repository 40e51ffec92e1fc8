#include "services/crash/BreakpadHandler.h"

#include "base/DeploymentSettings.h"
#include "base/MessageLog.h"
#include "services/crash/CrashAlert.h"
#include "services/net/FeishuNotifier.h"
#include "platform/crashcapture/CrashCapture.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QMutexLocker>

#include <limits>

#ifdef Q_OS_UNIX
#include <sys/resource.h>
#endif

namespace crash {

namespace {

std::atomic<BreakpadHandler *> g_instance{nullptr};
// The handler dumps report to: the newest one alive.
std::atomic<BreakpadHandler *> g_liveHandler{nullptr};

QMutex &creationLock()
{
    static QMutex lock;
    return lock;
}

// A crashed GUI thread may have died holding m_lock; the alert then goes
// out without what the lock guards instead of waiting for ever.
constexpr int AlertLockWaitMs = 1000;

// The drive whose free space the alert reports. On Windows the system drive;
// elsewhere there are no drive letters, so it is the volume the crash folder
// is on.
QString alertDrive(const QString &dumpPath)
{
#ifdef Q_OS_WIN
    Q_UNUSED(dumpPath)
    return QStringLiteral("C:/");
#else
    return dumpPath.isEmpty() ? QStringLiteral("/") : dumpPath;
#endif
}

} // namespace

BreakpadHandler *BreakpadHandler::instance()
{
    BreakpadHandler *handler = g_instance.load(std::memory_order_acquire);
    if (handler)
        return handler;
    QMutexLocker locker(&creationLock());
    handler = g_instance.load(std::memory_order_acquire);
    if (!handler) {
        handler = new BreakpadHandler;
        g_instance.store(handler, std::memory_order_release);
    }
    return handler;
}

BreakpadHandler::BreakpadHandler(QObject *parent)
    : QObject(parent)
{
    g_liveHandler.store(this);
}

BreakpadHandler::~BreakpadHandler()
{
    BreakpadHandler *self = this;
    g_liveHandler.compare_exchange_strong(self, nullptr);
}

QString BreakpadHandler::resolveDumpPath(const QString &path, const QString &applicationFolder)
{
    if (QDir::isAbsolutePath(path))
        return QDir::cleanPath(path);
    return QDir::cleanPath(applicationFolder + QLatin1Char('/') + path);
}

void BreakpadHandler::setDumpPath(const QString &path)
{
    const QString folder = resolveDumpPath(path, QCoreApplication::applicationDirPath());
    QDir().mkpath(folder);
    if (!QDir(folder).exists()) {
        qDebug("Failed to set dump path which not exists: %s", folder.toLocal8Bit().constData());
        return;
    }
    {
        QMutexLocker locker(&m_lock);
        m_dumpPath = folder;
    }
    if (m_capture) {
        m_capture->setFolder(folder);
        return;
    }
    m_capture = platform::CrashCapture::install(folder, &BreakpadHandler::onMinidumpWritten, nullptr, captureOptions())
                    .release();
}

platform::CrashCapture::Options BreakpadHandler::captureOptions()
{
    platform::CrashCapture::Options options;
    const auto setting = [](const char *key, int fallback) {
        return int(base::DeploymentSettings::number(QLatin1String(key), fallback, 0, std::numeric_limits<int>::max()));
    };
    options.reservedDescriptors = setting("crash/reservedDescriptors", options.reservedDescriptors);
    options.threadStopTimeoutMs = setting("crash/threadStopTimeoutMs", options.threadStopTimeoutMs);
    return options;
}

void BreakpadHandler::setAlertsEnabled(bool enabled)
{
    // Read here rather than while a crash is being handled.
    if (enabled)
        m_sendUserId.store(base::DeploymentSettings::flag(QStringLiteral("crash/sendUserId"), true));
    m_alertsEnabled.store(enabled);
}

void BreakpadHandler::setUserId(const QString &userId)
{
    QMutexLocker locker(&m_lock);
    m_userId = userId;
}

QString BreakpadHandler::dumpPath() const
{
    QMutexLocker locker(&m_lock);
    return m_dumpPath;
}

bool BreakpadHandler::isInstalled() const
{
    return m_capture != nullptr;
}

QStringList BreakpadHandler::dumpFileList() const
{
    const QString folder = dumpPath();
    if (folder.isEmpty())
        return {};
    return QDir(folder).entryList({QStringLiteral("*.dmp")});
}

bool BreakpadHandler::hasDumps() const
{
    return !dumpFileList().isEmpty();
}

void BreakpadHandler::removeDumps()
{
    const QString folder = dumpPath();
    const QStringList names = dumpFileList();
    for (const QString &name : names)
        QFile::remove(folder + QLatin1Char('/') + name);
}

bool BreakpadHandler::disableCoreDumps()
{
#ifdef Q_OS_UNIX
    const struct rlimit none {0, 0};
    return ::setrlimit(RLIMIT_CORE, &none) == 0;
#else
    return true;
#endif
}

void BreakpadHandler::sendCrashAlert()
{
    if (!m_alertsEnabled.load()) {
        qDebug("BreakpadHandler: ztutil is null, cannot send crash report");
        return;
    }
    QString userId;
    QString folder;
    if (m_lock.tryLock(AlertLockWaitMs)) {
        userId = m_userId;
        folder = m_dumpPath;
        m_lock.unlock();
    }
    // A child's id goes to a chat group only when the deployment says so.
    if (!m_sendUserId.load())
        userId = QStringLiteral("-");
    const QString message = CrashAlert::compose(CrashAlert::collect(alertDrive(folder), userId));
    net::FeishuNotifier::sendText(base::DeploymentSettings::value(QStringLiteral("crash/webhook")), message);
}

bool BreakpadHandler::onMinidumpWritten(const char *dumpFolder, const char *dumpId, void *context, bool succeeded)
{
    Q_UNUSED(context)
    // Standard error's lines still held in memory go out before the alert,
    // which may take seconds, and without any lock the faulting thread may
    // hold.
    base::MessageLog::flushForCrash();
    const QString path = QString::fromLocal8Bit(dumpFolder) + QLatin1Char('/') + QString::fromLocal8Bit(dumpId);
    qDebug("%s, dump path: %s\n", succeeded ? "Succeed to write minidump" : "Failed to write minidump",
           path.toLocal8Bit().constData());
    if (BreakpadHandler *handler = g_liveHandler.load())
        handler->sendCrashAlert();
    return succeeded;
}

} // namespace crash
