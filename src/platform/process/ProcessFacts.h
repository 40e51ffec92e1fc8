#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// Facts and tunings of the running process, and writing to its
// descriptors, as plain functions without Qt. Every function is safe from
// any thread; writeAll and writeStandardError are also safe inside a signal
// handler.

// The soft limit on open descriptors; 0 when unknown or unlimited.
std::int64_t openDescriptorLimit();

// Whether the process runs with the system administrator's rights.
bool runsPrivileged();

// The stack size of the calling thread; 0 when unknown.
std::size_t currentThreadStackSize();

// Memory blocks of at least bytes get mappings of their own, returned to the
// system as soon as they are freed, whatever the allocator learned from
// earlier frees. False when the allocator offers no such setting.
bool mapLargeBlocksFrom(std::size_t bytes);

// Removes every environment variable whose name matches from the process's
// environment and returns them, name and value. Their text is also wiped
// from the memory the system first placed the environment in, which is what
// other processes of this user can read (/proc/<pid>/environ); a value that
// the C library itself allocated is left to it.
std::vector<std::pair<std::string, std::string>>
takeEnvironmentVariables(const std::function<bool(const std::string &name)> &matches);

// Writes all of data to the open descriptor fd, retrying short and
// interrupted writes. False when a write fails (errno tells why) or writes
// nothing.
bool writeAll(int fd, const char *data, std::size_t length);

// Writes all of data to standard error as writeAll does; gives up silently
// when standard error is broken.
void writeStandardError(const char *data, std::size_t length);

} // namespace platform
