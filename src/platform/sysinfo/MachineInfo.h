#pragma once

#include "platform/Result.h"

#include <QString>
#include <QtGlobal>

#include <memory>

namespace platform {

// The size of a file system and the room left on it, in bytes.
struct VolumeSpace
{
    qint64 totalBytes = -1;
    qint64 freeBytes = -1;
};

// Machine facts that Qt does not report: the processor's marketing name, the
// word size of the operating system, the name of the first graphics adapter
// and the space of a file system Qt cannot find in the mount table. Each call
// reads its source afresh.
class MachineInfo
{
public:
    virtual ~MachineInfo() = default;

    // The processor's marketing name; empty when the machine does not say.
    virtual QString cpuName() const = 0;

    // Whether the operating system is 64-bit, whatever this build is.
    virtual bool is64BitOperatingSystem() const = 0;

    // The first graphics adapter's name; empty when there is none.
    virtual QString displayAdapter() const = 0;

    // The file system that holds the existing path, asked directly, which
    // answers even where the mount table is not visible whole (a chroot, a
    // private mount namespace). A failure carries the system's reason.
    virtual Result<VolumeSpace> volumeSpace(const QString &path) const = 0;

    // The implementation for this platform.
    static std::unique_ptr<MachineInfo> create();
};

} // namespace platform
