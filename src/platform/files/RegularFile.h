#pragma once

#include "platform/Result.h"

#include <QFile>
#include <QString>

namespace platform {

// Opens paths that come from scripts or the network. A FIFO, a device, a
// socket or a folder can hang a reader for good (a FIFO without writer, a
// terminal) or never end (/dev/zero), so only regular files are accepted, and
// the check is made on the opened descriptor, which is opened without
// blocking, so that nothing a path names can stop the calling thread.
class RegularFile final
{
public:
    // Failure codes of openForReading and isWritableTarget.
    enum Code { Missing = 1, Refused = 2 };

    // Opens path for reading into file (QIODevice::ReadOnly plus the extra
    // flags given, e.g. Text). Fails with Missing when nothing is there, and
    // with Refused when it cannot be read or is not a regular file; the
    // failure's text names the path and the cause.
    // The descriptor stays non-blocking: ordinary files ignore that, and the
    // few special regular files that would wait (/proc/kmsg) fail instead.
    static Status openForReading(QFile &file, const QString &path,
                                 QIODevice::OpenMode extra = QIODevice::NotOpen);

    // Whether path names a regular file (a link is followed), for callers
    // that hand the path to an API that opens it by name, such as resource
    // registration.
    static bool isRegular(const QString &path);

    // Whether path may be written as a file: it does not exist, or it is a
    // regular file (a link is followed). Fails with Refused, naming the
    // cause, for a folder, FIFO, device or socket.
    static Status isWritableTarget(const QString &path);
};

} // namespace platform
