// One storage upload as the host makes it (put, then the signed address),
// with the credentials, endpoint and bucket of the deployment settings:
//   kestrin-oss-upload-bench <file> <key>
// prints "upload_ms=<ms>" and exits 1 when the store refused the upload.
#include "services/net/ObjectStorage.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <file> <key>\n", argv[0]);
        return 2;
    }
    const net::ObjectStorage storage(net::ObjectStorage::Settings::fromDeployment());
    QElapsedTimer timer;
    timer.start();
    const net::ObjectStorage::UploadResult upload =
        storage.upload(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]));
    const double ms = timer.nsecsElapsed() / 1e6;
    if (!upload) {
        std::fprintf(stderr, "upload failed: %s\n", qPrintable(upload.failure().text()));
        return 1;
    }
    std::printf("upload_ms=%.1f speed=%s\n", ms, qPrintable(upload->speedText));
    return 0;
}
