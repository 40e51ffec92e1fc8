#pragma once

namespace base {

// With KESTRIN_TRACE_STARTUP=1 in the environment, each mark prints the
// milliseconds since the trace began (at the first mark) and since the
// previous mark on standard error, so that a slow step shows without tools:
//   startup:   41.2 ms (+  3.1) engine created
// Without the switch a mark costs one test of a flag. Any thread may mark.
class StartupTrace final
{
public:
    static bool enabled();
    static void mark(const char *step);
};

} // namespace base
