#pragma once

#include <QString>

namespace net {

// The text of a transfer speed as the UI and the log show it: the number
// followed by its unit without a space. decimals < 0 writes the number as
// briefly as printf's "%g" ("512.5kB/s"); otherwise with that many decimals
// ("1024.00kB/s"). Infinity and not-a-number read "inf" and "nan".
QString speedText(double speed, const QString &unit, int decimals = -1);

// bytesPerSecond in the largest of bytes/sec, kB/s and MB/s that keeps the
// number at or above 1 (both bounds strict); infinity and not-a-number go to
// MB/s.
void scaleSpeed(double bytesPerSecond, double *speed, QString *unit);

} // namespace net
