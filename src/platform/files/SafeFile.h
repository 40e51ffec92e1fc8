#pragma once

#include "platform/Result.h"

#include <QByteArray>
#include <QString>

namespace platform {

// The one way the host writes a file it replaces: every write count, the
// flush to disk, the close and the rename are checked, and a failure carries
// the system's cause. The bytes go to a temporary file beside the target,
// which replaces the target only in commit, after the last check passed; a
// failed or abandoned write removes the temporary file and leaves the old
// file as it was. A write that fails is never reported as success.
//
// Where the folder forbids new files but the target itself may be written,
// the direct-write fallback (an option) writes the target in place: the
// space is reserved first when the size is known, so that a full disk fails
// before the old content is touched.
//
// One object belongs to one thread at a time.
class SafeFile final
{
public:
    // Failure codes.
    enum Code {
        Refused = 1,   // the target cannot be written at all (not a regular file, no rights, ...)
        NoSpace = 2,   // the file system is full or the quota is spent
        Failed = 3,    // any other failed write, flush, close or rename
    };

    struct Options
    {
        // Write the target in place when no temporary file can be made
        // beside it (its folder forbids new files).
        bool directWriteFallback = false;
        // Flush the data to the disk before the replacement, and the folder
        // after it, so that the new content survives a power cut.
        bool durable = true;
        // A new file that only this user may read, from its first byte; a
        // link at the target's name is replaced, never written through.
        bool ownerOnly = false;
    };

    explicit SafeFile(const QString &path);
    SafeFile(const QString &path, Options options);
    ~SafeFile();
    SafeFile(const SafeFile &) = delete;
    SafeFile &operator=(const SafeFile &) = delete;

    // Opens the temporary file (or, with the fallback, the target). Fails
    // with Refused when path names a folder, FIFO, device or socket.
    Status open();
    // Makes sure that bytes more can be written, before they are: fails with
    // NoSpace, naming the figures, when the file system cannot hold them.
    Status reserve(qint64 bytes);
    // Appends data. After a failure every later call fails with the same
    // cause and the temporary file is already gone.
    Status write(const char *data, qint64 length);
    Status write(const QByteArray &bytes) { return write(bytes.constData(), bytes.size()); }
    // Flushes, closes and puts the new content in place.
    Status commit();
    // Drops what was written; the target keeps its old content (except
    // after a direct write, which cannot be undone).
    void discard();

    QString path() const { return m_path; }
    qint64 bytesWritten() const { return m_written; }
    bool isOpen() const { return m_fd >= 0; }
    // Whether the target is being written in place.
    bool writesDirectly() const { return m_direct; }

    // open, reserve, write and commit in one go.
    static Status replace(const QString &path, const QByteArray &bytes, Options options);
    static Status replace(const QString &path, const QByteArray &bytes);

    // Appends bytes to the file at path (made when missing) as one piece:
    // when the disk takes only part of it, the part is cut off again, so the
    // next append never continues a cut line. Not durable (no flush).
    static Status append(const QString &path, const QByteArray &bytes);

private:
    Failure fail(const QString &what, int cause);
    void closeAndRemove();

    QString m_path;       // the target as named
    QString m_finalPath;  // the file that is replaced (a link's target)
    QString m_tempPath;
    Options m_options;
    int m_fd = -1;
    qint64 m_written = 0;
    qint64 m_allocated = 0;    // size the file was grown to by reserve
    qint64 m_originalSize = 0; // of the target, when written in place
    qint64 m_syncedUpTo = 0;
    bool m_direct = false;
    bool m_committed = false;
    Failure m_failure;
    bool m_failed = false;
};

} // namespace platform
