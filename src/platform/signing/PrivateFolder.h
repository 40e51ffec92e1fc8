#pragma once

#include "platform/Result.h"

#include <QString>

namespace platform {

// A folder only this user can use, for the verified copies of content that
// must exist as files (installers, which are run by path). The folder is
// never reached through a link: a folder planted as a link to somewhere
// another account can write would let that account swap a copy after it
// was checked.
class PrivateFolder final
{
public:
    // Makes folder when it is missing (0700), then opens it without following
    // a link, checks that it is a folder of this user and sets it to 0700.
    // Returns the open folder's descriptor, which the caller closes.
    static Result<int> open(const QString &folder);

    // Creates name in the open folder (never an existing file, never through
    // a link), readable and writable by the owner, and runnable by the owner
    // when executable. Returns the file's descriptor.
    static Result<int> createFile(int folder, const QString &name, bool executable);

    static void close(int descriptor);
};

} // namespace platform
