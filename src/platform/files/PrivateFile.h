#pragma once

#include "platform/Result.h"

#include <QByteArray>
#include <QString>

namespace platform {

// Small files that hold secrets: written so that only this user can ever read
// them, and believed only when nobody else could have written or read them.
class PrivateFile final
{
public:
    // Failure codes.
    enum Code { Missing = 1, Untrusted = 2, Unwritable = 3 };

    // Replaces path with bytes in a new file that only this user may read,
    // from its first byte. A link or another user's file at that name is
    // removed, never followed. Nothing is left behind on failure.
    static Status write(const QString &path, const QByteArray &bytes);

    // Reads and removes path in one go. Believed only when it is a regular
    // file of this user that nobody else may read or write, and at most
    // maxAgeSeconds old; at most maxBytes are read. Fails with Missing or
    // Untrusted (the file is removed either way).
    static Result<QByteArray> take(const QString &path, qint64 maxAgeSeconds, qint64 maxBytes);

    // Whether users other than the owner may read path (false when it cannot
    // be examined).
    static bool othersMayRead(const QString &path);
};

} // namespace platform
