#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

namespace bridge {

// Local file access for the scripts: whole-file text, pictures from Base64,
// hashes, listings, deletion and ZIP extraction. Text files are UTF-8 without
// a byte-order mark. Every operation is synchronous.
class FileServices final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FileServices)

public:
    explicit FileServices(QObject *parent = nullptr);

    // The whole file decoded as UTF-8; "" when it is missing or unreadable.
    static QString readString(const QString &path);

    // Replaces the file's content. False when its folder cannot be created or
    // the file cannot be written; an existing file is replaced atomically, so
    // a failed write leaves the old content.
    static bool writeString(const QString &str, const QString &path);

    // Decodes the Base64 after the first ",", scales the picture to 668x377
    // and saves it in the format the extension names.
    static bool saveImgByBytes(const QString &base64, const QString &path);

    static QString getMD5(const QString &path);
    static QStringList listFiles(const QString &path);
    static bool fileExists(const QString &path);
    static bool rmDir(const QString &path);
    static bool deleteFile(const QString &path);
    static QString getFileNameByPath(const QString &filePath);
    static QString decodeFrom64(const QByteArray &data);
    static QString getEmotionCode();

    // Extracts the archive at path into dest ("" = the current folder).
    // Archives come from the network: an entry whose name is absolute, holds
    // "..", or is a link is refused, and the whole archive with it, before
    // anything is written. Each file is written whole or not at all.
    // False when the archive is missing (with a uiTip), damaged, unsafe or a
    // file could not be written.
    bool unzip(const QString &path, const QString &dest);

signals:
    void uiTip(QString str);
};

} // namespace bridge
