#include "platform/process/ProcessFacts.h"

#include <cstdio>

namespace platform {

// Not supported on this system: unknown facts, no tuning, and standard
// error through the C library.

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

void writeStandardError(const char *data, std::size_t length)
{
    std::fwrite(data, 1, length, stderr);
    std::fflush(stderr);
}

} // namespace platform
