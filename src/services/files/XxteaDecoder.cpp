#include "services/files/XxteaDecoder.h"

#include "platform/files/RegularFile.h"
#include "platform/files/SafeFile.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <cstring>
#include <limits>
#include <new>

namespace files {

namespace {

constexpr quint32 kDelta = 0x9E3779B9u;

// A source larger than this cannot be held in one byte array.
constexpr qint64 kMaxSourceSize = qint64(std::numeric_limits<int>::max()) - 64;

inline quint32 loadWord(const uchar *bytes, quint32 index)
{
    return qFromLittleEndian<quint32>(bytes + 4 * std::size_t(index));
}

inline void storeWord(uchar *bytes, quint32 index, quint32 value)
{
    qToLittleEndian<quint32>(value, bytes + 4 * std::size_t(index));
}

// Standard XXTEA decryption (Wheeler and Needham's corrected block TEA) of
// n >= 2 little-endian words, in place.
void decryptWords(uchar *bytes, quint32 n, const quint32 key[4])
{
    quint32 rounds = 6 + 52 / n;
    quint32 sum = rounds * kDelta;
    quint32 y = loadWord(bytes, 0);
    do {
        const quint32 e = (sum >> 2) & 3;
        for (quint32 p = n - 1; p > 0; --p) {
            const quint32 z = loadWord(bytes, p - 1);
            const quint32 mx = (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4)))
                               ^ ((sum ^ y) + (key[(p & 3) ^ e] ^ z));
            y = loadWord(bytes, p) - mx;
            storeWord(bytes, p, y);
        }
        const quint32 z = loadWord(bytes, n - 1);
        const quint32 mx = (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4)))
                           ^ ((sum ^ y) + (key[e] ^ z));
        y = loadWord(bytes, 0) - mx;
        storeWord(bytes, 0, y);
        sum -= kDelta;
    } while (--rounds);
}

} // namespace

XxteaDecoder::XxteaDecoder(QObject *parent)
    : QObject(parent)
{
}

std::optional<QByteArray> XxteaDecoder::decode(QByteArray data, const QByteArray &key)
{
    if (data.isEmpty())
        return std::nullopt;
    const qint64 padded = (qint64(data.size()) + 3) & ~qint64(3);
    if (padded > data.size())
        data.append(int(padded - data.size()), '\0');

    uchar keyBytes[16] = {};
    std::memcpy(keyBytes, key.constData(), std::size_t(qMin(key.size(), 16)));
    quint32 keyWords[4];
    for (quint32 i = 0; i < 4; ++i)
        keyWords[i] = loadWord(keyBytes, i);

    const quint32 n = quint32(padded / 4);
    uchar *bytes = reinterpret_cast<uchar *>(data.data());
    if (n >= 2)
        decryptWords(bytes, n, keyWords);

    // The last word is the plain length, which must end inside the last data
    // word. Unsigned arithmetic on purpose: for a single word 4n - 7 wraps
    // around and nothing is valid.
    const quint32 length = loadWord(bytes, n - 1);
    if (length < 4 * n - 7 || length > 4 * n - 4)
        return std::nullopt;
    data.truncate(int(length));
    return data;
}

bool XxteaDecoder::decodeFile(const QString &path, const QString &dest, const QString &key)
{
    const Outcome outcome = decodeInto(path, dest, key);
    if (outcome == Outcome::Written)
        return true;
    // An earlier output must not pass for this call's: a script that checks
    // dest after a failure would read stale plain text. The source itself is
    // never removed (dest may name it).
    if (outcome == Outcome::NotDecoded && QFileInfo::exists(dest) && !sameFile(path, dest)
        && platform::RegularFile::isRegular(dest) && !QFile::remove(dest))
        qWarning().noquote() << "decodeXXTea: cannot remove the earlier output" << dest;
    return false;
}

bool XxteaDecoder::sameFile(const QString &a, const QString &b)
{
    const QString left = QFileInfo(a).canonicalFilePath();
    return !left.isEmpty() && left == QFileInfo(b).canonicalFilePath();
}

XxteaDecoder::Outcome XxteaDecoder::decodeInto(const QString &path, const QString &dest, const QString &key)
{
    if (!QFileInfo::exists(path))
        return Outcome::NotDecoded;

    std::optional<QByteArray> plain;
    try {
        QFile source;
        if (const platform::Status opened = platform::RegularFile::openForReading(source, path); !opened) {
            qWarning().noquote() << "decodeXXTea:" << opened.errorText();
            return Outcome::NotDecoded;
        }
        const qint64 size = source.size();
        if (size <= 0 || size > kMaxSourceSize)
            return Outcome::NotDecoded;
        // Read straight into a buffer of whole words so that decoding needs
        // no second copy of the file.
        const int padded = int((size + 3) & ~qint64(3));
        QByteArray data(padded, Qt::Uninitialized);
        if (source.read(data.data(), size) != size)
            return Outcome::NotDecoded;
        std::memset(data.data() + size, 0, std::size_t(padded - size));
        plain = decode(std::move(data), key.toLocal8Bit());
    } catch (const std::bad_alloc &) {
        return Outcome::NotDecoded;
    }
    if (!plain)
        return Outcome::NotDecoded;

    // memchr: Qt 5's indexOf(char) is a byte loop, many times slower on a large file.
    const char *zero = static_cast<const char *>(std::memchr(plain->constData(), 0, std::size_t(plain->size())));
    const qint64 length = zero ? zero - plain->constData() : plain->size();
    // A FIFO or device as dest could block the write for good.
    if (const platform::Status writable = platform::RegularFile::isWritableTarget(dest); !writable) {
        qWarning().noquote() << "decodeXXTea:" << writable.errorText();
        emit uiTip(QStringLiteral("无法保存文件!"));
        return Outcome::NotSaved;
    }
    plain->truncate(int(length));
    // Still write where no temporary file can be made beside dest.
    platform::SafeFile::Options options;
    options.directWriteFallback = true;
    if (const platform::Status written = platform::SafeFile::replace(dest, *plain, options); !written) {
        qWarning().noquote() << "decodeXXTea:" << written.errorText();
        emit uiTip(QStringLiteral("无法保存文件!"));
        return Outcome::NotSaved;
    }
    return Outcome::Written;
}

} // namespace files
