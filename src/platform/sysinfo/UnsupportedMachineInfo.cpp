// Systems without their machine facts yet: the machine "does not say", the
// word size is this build's, and volume space fails with the reason.
#include "platform/sysinfo/MachineInfo.h"

namespace platform {

namespace {

class UnsupportedMachineInfo final : public MachineInfo
{
public:
    QString cpuName() const override { return QString(); }
    bool is64BitOperatingSystem() const override { return sizeof(void *) == 8; }
    QString displayAdapter() const override { return QString(); }
    Result<VolumeSpace> volumeSpace(const QString &path) const override
    {
        return failure(QStringLiteral("%1: volume space is not supported on this system").arg(path));
    }
};

} // namespace

std::unique_ptr<MachineInfo> MachineInfo::create()
{
    return std::make_unique<UnsupportedMachineInfo>();
}

} // namespace platform
