#include "device/SystemInfo.h"

#include "platform/sysinfo/MachineInfo.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QStorageInfo>
#include <QSysInfo>

namespace device {

namespace {

QStorageInfo volumeOf(const QString &path)
{
    // QStorageInfo finds the volume of an existing path; one that does not
    // exist gives an invalid volume.
    if (path.isEmpty() || !QFileInfo::exists(path))
        return QStorageInfo();
    QStorageInfo volume(path);
    volume.refresh();
    return volume;
}

} // namespace

QString SystemInfo::machineUniqueId() { return QString::fromUtf8(QSysInfo::machineUniqueId()); }
QString SystemInfo::prettyProductName() { return QSysInfo::prettyProductName(); }
QString SystemInfo::productType() { return QSysInfo::productType(); }
QString SystemInfo::productVersion() { return QSysInfo::productVersion(); }
QString SystemInfo::kernelVersion() { return QSysInfo::kernelVersion(); }
QString SystemInfo::kernelType() { return QSysInfo::kernelType(); }
QString SystemInfo::currentCpuArchitecture() { return QSysInfo::currentCpuArchitecture(); }
QString SystemInfo::buildCpuArchitecture() { return QSysInfo::buildCpuArchitecture(); }
QString SystemInfo::buildAbi() { return QSysInfo::buildAbi(); }
QString SystemInfo::bootUniqueId() { return QString::fromUtf8(QSysInfo::bootUniqueId()); }

QString SystemInfo::cpuName()
{
    return platform::MachineInfo::create()->cpuName();
}

QString SystemInfo::osBit()
{
    return platform::MachineInfo::create()->is64BitOperatingSystem() ? QStringLiteral("64") : QStringLiteral("32");
}

QString SystemInfo::displayCard()
{
    return platform::MachineInfo::create()->displayAdapter();
}

QStringList SystemInfo::diskNames()
{
    QStringList names;
    const QFileInfoList drives = QDir::drives();
    for (const QFileInfo &drive : drives) {
        const QString path = drive.absoluteDir().absolutePath();
        if (!path.isEmpty())
            names.append(path);
    }
    return names;
}

qlonglong SystemInfo::freeSpace(const QString &path)
{
    const QStorageInfo volume = volumeOf(path);
    return volume.isValid() ? volume.bytesFree() : -1;
}

qlonglong SystemInfo::totalSpace(const QString &path)
{
    const QStorageInfo volume = volumeOf(path);
    return volume.isValid() ? volume.bytesTotal() : -1;
}

void SystemInfo::setWindowBorder(QWindow *window)
{
    using SetHasBorderInFullScreen = void (*)(QWindow *, bool);
    const auto function = reinterpret_cast<SetHasBorderInFullScreen>(
        QGuiApplication::platformFunction(QByteArrayLiteral("WindowsSetHasBorderInFullScreen")));
    if (function)
        function(window, true);
}

} // namespace device
