#include "app/MessageLog.h"

#include "app/DeploymentSettings.h"
#include "app/LogLevels.h"
#include "app/PoolTask.h"
#include "bridge/ZTUtil.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>

namespace app {

namespace {

constexpr qint64 kDefaultFlushTimeoutSeconds = 10;

// One lock for all log appends: an append is open, one write, close, so the
// lock is held for microseconds and lines from parallel tasks never mix.
QMutex &appendLock()
{
    static QMutex lock;
    return lock;
}

// The appends still running, so that teardown and tests can wait for them.
QAtomicInt &pendingWrites()
{
    static QAtomicInt pending;
    return pending;
}

} // namespace

void MessageLog::install()
{
    LogLevels::setCurrent(LogLevels::parse(DeploymentSettings::value(QStringLiteral("log/levels"))));
    qInstallMessageHandler(&MessageLog::handler);
}

// All markers are filled in one pass, so a "%1" inside the message or the
// function name stays as it is.
QString MessageLog::formatMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QString file = QString::fromUtf8(context.file);
    const QString function = QString::fromUtf8(context.function);
    const QString line = QString::number(context.line);
    switch (type) {
    case QtDebugMsg:
        return QStringLiteral("Warning: %1").arg(message);
    case QtWarningMsg:
        return QStringLiteral("Warning: %1 from %2,%3,%4").arg(message, file, function, line);
    case QtCriticalMsg:
        return QStringLiteral("Critical: %1 from %2,%3,%4").arg(message, file, function, line);
    case QtFatalMsg:
        return QStringLiteral("Fatal: %1 from %2,%3,%4").arg(message, file, function, line);
    default:
        return message;
    }
}

void MessageLog::handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QString text = formatMessage(type, context, message);

    // Qt does not re-enter a handler that is active on this thread: it prints
    // this nested message itself, in the quoted form of its debug stream.
    const LogLevels &levels = LogLevels::current();
    if (!levels.isTagging())
        qDebug() << text;
    else if (levels.prints(type)) {
        QDebug line = qDebug();
        line.noquote() << LogLevels::tag(type, context.category);
        line.quote() << text;
    }

    if (type != QtCriticalMsg && type != QtFatalMsg)
        return;
    bridge::ZTUtil *bridgeInstance = bridge::ZTUtil::instance();
    if (!bridgeInstance)
        return;
    bridgeInstance->invokeRootOnZtError(text);
    if (type == QtFatalMsg) {
        // Qt aborts as soon as the handler returns, before a pool task could
        // run, so the line is written here and now.
        appendLine(bridgeInstance->getWritablePath() + QStringLiteral("/log.txt"), text);
        return;
    }
    bridgeInstance->writeLog(text, QString());
}

bool MessageLog::initLog(const QString &path)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder))
        return false;
    qDebug().noquote() << (QStringLiteral("write file:") + path);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text | QIODevice::Truncate))
        return false;
    const QByteArray stamp = QDateTime::currentDateTime().toString(Qt::TextDate).toUtf8() + '\n';
    return file.write(stamp) == stamp.size();
}

bool MessageLog::appendLine(const QString &target, const QString &str)
{
    const QByteArray line = str.toUtf8() + '\n';
    QMutexLocker locker(&appendLock());
    QFile file(target);
    if (!file.open(QIODevice::Append | QIODevice::Text))
        return false;
    return file.write(line) == line.size();
}

void MessageLog::writeLogAsync(const QString &target, const QString &str)
{
    pendingWrites().ref();
    startOnPool([target, str] {
        appendLine(target, str);
        pendingWrites().deref();
    });
}

bool MessageLog::waitForPendingWrites()
{
    // An append is one open and one write; a log on a stalled disk or a hung
    // network share must still not keep the host from ending.
    bool ok = false;
    qint64 seconds = DeploymentSettings::value(QStringLiteral("log/flushTimeoutSeconds")).toLongLong(&ok);
    if (!ok || seconds <= 0)
        seconds = kDefaultFlushTimeoutSeconds;
    QElapsedTimer waited;
    waited.start();
    while (pendingWrites().loadAcquire() > 0) {
        if (waited.elapsed() >= seconds * 1000) {
            qWarning().noquote() << QStringLiteral("log: %1 appends still pending after %2 s")
                                        .arg(pendingWrites().loadAcquire())
                                        .arg(seconds);
            return false;
        }
        QThread::msleep(1);
    }
    return true;
}

} // namespace app
