// The host's XXTEA decoder on a protected file, timed the same way as
// xxtea_reference.c:
//   kestrin-xxtea-bench loop <in> <key> <out>   prints "loop_ms=…": decode() on
//                                                the bytes already in memory
//   kestrin-xxtea-bench file <in> <key> <out>   prints "total_ms=…": decodeFile,
//                                                reading and writing included
// Run "file" under /usr/bin/time for the peak memory of the whole-file path.
#include "services/files/XxteaDecoder.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s loop|file <in> <key> <out>\n", argv[0]);
        return 2;
    }
    const QString mode = QString::fromLocal8Bit(argv[1]);
    const QString in = QString::fromLocal8Bit(argv[2]);
    const QString key = QString::fromLocal8Bit(argv[3]);
    const QString out = QString::fromLocal8Bit(argv[4]);

    QElapsedTimer timer;
    if (mode == QLatin1String("loop")) {
        QFile file(in);
        if (!file.open(QIODevice::ReadOnly))
            return 1;
        QByteArray data = file.readAll();
        timer.start();
        const std::optional<QByteArray> plain = files::XxteaDecoder::decode(std::move(data), key.toLocal8Bit());
        const double loopMs = timer.nsecsElapsed() / 1e6;
        if (!plain)
            return 3;
        std::printf("loop_ms=%.1f\n", loopMs);
        return 0;
    }
    files::XxteaDecoder decoder;
    timer.start();
    if (!decoder.decodeFile(in, out, key))
        return 3;
    std::printf("total_ms=%.1f\n", timer.nsecsElapsed() / 1e6);
    return 0;
}
