// Systems without the lock yet: every claim fails with the reason, which
// leaves the caller with nothing to arbitrate with.
#include "platform/instancelock/InstanceLock.h"

namespace platform {

InstanceLock::~InstanceLock() = default;

Result<InstanceLock::Claim> InstanceLock::claim(const QString &path)
{
    return failure(QStringLiteral("cannot lock %1: not supported on this system").arg(path));
}

void InstanceLock::release()
{
}

} // namespace platform
