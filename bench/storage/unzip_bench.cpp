// Unpacks one archive with the bridge's unzip, as a script's ztutil.unzip
// does: kestrin-unzip-bench <archive> <dest>. Exit status 0 on success.
// With KESTRIN_UNZIP_TRACE=1 the time at which each step of the extraction
// is first reached goes to standard error.
//   kestrin-unzip-bench --recover <dest>   finishes or undoes an interrupted
//                                          extraction into dest, as the next
//                                          start does
#include "services/files/ExtractionJournal.h"
#include "services/files/FileServices.h"

#include <QCoreApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QSet>

#include <cstdio>

namespace {

QElapsedTimer g_clock;
const char *g_lastStep = nullptr;

void traceStep(const char *step, qint64 count)
{
    if (g_lastStep != step) {
        std::fprintf(stderr, "%8lld ms  %s (first, count %lld)\n", static_cast<long long>(g_clock.elapsed()), step,
                     static_cast<long long>(count));
        g_lastStep = step;
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    if (argc != 3) {
        qWarning("usage: kestrin-unzip-bench <archive> <dest> | --recover <dest>");
        return 2;
    }
    g_clock.start();
    if (qEnvironmentVariableIntValue("KESTRIN_UNZIP_TRACE"))
        files::ExtractionJournal::setStepHook(traceStep);
    if (qstrcmp(argv[1], "--recover") == 0) {
        const QString root = QString::fromLocal8Bit(argv[2]);
        QString busy;
        if (files::ExtractionJournal::lockDestination(root, &busy) == -1) {
            qWarning().noquote() << busy;
            return 1;
        }
        return files::ExtractionJournal::recover(root) ? 0 : 1;
    }
    files::FileServices files;
    const bool ok = files.unzip(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]));
    if (qEnvironmentVariableIntValue("KESTRIN_UNZIP_TRACE"))
        std::fprintf(stderr, "%8lld ms  end\n", static_cast<long long>(g_clock.elapsed()));
    return ok ? 0 : 1;
}
