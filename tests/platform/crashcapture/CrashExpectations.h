#pragma once

#include <csignal>

// How a process ends when a fault is left to the handler that was there
// before the crash capture (or no capture is installed): the system's default
// action ends it by the signal; in a sanitizer build the sanitizer's own
// handler reports the fault and ends the process its way (an abort, or a non-zero exit status).
inline bool endedAsSystemDoes(bool bySignal, int code, int signal = SIGSEGV)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    if ((bySignal && code == SIGABRT) || (!bySignal && code != 0))
        return true;
#endif
    return bySignal && code == signal;
}
