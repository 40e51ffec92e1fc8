#include "app/HostStartup.h"
#include "app/StartupTrace.h"

int main(int argc, char *argv[])
{
    app::StartupTrace::mark("main");
    const int status = app::HostStartup(argc, argv).run();
    app::StartupTrace::mark("teardown done");
    return status;
}
