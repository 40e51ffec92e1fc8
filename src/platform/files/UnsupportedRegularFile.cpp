#include "platform/files/RegularFile.h"

#include <QFile>

namespace platform {

// Not supported on this system: opening outside files safely needs the
// system's own checks (no blocking on special files, no links where a
// regular file is expected), so nothing is opened.

namespace {
Failure unsupported(const QString &path)
{
    return failure(path + QStringLiteral(": not supported on this system"), RegularFile::Refused);
}
} // namespace

Status RegularFile::openForReading(QFile &, const QString &path, QIODevice::OpenMode)
{
    return unsupported(path);
}

bool RegularFile::isRegular(const QString &)
{
    return false;
}

Status RegularFile::isWritableTarget(const QString &path)
{
    return unsupported(path);
}

} // namespace platform
