// Unpacks an archive as ztutil.unzip does and kills itself (SIGKILL, as a
// crash or a killed host would end) when the extraction reaches a chosen step:
//   unzip_kill_probe <archive> <dest> <pending-folder> <step> <count>
// Exit status 0 or 1 when the step was never reached.
#include "services/files/ExtractionJournal.h"
#include "services/files/FileServices.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdlib>
#include <cstring>

namespace {

const char *g_step = nullptr;
qint64 g_count = 0;

void killAt(const char *step, qint64 count)
{
    if (std::strcmp(step, g_step) == 0 && count >= g_count)
        std::raise(SIGKILL);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    if (argc != 6)
        return 2;
    g_step = argv[4];
    g_count = std::atoll(argv[5]);
    files::ExtractionJournal::setPendingFolder(QString::fromLocal8Bit(argv[3]));
    files::ExtractionJournal::setStepHook(killAt);
    files::FileServices files;
    return files.unzip(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2])) ? 0 : 1;
}
