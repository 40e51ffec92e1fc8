#include "platform/process/ProcessFacts.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

extern char **environ;

namespace platform {

namespace {

// The memory the kernel filled with the initial environment: env_start and
// env_end, fields 50 and 51 of /proc/self/stat (proc(5)).
bool originalEnvironmentBlock(std::uintptr_t *start, std::uintptr_t *end)
{
    std::FILE *stat = std::fopen("/proc/self/stat", "re");
    if (!stat)
        return false;
    char text[4096];
    const std::size_t length = std::fread(text, 1, sizeof text - 1, stat);
    std::fclose(stat);
    text[length] = '\0';
    // The command name in parentheses may hold spaces; fields count on after it.
    const char *field = std::strrchr(text, ')');
    if (!field)
        return false;
    field += 2;  // field 3
    for (int number = 3; number < 50 && field; ++number) {
        field = std::strchr(field, ' ');
        if (field)
            ++field;
    }
    unsigned long long first = 0;
    unsigned long long last = 0;
    if (!field || std::sscanf(field, "%llu %llu", &first, &last) != 2 || first >= last)
        return false;
    *start = std::uintptr_t(first);
    *end = std::uintptr_t(last);
    return true;
}

} // namespace

std::vector<std::pair<std::string, std::string>>
takeEnvironmentVariables(const std::function<bool(const std::string &name)> &matches)
{
    // Collect first: unsetenv() reshuffles the array.
    std::vector<std::pair<std::string, std::string>> taken;
    std::vector<char *> originals;
    for (char **entry = environ; entry && *entry; ++entry) {
        const char *equals = std::strchr(*entry, '=');
        if (!equals)
            continue;
        std::string name(*entry, std::size_t(equals - *entry));
        if (!matches(name))
            continue;
        taken.emplace_back(std::move(name), std::string(equals + 1));
        originals.push_back(*entry);
    }
    std::uintptr_t blockStart = 0;
    std::uintptr_t blockEnd = 0;
    const bool haveBlock = originalEnvironmentBlock(&blockStart, &blockEnd);
    for (std::size_t i = 0; i < taken.size(); ++i) {
        ::unsetenv(taken[i].first.c_str());
        // Only the kernel's copy is overwritten: a string that setenv()
        // made belongs to the C library, which may still compare it.
        char *text = originals[i];
        const std::uintptr_t at = std::uintptr_t(text);
        if (haveBlock && at >= blockStart && at < blockEnd)
            std::memset(text, 0, std::min(std::strlen(text), std::size_t(blockEnd - at)));
    }
    return taken;
}

std::int64_t openDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 0;
    return std::int64_t(limit.rlim_cur);
}

bool runsPrivileged()
{
    return ::geteuid() == 0;
}

std::size_t currentThreadStackSize()
{
    std::size_t size = 0;
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &size);
        pthread_attr_destroy(&attributes);
    }
    return size;
}

bool mapLargeBlocksFrom(std::size_t bytes)
{
#ifdef __GLIBC__
    // glibc raises its mmap threshold each time a large block is freed; a
    // fixed threshold also stops that sliding.
    return mallopt(M_MMAP_THRESHOLD, int(bytes)) == 1;
#else
    (void)bytes;
    return false;
#endif
}

bool writeAll(int fd, const char *data, std::size_t length)
{
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        length -= std::size_t(written);
    }
    return true;
}

void writeStandardError(const char *data, std::size_t length)
{
    writeAll(STDERR_FILENO, data, length);  // nowhere to report a broken standard error
}

} // namespace platform
