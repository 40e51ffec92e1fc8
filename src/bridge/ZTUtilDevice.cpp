// The bridge's members for system facts, disks, processes and update, camera
// and microphone probes.

#include "bridge/ZTUtil.h"

#include "services/device/MediaProbes.h"
#include "services/device/ProcessLauncher.h"
#include "services/device/SystemInfo.h"

#include <QProcess>

namespace bridge {

QString ZTUtil::machineUniqueId() { return device::SystemInfo::machineUniqueId(); }
QString ZTUtil::prettyProductName() { return device::SystemInfo::prettyProductName(); }
QString ZTUtil::productType() { return device::SystemInfo::productType(); }
QString ZTUtil::productVersion() { return device::SystemInfo::productVersion(); }
QString ZTUtil::kernelVersion() { return device::SystemInfo::kernelVersion(); }
QString ZTUtil::kernelType() { return device::SystemInfo::kernelType(); }
QString ZTUtil::currentCpuArchitecture() { return device::SystemInfo::currentCpuArchitecture(); }
QString ZTUtil::buildCpuArchitecture() { return device::SystemInfo::buildCpuArchitecture(); }
QString ZTUtil::buildAbi() { return device::SystemInfo::buildAbi(); }
QString ZTUtil::bootUniqueId() { return device::SystemInfo::bootUniqueId(); }
QString ZTUtil::cpuName() { return device::SystemInfo::cpuName(); }
QString ZTUtil::osBit() { return device::SystemInfo::osBit(); }
QString ZTUtil::displayCard() { return device::SystemInfo::displayCard(); }

void ZTUtil::updateNewApp(QString appFile)
{
    m_processes->updateNewApp(appFile);
}

void ZTUtil::startProcess(QString path, QStringList cmdline)
{
    device::ProcessLauncher::startProcess(path, cmdline);
}

bool ZTUtil::openApp(QString appPathOrUrl, QString command)
{
    return m_processes->openApp(appPathOrUrl, command);
}

void ZTUtil::updateProcessFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    Q_UNUSED(exitCode)
    Q_UNUSED(exitStatus)
    m_processes->releaseUpdateProcess();
}

void ZTUtil::processStated()
{
    device::ProcessLauncher::logProcessStarted();
}

void ZTUtil::processError(QProcess::ProcessError error)
{
    device::ProcessLauncher::logProcessError(error);
}

qlonglong ZTUtil::getFreeSpace(QString iDriver) { return device::SystemInfo::freeSpace(iDriver); }
void ZTUtil::setWindowBorder(QWindow *window) { device::SystemInfo::setWindowBorder(window); }
qlonglong ZTUtil::getTotalSpace(QString iDriver) { return device::SystemInfo::totalSpace(iDriver); }
QStringList ZTUtil::getDiskNames() { return device::SystemInfo::diskNames(); }

void ZTUtil::requestCameraPermission()
{
    m_probes->requestCameraPermission();
}

int ZTUtil::checkCameraPermission()
{
    return m_probes->checkCameraPermission();
}

void ZTUtil::forceRequestCameraPermission()
{
    m_probes->requestCameraPermission();
}

void ZTUtil::requestMicrophonePermission()
{
    m_probes->requestMicrophonePermission();
}

int ZTUtil::checkMicrophonePermission()
{
    return m_probes->checkMicrophonePermission();
}

void ZTUtil::forceRequestMicrophonePermission()
{
    m_probes->requestMicrophonePermission();
}

} // namespace bridge
