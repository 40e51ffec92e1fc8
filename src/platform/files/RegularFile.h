#pragma once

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
    enum class Status { Opened, Missing, Refused };

    // Opens path for reading into file (QIODevice::ReadOnly plus the extra
    // flags given, e.g. Text). Missing when nothing is there; Refused, with
    // the cause in error, when it cannot be read or is not a regular file.
    // The descriptor stays non-blocking: ordinary files ignore that, and the
    // few special regular files that would wait (/proc/kmsg) fail instead.
    static Status openForReading(QFile &file, const QString &path,
                                 QIODevice::OpenMode extra = QIODevice::NotOpen, QString *error = nullptr);

    // Whether path names a regular file (a link is followed), for callers
    // that hand the path to an API that opens it by name, such as resource
    // registration.
    static bool isRegular(const QString &path);

    // Whether path may be written as a file: it does not exist, or it is a
    // regular file (a link is followed). False, with the cause in error, for
    // a folder, FIFO, device or socket.
    static bool isWritableTarget(const QString &path, QString *error = nullptr);
};

} // namespace platform
