#include "platform/sysinfo/LinuxMachineInfo.h"

#include <QDir>
#include <QFile>

#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

QByteArray readSmallFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// "0x10de\n" -> 0x10de; false when the text is not a number.
bool readHexId(const QString &path, uint *value)
{
    bool ok = false;
    *value = readSmallFile(path).trimmed().toUInt(&ok, 16);
    return ok;
}

QString hex4(uint value)
{
    return QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0'));
}

} // namespace

std::unique_ptr<MachineInfo> MachineInfo::create()
{
    return std::make_unique<LinuxMachineInfo>();
}

LinuxMachineInfo::LinuxMachineInfo()
    : LinuxMachineInfo(Sources())
{
}

LinuxMachineInfo::LinuxMachineInfo(Sources sources)
    : m_sources(std::move(sources))
{
}

QString LinuxMachineInfo::cpuName() const
{
    return cpuModelName(readSmallFile(m_sources.cpuInfo));
}

bool LinuxMachineInfo::is64BitOperatingSystem() const
{
    // The kernel's machine name, not this build's: a 32-bit build on a 64-bit
    // kernel still answers 64, as the Windows build does under emulation.
    struct utsname name;
    if (uname(&name) != 0)
        return false;
    return is64BitMachine(QByteArray(name.machine));
}

QString LinuxMachineInfo::displayAdapter() const
{
    QDir devices(m_sources.pciDevices);
    // Bus addresses sort in slot order, so the first adapter is the one the
    // firmware lists first.
    const QStringList addresses = devices.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &address : addresses) {
        const QString base = devices.filePath(address) + QLatin1Char('/');
        uint deviceClass = 0;
        uint vendor = 0;
        uint device = 0;
        if (!readHexId(base + QStringLiteral("class"), &deviceClass) || (deviceClass >> 16) != 0x03)
            continue;
        if (!readHexId(base + QStringLiteral("vendor"), &vendor) || !readHexId(base + QStringLiteral("device"), &device))
            continue;
        // Without a database the adapter is still named, by its ids.
        QFile ids;
        for (const QString &path : m_sources.pciIds) {
            ids.setFileName(path);
            if (ids.open(QIODevice::ReadOnly))
                break;
        }
        return pciDeviceName(ids, quint16(vendor), quint16(device));
    }
    return QString();
}

Result<VolumeSpace> LinuxMachineInfo::volumeSpace(const QString &path) const
{
    struct statvfs stats;
    if (::statvfs(QFile::encodeName(path).constData(), &stats) != 0) {
        const int error = errno;
        return failure(QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(error))), error);
    }
    VolumeSpace space;
    space.totalBytes = qint64(stats.f_blocks) * qint64(stats.f_frsize);
    space.freeBytes = qint64(stats.f_bfree) * qint64(stats.f_frsize);
    return space;
}

QString LinuxMachineInfo::cpuModelName(const QByteArray &cpuInfo)
{
    const QList<QByteArray> lines = cpuInfo.split('\n');
    for (const QByteArray &line : lines) {
        const int colon = line.indexOf(':');
        if (colon < 0 || line.left(colon).trimmed() != "model name")
            continue;
        return QString::fromUtf8(line.mid(colon + 1).trimmed());
    }
    return QString();
}

bool LinuxMachineInfo::is64BitMachine(const QByteArray &machine)
{
    // x86_64, aarch64, ppc64(le), riscv64, mips64, sparc64, loongarch64, ia64
    // all say so; s390x and alpha are the 64-bit names that do not.
    return machine.contains("64") || machine == "s390x" || machine == "alpha";
}

QString LinuxMachineInfo::pciDeviceName(QIODevice &ids, quint16 vendor, quint16 device)
{
    // pci.ids: "vvvv  Vendor" at the start of a line, then that vendor's
    // devices as "\tdddd  Device" (and subsystems one tab deeper); the class
    // list after the devices starts with "C ".
    const QByteArray vendorKey = hex4(vendor).toLatin1();
    const QByteArray deviceKey = '\t' + hex4(device).toLatin1();
    QString vendorName;
    if (ids.isOpen()) {
        while (!ids.atEnd()) {
            const QByteArray line = ids.readLine();
            if (line.isEmpty() || line.startsWith('#'))
                continue;
            if (line.at(0) != '\t') {
                if (!vendorName.isEmpty() || line.startsWith("C "))
                    break;
                if (line.startsWith(vendorKey) && line.size() > 4 && line.at(4) == ' ')
                    vendorName = QString::fromUtf8(line.mid(4).trimmed());
                continue;
            }
            if (!vendorName.isEmpty() && line.startsWith(deviceKey) && line.size() > 5 && line.at(5) == ' ')
                return vendorName + QLatin1Char(' ') + QString::fromUtf8(line.mid(5).trimmed());
        }
    }
    if (!vendorName.isEmpty())
        return vendorName + QStringLiteral(" Device ") + hex4(device);
    return QStringLiteral("Device ") + hex4(vendor) + QLatin1Char(':') + hex4(device);
}

} // namespace platform
