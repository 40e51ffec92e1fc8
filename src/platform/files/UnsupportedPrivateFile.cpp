#include "platform/files/PrivateFile.h"

namespace platform {

// Not supported on this system: without the system's ownership and
// permission checks no secret is written or believed.

Status PrivateFile::write(const QString &path, const QByteArray &)
{
    return failure(path + QStringLiteral(": not supported on this system"), Unwritable);
}

Result<QByteArray> PrivateFile::take(const QString &path, qint64, qint64)
{
    return failure(path + QStringLiteral(": not supported on this system"), Untrusted);
}

bool PrivateFile::othersMayRead(const QString &)
{
    return false;
}

} // namespace platform
