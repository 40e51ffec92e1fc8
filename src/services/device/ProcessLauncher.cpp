#include "services/device/ProcessLauncher.h"

#include "base/ContentPolicy.h"
#include "base/Folders.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

namespace device {

namespace {

// What the desktop handler is given for the installer text, or an empty URL
// when there is nothing it could open. A local path becomes a file URL so
// that the handler opens it as a document; a local path that names no file
// is a failure here, because some handlers (xdg-open) accept any path and only
// fail later, which would make the application quit with no installer.
QUrl desktopTarget(const QString &appFile)
{
    const QUrl url(appFile, QUrl::TolerantMode);
    const bool localPath = QDir::isAbsolutePath(appFile) || url.scheme().isEmpty() || url.isLocalFile();
    if (!localPath)
        return url;
    const QFileInfo file(url.isLocalFile() ? url.toLocalFile() : appFile);
    if (!file.exists())
        return QUrl();
    return QUrl::fromLocalFile(file.absoluteFilePath());
}

} // namespace

ProcessLauncher::ProcessLauncher(QObject *parent)
    : QObject(parent)
    , m_contentSettings(base::ContentPolicy::Settings::fromDeployment())
{
}

void ProcessLauncher::setContentSettings(const base::ContentPolicy::Settings &settings)
{
    m_contentSettings = settings;
}

ProcessLauncher::~ProcessLauncher() = default;

bool ProcessLauncher::updateNewApp(const QString &appFile)
{
    qDebug().noquote() << QStringLiteral("ZTUtil::updateNewApp-------") + appFile;
    QString installer = appFile;
    const base::ContentPolicy policy(m_contentSettings,
                                    base::Folders::writableDataFolder());
    if (policy.checksSignatures()) {
        // Only a local file can carry a signature beside it; what runs is the
        // verified private copy, and nothing else is tried when it is refused.
        const QUrl url(appFile, QUrl::TolerantMode);
        const QString local = url.isLocalFile() ? url.toLocalFile() : appFile;
        const base::ContentPolicy::Decision decision = policy.admit(local, QFileInfo(local).fileName(), true);
        if (!decision.accepted) {
            qDebug().noquote() << QStringLiteral("启动安装包失败-3");
            qWarning().noquote() << QStringLiteral("installer refused: ") + decision.reason;
            return false;
        }
        if (!decision.reason.isEmpty())
            qWarning().noquote() << decision.reason;
        installer = decision.path;
    }
    // The installer gets one empty argument, as it always has.
    if (QProcess::startDetached(installer, QStringList{QString()})) {
        qDebug().noquote() << QStringLiteral("启动安装包成功-1");
        QCoreApplication::exit(0);
        return true;
    }
    qDebug().noquote() << QStringLiteral("启动安装包失败-1");
    const QUrl target = desktopTarget(installer);
    if (target.isValid() && !target.isEmpty() && QDesktopServices::openUrl(target)) {
        qDebug().noquote() << QStringLiteral("启动安装包成功-2");
        QCoreApplication::exit(0);
        return true;
    }
    qDebug().noquote() << QStringLiteral("启动安装包失败-2");
    return false;
}

void ProcessLauncher::startProcess(const QString &path, const QStringList &arguments)
{
    QProcess::startDetached(path, arguments);
}

bool ProcessLauncher::openApp(const QString &appPathOrUrl, const QString &command)
{
    const QStringList arguments = command.isEmpty() ? QStringList() : QStringList{command};
    const bool started = QProcess::startDetached(appPathOrUrl, arguments);
    if (!started)
        emit uiTip(QStringLiteral("打开程序失败：") + appPathOrUrl);
    return started;
}

void ProcessLauncher::releaseUpdateProcess()
{
    if (!m_updateProcess)
        return;
    QProcess *process = m_updateProcess.data();
    m_updateProcess.clear();
    process->disconnect();
    process->kill();
    // Possibly called from the process's own finished signal.
    process->deleteLater();
}

QProcess *ProcessLauncher::updateProcess() const
{
    return m_updateProcess.data();
}

void ProcessLauncher::logProcessStarted()
{
    qDebug().noquote() << QStringLiteral("ZTUtil::processStated----");
}

void ProcessLauncher::logProcessError(QProcess::ProcessError error)
{
    qDebug().noquote().nospace() << "ZTUtil::processError----" << error;
}

} // namespace device
