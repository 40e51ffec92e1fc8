#include "services/device/SystemInfo.h"

#include "platform/sysinfo/MachineInfo.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QStorageInfo>
#include <QSysInfo>

namespace device {

namespace {

struct VolumeSpace
{
    qlonglong total = -1;
    qlonglong free = -1;
};

// The volume holding an existing path; a path that does not exist gives -1.
// QStorageInfo finds the volume through the mount table, which a process in
// a chroot or a private mount namespace may not see whole; the file system
// itself still answers for the path then.
VolumeSpace volumeOf(const QString &path)
{
    VolumeSpace space;
    if (path.isEmpty() || !QFileInfo::exists(path))
        return space;
    QStorageInfo volume(path);
    volume.refresh();
    if (volume.isValid()) {
        space.total = volume.bytesTotal();
        space.free = volume.bytesFree();
        return space;
    }
    const platform::Result<platform::VolumeSpace> direct = platform::MachineInfo::create()->volumeSpace(path);
    if (direct) {
        space.total = direct->totalBytes;
        space.free = direct->freeBytes;
    }
    return space;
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
    return volumeOf(path).free;
}

qlonglong SystemInfo::totalSpace(const QString &path)
{
    return volumeOf(path).total;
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
