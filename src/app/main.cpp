#include "app/HostStartup.h"
#include "app/StartupTrace.h"
#include "speech/MscInterface.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char *argv[])
{
    app::StartupTrace::mark("main");
    const int status = app::HostStartup(argc, argv).run();
    app::StartupTrace::mark("teardown done");
    // Teardown has saved everything by now. When the UI closed while the
    // speech login was still loading its models, that thread cannot be
    // stopped, and the libraries' destructors must not run under it: the
    // process ends here, without them.
    if (speech::MscInterface::workerOutlivesRelease()) {
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}
