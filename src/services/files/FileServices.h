#pragma once

#include "services/files/ArchiveExtractor.h"
#include "platform/Result.h"

#include <QObject>
#include <QString>
#include <QStringList>

namespace files {

// Local file access for the scripts: whole-file text, pictures from Base64,
// hashes, listings, deletion and ZIP extraction. Text files are UTF-8 without
// a byte-order mark. Every operation is synchronous. Paths come from scripts,
// so a file is only read or written when it is a regular file (or, for a
// write, missing): a FIFO, device, socket or folder fails at once.
class FileServices final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FileServices)

public:
    explicit FileServices(QObject *parent = nullptr);

    // Default of the setting "files/readStringMaxBytes".
    static constexpr qint64 kDefaultReadStringLimit = qint64(256) << 20;

    // The whole file decoded as UTF-8; "" when it is missing, unreadable, not
    // a regular file or larger than the setting "files/readStringMaxBytes"
    // (or maxBytes).
    static QString readString(const QString &path);
    static QString readString(const QString &path, qint64 maxBytes);
    static qint64 readStringLimit();

    // Replaces the file's content. Fails, with the cause, when its folder
    // cannot be created, the path is not a regular file, or the file cannot
    // be written (a full disk among them); an existing file is replaced
    // atomically, so a failed write leaves the old content. A writable file
    // in a folder that takes no new files is written in place.
    static platform::Status writeString(const QString &str, const QString &path);

    // Decodes the Base64 after the first ",", scales the picture to 668x377
    // and saves it in the format the extension names. Fails, with the cause,
    // as writeString does and when the text holds no picture.
    static platform::Status saveImgByBytes(const QString &base64, const QString &path);

    static QString getMD5(const QString &path);
    static QStringList listFiles(const QString &path);
    static bool fileExists(const QString &path);
    // Delete a folder tree, or a file. An empty path (the current folder to
    // Qt), a file system root, the home folder and any folder holding it are
    // refused with a logged reason. rmDir of a link removes the link, never
    // what it points to.
    static bool rmDir(const QString &path);
    static bool deleteFile(const QString &path);
    // Whether rmDir or deleteFile may remove path; the failure says why not.
    static platform::Status removalAllowed(const QString &path);
    static QString getFileNameByPath(const QString &filePath);
    static QString decodeFrom64(const QByteArray &data);
    static QString getEmotionCode();

    // Extracts the archive at path into dest ("" = the current folder), all
    // or nothing (see ArchiveExtractor). Archives come from the network: an
    // entry whose name is absolute, holds "..", or is a link, and an archive
    // over a limit, are refused before anything is written. False when the
    // archive is missing (with a uiTip), not a regular file, damaged, unsafe,
    // over a limit or a file could not be written; the cause is logged.
    bool unzip(const QString &path, const QString &dest);

    // The limits unzip applies; the deployment settings' by default.
    void setArchiveLimits(const ArchiveLimits &limits);

signals:
    void uiTip(QString str);

private:
    ArchiveLimits m_archiveLimits;
};

} // namespace files
