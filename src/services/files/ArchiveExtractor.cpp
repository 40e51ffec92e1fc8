#include "services/files/ArchiveExtractor.h"

#include "base/DeploymentSettings.h"
#include "services/files/ExtractionJournal.h"
#include "services/files/FileFlusher.h"
#include "platform/files/RegularFile.h"
#include "platform/process/ProcessFacts.h"

#include <QBuffer>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QScopeGuard>
#include <QStorageInfo>
#include <QTextCodec>

#include <quazip.h>
#include <unzip.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace files {

namespace {

constexpr qint64 kCopyBufferBytes = 256 * 1024;
// Archives up to this size are read whole into memory before unpacking.
constexpr qint64 kReadWholeBytes = 64 * 1024 * 1024;
// ZIP "version made by" high byte of archives written on Unix: only those
// carry a file mode in the upper half of the external attributes.
constexpr int kMadeOnUnix = 3;
// Files flushed at the same time: the threads mostly wait for the disk.
constexpr int kFlushThreads = 32;

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

qint64 positiveSetting(const char *key, qint64 fallback)
{
    bool ok = false;
    const qint64 value = base::DeploymentSettings::value(QLatin1String(key)).trimmed().toLongLong(&ok);
    return ok && value > 0 ? value : fallback;
}

// The process's umask, read without changing it (umask(2) can only set it,
// which would race with other threads creating files).
mode_t currentUmask()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> lines = status.readAll().split('\n');
        for (const QByteArray &line : lines) {
            if (line.startsWith("Umask:")) {
                bool ok = false;
                const uint mask = line.mid(6).trimmed().toUInt(&ok, 8);
                if (ok)
                    return mode_t(mask & 0777);
            }
        }
    }
    return 022;
}

// An entry name that stays inside the destination: relative, no "..", no
// drive letter. Backslashes count as separators, as archivers on Windows
// write them.
bool isSafeEntryName(QString name)
{
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')))
        return false;
    if (name.size() >= 2 && name.at(1) == QLatin1Char(':'))
        return false;
    const QStringList parts = name.split(QLatin1Char('/'));
    for (const QString &part : parts) {
        if (part == QLatin1String(".."))
            return false;
    }
    return true;
}

// The entry's path below the destination without "." and empty segments;
// "" for the destination itself.
QString relativePath(QString name)
{
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    QString clean = QDir::cleanPath(name);
    while (clean.startsWith(QLatin1String("./")))
        clean.remove(0, 2);
    return clean == QLatin1String(".") ? QString() : clean;
}

QString parentOf(const QString &relative)
{
    const int slash = relative.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : relative.left(slash);
}

// What the checks and the extraction need of one directory entry.
struct EntryInfo
{
    QString name;
    quint64 compressedSize = 0;
    quint64 uncompressedSize = 0;
    quint32 versionMadeBy = 0;
    quint32 externalAttr = 0;

    // A Unix mode in the upper half of the external attributes that says
    // "symbolic link".
    bool isSymbolicLink() const { return ((externalAttr >> 16) & 0170000) == 0120000; }
};

bool isFolderEntry(const EntryInfo &info)
{
    return info.name.endsWith(QLatin1Char('/')) || info.name.endsWith(QLatin1Char('\\'));
}

// Permission bits for a file entry, before the umask: the archive's own when
// it was made on Unix and holds some, without set-user-id, set-group-id and
// sticky bits.
mode_t entryMode(const EntryInfo &info)
{
    mode_t mode = 0666;
    if ((info.versionMadeBy >> 8) == kMadeOnUnix) {
        const mode_t stored = mode_t((info.externalAttr >> 16) & 0777);
        if (stored != 0)
            mode = stored;
    }
    return mode;
}

// The nearest folder of path that exists, for the free-space figure.
QString existingAncestor(QString path)
{
    while (!QFileInfo(path).isDir()) {
        const QString up = QFileInfo(path).absolutePath();
        if (up == path)
            break;
        path = up;
    }
    return path;
}

// A folder with a name no other process can take, 0700 until it is moved.
QString makeUniqueFolder(const QString &pattern)
{
    QByteArray name = QFile::encodeName(pattern + QStringLiteral("XXXXXX"));
    if (!::mkdtemp(name.data()))
        return QString();
    return QFile::decodeName(name);
}

// Whether two folders are on the same mount, so that rename(2) works
// between them. Two mounts of one file system (a bind mount) have the same
// device number but refuse renames across them, so the mount ids are
// compared where the file system tells them.
bool sameMount(const QString &a, const QString &b)
{
    const auto mountId = [](const QString &path, int *id) {
        alignas(file_handle) unsigned char storage[sizeof(file_handle) + MAX_HANDLE_SZ];
        auto *handle = reinterpret_cast<file_handle *>(storage);
        handle->handle_bytes = MAX_HANDLE_SZ;
        return ::name_to_handle_at(AT_FDCWD, QFile::encodeName(path).constData(), handle, id, 0) == 0;
    };
    int idA = 0;
    int idB = 0;
    if (mountId(a, &idA) && mountId(b, &idB))
        return idA == idB;
    struct stat infoA;
    struct stat infoB;
    return ::stat(QFile::encodeName(a).constData(), &infoA) == 0 && ::stat(QFile::encodeName(b).constData(), &infoB) == 0
           && infoA.st_dev == infoB.st_dev;
}

// The name of an entry: UTF-8 when the archive says so (general purpose flag
// bit 11) or when the bytes are valid UTF-8; otherwise the legacy encoding,
// which archivers on Chinese Windows write (GBK, a subset of GB18030).
QString decodeEntryName(const char *bytes, int size, bool flaggedUtf8, QTextCodec *legacy)
{
    static QTextCodec *const utf8 = QTextCodec::codecForName("UTF-8");
    if (flaggedUtf8 || !legacy)
        return QString::fromUtf8(bytes, size);
    QTextCodec::ConverterState state;
    const QString text = utf8->toUnicode(bytes, size, &state);
    if (state.invalidChars == 0 && state.remainingChars == 0)
        return text;
    return legacy->toUnicode(bytes, size);
}

// Creates the folders of relative below base one by one, remembering each it
// made (parents first) so that they can be moved or removed later.
class FolderMaker
{
public:
    explicit FolderMaker(const QString &base)
        : m_base(base)
    {
    }

    bool make(const QString &relative)
    {
        // Entries come folder by folder: most share the last one's folder.
        if (relative.isEmpty() || relative == m_last || m_known.contains(relative))
            return true;
        if (!make(parentOf(relative)))
            return false;
        const QByteArray native = QFile::encodeName(m_base + QLatin1Char('/') + relative);
        if (::mkdir(native.constData(), 0777) != 0) {
            // An existing folder must be one, not a link to one elsewhere.
            struct stat info;
            if (errno != EEXIST) {
                m_cause = systemError();
                return false;
            }
            if (::lstat(native.constData(), &info) != 0 || !S_ISDIR(info.st_mode)) {
                m_cause = S_ISLNK(info.st_mode) ? QStringLiteral("it is a link, and extraction does not follow links")
                                                : QStringLiteral("a file is in the way");
                return false;
            }
        } else {
            m_made.append(relative);
        }
        m_known.insert(relative);
        m_last = relative;
        return true;
    }

    // The folders made below base, parents first.
    QStringList made() const { return m_made; }
    // Why the last make() failed.
    QString cause() const { return m_cause; }

private:
    QString m_base;
    QString m_cause;
    QSet<QString> m_known;
    QString m_last;
    QStringList m_made;
};

} // namespace

ArchiveLimits ArchiveLimits::fromDeployment()
{
    ArchiveLimits limits;
    limits.maxTotalBytes = positiveSetting("unzip/maxTotalBytes", limits.maxTotalBytes);
    limits.maxRatio = positiveSetting("unzip/maxRatio", limits.maxRatio);
    limits.maxEntries = positiveSetting("unzip/maxEntries", limits.maxEntries);
    const QString encoding = base::DeploymentSettings::value(QStringLiteral("unzip/legacyNameEncoding")).trimmed();
    if (!encoding.isEmpty()) {
        if (QTextCodec::codecForName(encoding.toLatin1()))
            limits.legacyNameEncoding = encoding.toLatin1();
        else
            qWarning().noquote() << QStringLiteral("unzip/legacyNameEncoding: unknown encoding %1, keeping %2")
                                        .arg(encoding, QString::fromLatin1(limits.legacyNameEncoding));
    }
    return limits;
}

ArchiveExtractor::ArchiveExtractor(const ArchiveLimits &limits)
    : m_limits(limits)
{
}

platform::Status ArchiveExtractor::extract(const QString &archivePath, const QString &dest)
{
    QFile archive;
    if (platform::Status opened = platform::RegularFile::openForReading(archive, archivePath); !opened)
        return opened;

    // A small archive is read into memory in one go: reading entry by entry
    // from the file, each entry's seek throws away the file's read-ahead
    // buffer, so an archive of many small entries was read many times over.
    QByteArray bytes;
    QBuffer memory(&bytes);
    QIODevice *source = &archive;
    if (archive.size() <= kReadWholeBytes) {
        bytes = archive.readAll();
        if (bytes.size() != archive.size())
            return platform::failure(QStringLiteral("cannot read %1: %2").arg(archivePath, archive.errorString()));
        source = &memory;
    }
    QuaZip zip(source);
    if (!zip.open(QuaZip::mdUnzip))
        return platform::failure(QStringLiteral("%1 is not a ZIP archive or is damaged (error %2)").arg(archivePath).arg(zip.getZipError()));

    // 1. Every entry is checked before anything is written. The directory is
    // read with minizip's own calls on QuaZip's handle: QuaZip's per-entry
    // bookkeeping (a name map, a QuaZipFile each) is a large part of the time
    // of an archive of many small files.
    unzFile handle = zip.getUnzFile();
    unz_global_info64 global;
    if (unzGetGlobalInfo64(handle, &global) != UNZ_OK)
        return platform::failure(QStringLiteral("the directory of %1 is damaged").arg(archivePath));
    const auto tooMany = [&](quint64 count) {
        return platform::failure(QStringLiteral("%1 has %2 entries, more than the limit of %3 (unzip/maxEntries)")
                        .arg(archivePath).arg(count).arg(m_limits.maxEntries));
    };
    if (global.number_entry > quint64(m_limits.maxEntries))
        return tooMany(global.number_entry);
    std::vector<EntryInfo> entries;
    entries.reserve(std::size_t(global.number_entry));
    QByteArray nameBuffer(0x10000, Qt::Uninitialized);
    QTextCodec *const legacyCodec = QTextCodec::codecForName(m_limits.legacyNameEncoding);
    int step = unzGoToFirstFile(handle);
    for (; step == UNZ_OK; step = unzGoToNextFile(handle)) {
        unz_file_info64 raw;
        if (unzGetCurrentFileInfo64(handle, &raw, nameBuffer.data(), uLong(nameBuffer.size()), nullptr, 0, nullptr, 0)
            != UNZ_OK)
            return platform::failure(QStringLiteral("the directory of %1 is damaged").arg(archivePath));
        const int nameSize = int(qMin<uLong>(raw.size_filename, uLong(nameBuffer.size())));
        EntryInfo info;
        // General purpose flag bit 11: the name is UTF-8.
        info.name = decodeEntryName(nameBuffer.constData(), nameSize, raw.flag & 0x800, legacyCodec);
        info.compressedSize = raw.compressed_size;
        info.uncompressedSize = raw.uncompressed_size;
        info.versionMadeBy = quint32(raw.version);
        info.externalAttr = quint32(raw.external_fa);
        entries.push_back(info);
        if (entries.size() > std::size_t(m_limits.maxEntries))
            return tooMany(entries.size());
    }
    if (step != UNZ_END_OF_LIST_OF_FILE)
        return platform::failure(QStringLiteral("the directory of %1 is damaged (error %2)").arg(archivePath).arg(step));
    quint64 total = 0;
    for (const EntryInfo &info : entries) {
        if (!isSafeEntryName(info.name) || info.isSymbolicLink())
            return platform::failure(QStringLiteral("refused unsafe entry %1 in %2").arg(info.name, archivePath));
        if (isFolderEntry(info))
            continue;
        const quint64 ratio = quint64(m_limits.maxRatio);
        if (info.uncompressedSize > 0
            && (info.compressedSize == 0
                || (info.compressedSize <= std::numeric_limits<quint64>::max() / ratio
                    && info.uncompressedSize > info.compressedSize * ratio)))
            return platform::failure(QStringLiteral("entry %1 of %2 expands %3 bytes to %4, more than %5 times (unzip/maxRatio)")
                            .arg(info.name, archivePath)
                            .arg(info.compressedSize)
                            .arg(info.uncompressedSize)
                            .arg(m_limits.maxRatio));
        total += info.uncompressedSize;
        if (total < info.uncompressedSize)
            total = std::numeric_limits<quint64>::max();
    }

    QString root = QDir::cleanPath(QDir(dest.isEmpty() ? QDir::currentPath() : dest).absolutePath());
    // Through a link to a folder: staging must sit beside the real folder,
    // on its file system.
    const QString canonical = QFileInfo(root).canonicalFilePath();
    if (!canonical.isEmpty())
        root = canonical;
    const QFileInfo rootInfo(root);
    if (rootInfo.exists() && !rootInfo.isDir())
        return platform::failure(QStringLiteral("%1 is not a folder").arg(root));

    // One extraction into a folder at a time; an earlier one that was killed
    // is finished or undone first, and what it left is removed.
    QString busy;
    const int lock = ExtractionJournal::lockDestination(root, &busy);
    if (lock == -1)
        return platform::failure(busy);
    const auto unlock = qScopeGuard([lock] {
        if (lock >= 0)
            ::close(lock);
    });
    if (platform::Status recovered = ExtractionJournal::recover(root); !recovered)
        return recovered;

    const qint64 available = QStorageInfo(existingAncestor(root)).bytesAvailable();
    const quint64 allowed = quint64(available >= 0 ? qMin(available, m_limits.maxTotalBytes) : m_limits.maxTotalBytes);
    if (total > allowed)
        return platform::failure(QStringLiteral("%1 unpacks to %2 bytes, more than the %3 allowed (unzip/maxTotalBytes or free space)")
                        .arg(archivePath).arg(total).arg(allowed));

    // 2. Where to write: a staging folder beside the destination, or inside
    // it when the parent is not writable or is another mount (a bind mount
    // of the same file system answers rename(2) with "Invalid cross-device
    // link"), or the destination itself.
    const QString parent = rootInfo.absolutePath();
    const bool rootExisted = rootInfo.isDir();
    QString staging;
    bool stagingBeside = false;
    const ExtractionJournal::Home beside = ExtractionJournal::besideHome(root);
    const ExtractionJournal::Home inside = ExtractionJournal::insideHome(root);
    if (parent != root && (!rootExisted || sameMount(parent, root)) && QDir().mkpath(parent)) {
        staging = makeUniqueFolder(beside.folder + QLatin1Char('/') + beside.prefix);
        stagingBeside = !staging.isEmpty();
    }
    // A missing destination beside which staging works becomes the staging
    // folder itself at the end; otherwise it must exist now.
    const bool renameWhole = stagingBeside && !rootExisted;
    if (!renameWhole && !QDir().mkpath(root)) {
        if (stagingBeside)
            QDir(staging).removeRecursively();
        return platform::failure(QStringLiteral("cannot create the folder %1").arg(root));
    }
    if (staging.isEmpty())
        staging = makeUniqueFolder(inside.folder + QLatin1Char('/') + inside.prefix);
    const bool inPlace = staging.isEmpty();
    const QString base = inPlace ? root : staging;
    const ExtractionJournal::Home &home = stagingBeside ? beside : inside;
    if (!inPlace)
        ExtractionJournal::markPending(root);
    // The record stays while a journal that could not be carried out does.
    const auto forget = qScopeGuard([&] {
        if (!inPlace && !QFileInfo::exists(home.folder + QLatin1Char('/') + home.prefix + QStringLiteral("journal")))
            ExtractionJournal::clearPending(root);
    });
    const mode_t umaskBits = currentUmask();

    const auto discardStaging = [&] {
        if (!inPlace)
            QDir(staging).removeRecursively();
        if (!rootExisted)
            QDir().rmdir(root); // only when still empty
    };

    // 3. Unpack every entry below base.
    FolderMaker folders(base);
    QStringList files;
    std::vector<char> buffer(kCopyBufferBytes);
    QString failure;
    // The same walk as above, so entries[index] is the current entry.
    std::size_t index = 0;
    step = unzGoToFirstFile(handle);
    for (; step == UNZ_OK && failure.isEmpty(); step = unzGoToNextFile(handle), ++index) {
        if (index >= entries.size()) {
            failure = QStringLiteral("the directory of %1 is damaged").arg(archivePath);
            break;
        }
        const EntryInfo &info = entries[index];
        const QString relative = relativePath(info.name);
        if (isFolderEntry(info)) {
            if (!folders.make(relative))
                failure = QStringLiteral("cannot create the folder %1: %2").arg(relative, folders.cause());
            continue;
        }
        if (relative.isEmpty())
            continue; // a file entry named "." has no place to go
        if (!folders.make(parentOf(relative))) {
            failure = QStringLiteral("cannot create the folder of %1: %2").arg(relative, folders.cause());
            break;
        }
        const int opened = unzOpenCurrentFile(handle);
        if (opened != UNZ_OK) {
            failure = QStringLiteral("cannot open entry %1 (error %2)").arg(info.name).arg(opened);
            break;
        }
        const QByteArray target = QFile::encodeName(base + QLatin1Char('/') + relative);
        // In the private staging folder each file is new and made with its
        // mode (the kernel applies the umask); only a name the archive holds
        // twice is opened again. In place, the file is opened without
        // blocking or following a link and checked to be a regular file, so
        // that a FIFO or device of that name is refused instead of waited on.
        const mode_t mode = entryMode(info);
        bool setMode = inPlace;
        int fd = inPlace ? ::open(target.constData(),
                                  O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600)
                         : ::open(target.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode);
        if (fd < 0 && !inPlace && errno == EEXIST) {
            fd = ::open(target.constData(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
            setMode = true;
        }
        struct stat kind;
        if (fd < 0 || (inPlace && (::fstat(fd, &kind) != 0 || !S_ISREG(kind.st_mode)))) {
            failure = fd < 0 ? QStringLiteral("cannot write %1: %2").arg(relative, systemError())
                             : QStringLiteral("%1 is not a regular file").arg(relative);
            if (fd >= 0)
                ::close(fd);
            unzCloseCurrentFile(handle);
            break;
        }
        quint64 written = 0;
        int n = 0;
        while (failure.isEmpty() && (n = unzReadCurrentFile(handle, buffer.data(), unsigned(buffer.size()))) > 0) {
            written += quint64(n);
            if (written > info.uncompressedSize) {
                failure = QStringLiteral("entry %1 is larger than its directory says").arg(info.name);
                break;
            }
            if (!platform::writeAll(fd, buffer.data(), std::size_t(n)))
                failure = QStringLiteral("cannot write %1: %2").arg(relative, systemError());
        }
        if (failure.isEmpty() && setMode && ::fchmod(fd, mode & ~umaskBits) != 0)
            failure = QStringLiteral("cannot set the permissions of %1: %2").arg(relative, systemError());
        if (::close(fd) != 0 && failure.isEmpty())
            failure = QStringLiteral("cannot write %1: %2").arg(relative, systemError());
        // The checksum is compared when the entry is closed.
        const int closed = unzCloseCurrentFile(handle);
        if (failure.isEmpty() && (n < 0 || closed != UNZ_OK || written != info.uncompressedSize))
            failure = QStringLiteral("entry %1 of %2 is damaged (error %3)").arg(info.name, archivePath).arg(n < 0 ? n : closed);
        if (!setMode || inPlace)
            files.append(relative); // a name seen twice is listed once
        ExtractionJournal::step("written", qint64(files.size()));
    }
    if (failure.isEmpty() && (step != UNZ_END_OF_LIST_OF_FILE || index != entries.size()))
        failure = QStringLiteral("%1 is damaged (error %2)").arg(archivePath).arg(step);
    zip.close();
    if (!failure.isEmpty()) {
        discardStaging();
        return platform::failure(failure);
    }

    // 4. Every byte and every name written is on disk before any file takes
    // its final name: only these files and folders are flushed, not the
    // whole file system, which would wait for other programs' writes.
    ExtractionJournal::step("flushing", files.size());
    std::vector<QByteArray> writtenFiles;
    writtenFiles.reserve(std::size_t(files.size()));
    for (const QString &file : qAsConst(files))
        writtenFiles.push_back(QFile::encodeName(base + QLatin1Char('/') + file));
    const QStringList madeFolders = folders.made();
    std::vector<QByteArray> writtenFolders{QFile::encodeName(base)};
    for (const QString &folder : madeFolders)
        writtenFolders.push_back(QFile::encodeName(base + QLatin1Char('/') + folder));
    if (const QString flushFailure = FileFlusher(kFlushThreads).flush(writtenFiles, writtenFolders);
        !flushFailure.isEmpty()) {
        discardStaging();
        return platform::failure(flushFailure);
    }
    ExtractionJournal::step("flushed", files.size());
    if (inPlace)
        return platform::Status();

    // 5. Into place. A destination that did not exist is the staging folder
    // itself, renamed.
    if (renameWhole) {
        if (::chmod(QFile::encodeName(staging).constData(), 0777 & ~umaskBits) == 0
            && ::rename(QFile::encodeName(staging).constData(), QFile::encodeName(root).constData()) == 0) {
            const int fd = ::open(QFile::encodeName(parent).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            const bool flushed = fd >= 0 && ::fsync(fd) == 0;
            const QString cause = systemError();
            if (fd >= 0)
                ::close(fd);
            if (!flushed)
                return platform::failure(QStringLiteral("cannot flush %1: %2").arg(parent, cause));
            return platform::Status();
        }
        const QString cause = systemError();
        discardStaging();
        return platform::failure(QStringLiteral("cannot move the unpacked files to %1: %2").arg(root, cause));
    }

    // Over an existing folder: what is in the way is found before anything
    // moves. A link where the archive has a folder is refused, so no file
    // lands outside the destination; a file or link where the archive has a
    // file is replaced itself, never written through.
    ExtractionJournal journal(home, root, staging);
    const QStringList made = folders.made();
    QSet<QString> missingFolders;
    for (const QString &relative : made) {
        if (missingFolders.contains(parentOf(relative))) {
            missingFolders.insert(relative);
            journal.addFolder(relative);
            continue;
        }
        const QString target = root + QLatin1Char('/') + relative;
        struct stat info;
        if (::lstat(QFile::encodeName(target).constData(), &info) != 0) {
            if (errno != ENOENT) {
                const QString cause = systemError();
                discardStaging();
                return platform::failure(QStringLiteral("cannot create the folder %1: %2").arg(target, cause));
            }
            missingFolders.insert(relative);
            journal.addFolder(relative);
        } else if (!S_ISDIR(info.st_mode)) {
            discardStaging();
            return platform::failure(QStringLiteral("cannot create the folder %1: %2")
                                         .arg(target, S_ISLNK(info.st_mode)
                                                          ? QStringLiteral("it is a link, and extraction does not follow links")
                                                          : QStringLiteral("a file is in the way")));
        }
    }
    for (const QString &relative : qAsConst(files)) {
        bool replaces = false;
        if (!missingFolders.contains(parentOf(relative))) {
            const QString target = root + QLatin1Char('/') + relative;
            struct stat info;
            if (::lstat(QFile::encodeName(target).constData(), &info) == 0) {
                if (S_ISDIR(info.st_mode)) {
                    discardStaging();
                    return platform::failure(QStringLiteral("cannot replace %1: it is a folder").arg(target));
                }
                replaces = true;
            }
        }
        journal.addFile(relative, replaces);
    }
    if (platform::Status committed = journal.commit(); !committed) {
        discardStaging();
        return committed;
    }
    // On a failure the destination is put back as it was (or, when that
    // fails too, left to the journal for the next extraction into this
    // folder or the next start).
    if (platform::Status applied = journal.apply(); !applied)
        return applied;
    return journal.finish();
}

} // namespace files
