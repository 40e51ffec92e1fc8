#pragma once

#include <QString>
#include <QStringList>

class QWindow;

namespace device {

// The machine facts the UI asks for: Qt's system information unchanged, the
// processor, operating-system word size and graphics adapter from the
// platform layer, and the drives with their sizes. Nothing is cached.
class SystemInfo final
{
public:
    static QString machineUniqueId();
    static QString prettyProductName();
    static QString productType();
    static QString productVersion();
    static QString kernelVersion();
    static QString kernelType();
    static QString currentCpuArchitecture();
    static QString buildCpuArchitecture();
    static QString buildAbi();
    static QString bootUniqueId();

    // The processor's marketing name; empty when the machine does not say.
    static QString cpuName();
    // "64" on a 64-bit operating system, "32" otherwise.
    static QString osBit();
    // The first graphics adapter's name; empty when there is none.
    static QString displayCard();

    // The root of every drive Qt lists ("/" on Linux), in Qt's order.
    static QStringList diskNames();
    // Free bytes (not limited to the user's quota) and size in bytes of the
    // volume that holds path; -1 when path does not exist.
    static qlonglong freeSpace(const QString &path);
    static qlonglong totalSpace(const QString &path);

    // Keeps a border on a full-screen window where the platform integration
    // offers that (Windows); does nothing elsewhere.
    static void setWindowBorder(QWindow *window);
};

} // namespace device
