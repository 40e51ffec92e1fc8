#include "platform/process/ProcessFacts.h"

#include <cerrno>

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace platform {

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

void writeStandardError(const char *data, std::size_t length)
{
    while (length > 0) {
        const ssize_t written = ::write(STDERR_FILENO, data, length);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data += written;
        length -= std::size_t(written);
    }
}

} // namespace platform
