// Systems without crash capture yet: installing fails (no capture, as when
// the handler thread cannot be started), and threads need no preparing.
#include "platform/crashcapture/CrashCapture.h"

#include <cstdio>

namespace platform {

std::unique_ptr<CrashCapture> CrashCapture::install(const QString &, DumpCallback, void *, const Options &)
{
    std::fputs("crash capture: not supported on this system\n", stderr);
    return nullptr;
}

void CrashCapture::prepareThread()
{
}

} // namespace platform
