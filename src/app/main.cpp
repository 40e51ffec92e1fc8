#include "app/HostStartup.h"

int main(int argc, char *argv[])
{
    return app::HostStartup(argc, argv).run();
}
