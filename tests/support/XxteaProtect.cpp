#include "XxteaProtect.h"

#include <vector>

QByteArray xxteaProtect(const QByteArray &plain, const QByteArray &key)
{
    Q_ASSERT(key.size() == 16);
    std::vector<quint32> v(std::size_t(plain.size() + 3) / 4 + 1, 0);
    for (int i = 0; i < plain.size(); ++i)
        v[std::size_t(i / 4)] |= quint32(uchar(plain[i])) << (8 * (i % 4));
    v.back() = quint32(plain.size());
    quint32 k[4];
    for (int i = 0; i < 4; ++i)
        k[i] = quint32(uchar(key[4 * i])) | quint32(uchar(key[4 * i + 1])) << 8
               | quint32(uchar(key[4 * i + 2])) << 16 | quint32(uchar(key[4 * i + 3])) << 24;

    const quint32 n = quint32(v.size());
    if (n > 1) {
        quint32 rounds = 6 + 52 / n;
        quint32 sum = 0;
        quint32 z = v[n - 1];
        while (rounds-- > 0) {
            sum += 0x9E3779B9u;
            const quint32 e = (sum >> 2) & 3;
            for (quint32 p = 0; p < n; ++p) {
                const quint32 y = v[(p + 1) % n];
                v[p] += (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^ ((sum ^ y) + (k[(p & 3) ^ e] ^ z));
                z = v[p];
            }
        }
    }
    QByteArray out;
    out.reserve(int(v.size() * 4));
    for (const quint32 word : v) {
        for (int shift = 0; shift < 32; shift += 8)
            out.append(char((word >> shift) & 0xff));
    }
    return out;
}
