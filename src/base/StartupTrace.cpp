#include "base/StartupTrace.h"

#include <QtGlobal>

#include <chrono>
#include <cstdio>
#include <mutex>

namespace base {

namespace {

using Clock = std::chrono::steady_clock;

struct TraceState
{
    // Read once: the environment file applied later in start-up does not
    // switch the trace on or off half-way.
    bool enabled = qEnvironmentVariableIntValue("KESTRIN_TRACE_STARTUP") != 0;
    Clock::time_point start = Clock::now();
    // Marks come from the main thread and from the speech worker.
    std::mutex lock;
    Clock::time_point previous = start;
};

TraceState &state()
{
    static TraceState trace;
    return trace;
}

double millisecondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

} // namespace

bool StartupTrace::enabled()
{
    return state().enabled;
}

void StartupTrace::mark(const char *step)
{
    TraceState &trace = state();
    if (!trace.enabled)
        return;
    const std::lock_guard<std::mutex> guard(trace.lock);
    const Clock::time_point now = Clock::now();
    // Straight to standard error, past the message handler: the trace is for
    // the developer's terminal, not for the log or the UI.
    std::fprintf(stderr, "startup: %7.1f ms (+%6.1f) %s\n", millisecondsBetween(trace.start, now),
                 millisecondsBetween(trace.previous, now), step);
    std::fflush(stderr);
    trace.previous = now;
}

} // namespace base
