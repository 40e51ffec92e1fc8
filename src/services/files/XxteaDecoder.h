#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <optional>

namespace files {

// Decodes content files protected with XXTEA (Corrected Block TEA). A
// protected file is the plain bytes packed into little-endian 32-bit words,
// one more word holding the plain length, and that whole array encrypted as
// one block. The key comes from the caller; the host never encrypts.
class XxteaDecoder final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(XxteaDecoder)

public:
    explicit XxteaDecoder(QObject *parent = nullptr);

    // Decodes data with key (only its first 16 bytes count; a shorter key is
    // completed with zero bytes). A length that is not a multiple of 4 reads
    // as if zero bytes completed the last word. Empty when the data does not
    // decode: empty, a single word, or a length word that does not fit (a
    // wrong key, a damaged or an unprotected file). Works in place, so pass
    // the data by move to avoid a copy.
    static std::optional<QByteArray> decode(QByteArray data, const QByteArray &key);

    // Decodes the file at path and writes the plain bytes up to the first
    // zero byte to dest. The whole source is read before dest is touched, so
    // dest may be path, and dest is replaced whole or not at all. When the
    // source is missing, unreadable, not a regular file or does not decode,
    // the result is false and an earlier file at dest is removed, so that no
    // stale output passes for this call's (unless dest is the source). A dest
    // that cannot be written (a full disk among the causes, which is logged),
    // or that is a folder, FIFO or device, gives the notice "无法保存文件!"
    // and false, and keeps its old content.
    bool decodeFile(const QString &path, const QString &dest, const QString &key);

signals:
    void uiTip(QString str);

private:
    enum class Outcome { Written, NotDecoded, NotSaved };
    Outcome decodeInto(const QString &path, const QString &dest, const QString &key);
    static bool sameFile(const QString &a, const QString &b);
};

} // namespace files
