#include "platform/process/ProcessFacts.h"

#include <cerrno>
#include <cstdio>

namespace platform {

// Not supported on this system: unknown facts, no tuning, no writes to
// descriptors, and standard error through the C library.

std::int64_t openDescriptorLimit()
{
    return 0;
}

bool runsPrivileged()
{
    return false;
}

std::size_t currentThreadStackSize()
{
    return 0;
}

bool mapLargeBlocksFrom(std::size_t)
{
    return false;
}

std::vector<std::pair<std::string, std::string>>
takeEnvironmentVariables(const std::function<bool(const std::string &name)> &)
{
    return {};
}

bool writeAll(int, const char *, std::size_t length)
{
    if (length == 0)
        return true;
    errno = ENOSYS;
    return false;
}

void writeStandardError(const char *data, std::size_t length)
{
    std::fwrite(data, 1, length, stderr);
    std::fflush(stderr);
}

} // namespace platform
