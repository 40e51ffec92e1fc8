#include "host/HostStartup.h"
#include "base/MessageLog.h"
#include "base/StartupTrace.h"
#include "services/speech/MscInterface.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char *argv[])
{
    base::StartupTrace::mark("main");
    const int status = host::HostStartup(argc, argv).run();
    base::StartupTrace::mark("teardown done");
    // Teardown has saved everything by now (the application object waited
    // for the global pool's tasks as it went). The speech worker may still be
    // loading its models (a login cannot be stopped) or freeing them, and
    // the libraries' destructors must not run under it: the process ends
    // here, without them.
    if (speech::MscInterface::workerOutlivesRelease()) {
        // Exit handlers do not run: standard error's batch goes out here.
        base::MessageLog::flush();
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}
