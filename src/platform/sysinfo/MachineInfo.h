#pragma once

#include <QString>

#include <memory>

namespace platform {

// Machine facts that Qt does not report: the processor's marketing name, the
// word size of the operating system and the name of the first graphics
// adapter. Each call reads its source afresh.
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

    // The implementation for this platform.
    static std::unique_ptr<MachineInfo> create();
};

} // namespace platform
