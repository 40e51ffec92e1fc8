#include "services/net/TransferSpeed.h"

namespace net {

QString speedText(double speed, const QString &unit, int decimals)
{
    const QString number = decimals < 0 ? QString::asprintf("%g", speed) : QString::number(speed, 'f', decimals);
    return number + unit;
}

void scaleSpeed(double bytesPerSecond, double *speed, QString *unit)
{
    if (bytesPerSecond < 1024) {
        *speed = bytesPerSecond;
        *unit = QStringLiteral("bytes/sec");
    } else if (bytesPerSecond < 1024 * 1024) {
        *speed = bytesPerSecond / 1024;
        *unit = QStringLiteral("kB/s");
    } else {
        *speed = bytesPerSecond / (1024 * 1024);
        *unit = QStringLiteral("MB/s");
    }
}

} // namespace net
