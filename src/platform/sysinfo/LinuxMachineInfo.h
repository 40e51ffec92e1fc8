#pragma once

#include "platform/sysinfo/MachineInfo.h"

#include <QByteArray>
#include <QStringList>

class QIODevice;

namespace platform {

// Linux: the processor from /proc/cpuinfo, the word size from the kernel's
// machine name (uname), and the first PCI display controller (class 0x03)
// under /sys, named through the PCI ID database; volume space from statvfs.
class LinuxMachineInfo final : public MachineInfo
{
public:
    struct Sources
    {
        QString cpuInfo = QStringLiteral("/proc/cpuinfo");
        QString pciDevices = QStringLiteral("/sys/bus/pci/devices");
        // The first one that exists is used.
        QStringList pciIds = {QStringLiteral("/usr/share/misc/pci.ids"),
                              QStringLiteral("/usr/share/hwdata/pci.ids")};
    };

    LinuxMachineInfo();
    explicit LinuxMachineInfo(Sources sources);

    QString cpuName() const override;
    bool is64BitOperatingSystem() const override;
    QString displayAdapter() const override;
    Result<VolumeSpace> volumeSpace(const QString &path) const override;

    // The "model name" of the first processor in /proc/cpuinfo text.
    static QString cpuModelName(const QByteArray &cpuInfo);

    // Whether a kernel machine name (uname -m) is a 64-bit architecture.
    static bool is64BitMachine(const QByteArray &machine);

    // "<vendor> <device>" from a pci.ids database, in the forms lspci falls
    // back to when the database lacks the device or the vendor.
    static QString pciDeviceName(QIODevice &ids, quint16 vendor, quint16 device);

private:
    Sources m_sources;
};

} // namespace platform
