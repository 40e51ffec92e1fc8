// Unpacks one archive with the bridge's unzip, as a script's ztutil.unzip
// does: kestrin-unzip-bench <archive> <dest>. Exit status 0 on success.
#include "bridge/FileServices.h"

#include <QCoreApplication>
#include <QDebug>

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    if (argc != 3) {
        qWarning("usage: kestrin-unzip-bench <archive> <dest>");
        return 2;
    }
    bridge::FileServices files;
    return files.unzip(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2])) ? 0 : 1;
}
