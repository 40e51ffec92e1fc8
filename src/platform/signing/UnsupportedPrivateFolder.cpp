#include "platform/signing/PrivateFolder.h"

namespace platform {

Result<int> PrivateFolder::open(const QString &folder)
{
    return failure(QStringLiteral("no private folder for %1 on this system").arg(folder));
}

Result<int> PrivateFolder::createFile(int, const QString &name, bool)
{
    return failure(QStringLiteral("cannot create %1 on this system").arg(name));
}

void PrivateFolder::close(int)
{
}

} // namespace platform
