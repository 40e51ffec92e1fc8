/*
 * Moves the files of a staging folder into an existing folder in such a way that a killed run can
 * be finished or undone later. The steps are collected with addFolder() and addFile(), written to
 * disk as a text journal by commit(), carried out by apply() and closed by finish(). After a kill,
 * recover() reads the journal back and works out from the files present how far the run came, as
 * no progress is recorded. Destinations being unpacked can also be listed in a pending folder,
 * which recoverPending() goes through. Callers keep others out with lockDestination().
 */
#include "services/files/ExtractionJournal.h"

#include "services/files/FileFlusher.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace files {

namespace {

// First line of a journal, compared as a whole by replay(). With another text here, journals
// already on disk count as incomplete and are deleted without being replayed.
constexpr char kMagic[] = "kestrin-unzip-journal 1";
constexpr std::size_t kCopyBufferBytes = 256 * 1024;
// Folders flushed at the same time: each flush of a folder commits the file
// system's journal, and flushes that wait together share one commit.
constexpr int kFlushThreads = 32;

// Null means no hook. It is atomic because it may be set while another thread is in step().
std::atomic<ExtractionJournal::StepHook> g_stepHook{nullptr};

// The value has no lock of its own, so it has to be set before other threads read it.
QString &pendingFolderValue()
{
    static QString folder;
    return folder;
}

// The default reads errno at the moment of the call. Where a close or unlink comes in between,
// callers save errno first and pass it in or put it back.
QString systemError(int error = errno)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QString display(const QByteArray &native)
{
    return QFile::decodeName(native);
}

QByteArray join(const QByteArray &base, const QByteArray &relative)
{
    QByteArray path;
    path.reserve(base.size() + 1 + relative.size());
    path.append(base).append('/').append(relative);
    return path;
}

// "a/b.txt" gives "a" and "b.txt" gives an empty path, which is what ends the walk up the parents
// in forward().
QByteArray parentOf(const QByteArray &path)
{
    const int slash = path.lastIndexOf('/');
    return slash < 0 ? QByteArray() : path.left(slash);
}

// Uses lstat, so a link whose target is gone still counts as existing. Recovery asks whether the
// name is taken, not whether it leads anywhere.
bool exists(const QByteArray &path)
{
    struct stat info;
    return ::lstat(path.constData(), &info) == 0;
}

// A real folder: not a link to one.
bool isFolder(const QByteArray &path)
{
    struct stat info;
    return ::lstat(path.constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Where a copy across mounts is put together before it takes the name.
QByteArray copyTempOf(const QByteArray &target)
{
    // "/d/a/x.txt" gives "/d/a/.x.txt.unzip-copy". It lies in the target's folder so that the last
    // rename stays within one mount, and the name is fixed so that a later run can find and remove
    // a half-written copy.
    const int slash = target.lastIndexOf('/');
    return target.left(slash + 1) + '.' + target.mid(slash + 1) + ".unzip-copy";
}

// A write may take only part of the data, so it goes on from where the last one stopped. On false,
// errno tells the cause unless write returned 0.
bool writeAllBytes(int fd, const char *data, std::size_t length)
{
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= std::size_t(n);
    }
    return true;
}

// Copies from to to's temporary name, flushes it, renames it to to and
// removes from: a move between two mounts of the same file system (a bind
// mount), where rename(2) says "Invalid cross-device link".
platform::Status copyAcross(const QByteArray &from, const QByteArray &to)
{
    // The source is removed last, after the flushed copy has taken the target's name. A kill at
    // any point therefore leaves the source, the complete target or both, and the move can simply
    // be repeated.
    const QByteArray temp = copyTempOf(to);
    ::unlink(temp.constData());
    struct stat info;
    if (::lstat(from.constData(), &info) != 0)
        return platform::failure(QStringLiteral("cannot read %1: %2").arg(display(from), systemError()));
    const auto failed = [&](const QString &what) {
        // Taken before the unlink below, which may change errno.
        const QString cause = systemError();
        ::unlink(temp.constData());
        return platform::failure(QStringLiteral("cannot copy %1 to %2: %3: %4").arg(display(from), display(to), what, cause));
    };
    if (S_ISLNK(info.st_mode)) {
        // One byte more than the link's length shows whether it grew meanwhile: for a length of 5
        // the buffer holds 6, so a result of 5 is complete and a result of 6 may be cut off and is
        // refused.
        QByteArray target(int(info.st_size) + 1, '\0');
        const ssize_t n = ::readlink(from.constData(), target.data(), std::size_t(target.size()));
        if (n < 0 || n >= target.size())
            return failed(QStringLiteral("reading the link"));
        target.truncate(int(n));
        if (::symlink(target.constData(), temp.constData()) != 0)
            return failed(QStringLiteral("making the link"));
    } else if (S_ISREG(info.st_mode)) {
        const int in = ::open(from.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (in < 0)
            return failed(QStringLiteral("opening"));
        // Private to the owner while it is being filled; the real permission bits are set once the
        // content is complete.
        const int out = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (out < 0) {
            ::close(in);
            return failed(QStringLiteral("creating"));
        }
        std::vector<char> buffer(kCopyBufferBytes);
        ssize_t n = 0;
        bool ok = true;
        while (ok && (n = ::read(in, buffer.data(), buffer.size())) != 0) {
            if (n < 0 && errno == EINTR)
                continue;
            ok = n > 0 && writeAllBytes(out, buffer.data(), std::size_t(n));
        }
        // The content must be on disk before the rename, or a power cut could leave the target's
        // name on an incomplete file after the source is gone.
        ok = ok && ::fchmod(out, info.st_mode & 07777) == 0 && ::fsync(out) == 0;
        const int error = errno;
        // The close comes first in the expression so that it also happens after a failure. Its own
        // failure counts too, as a write error may only show up here.
        ok = (::close(out) == 0) && ok;
        ::close(in);
        if (!ok) {
            errno = error;
            return failed(QStringLiteral("writing"));
        }
    } else {
        // No call has failed here, so errno is set by hand to give the message a cause: the rename
        // that led here failed with EXDEV, and only links and regular files can be copied instead.
        errno = EXDEV;
        return failed(QStringLiteral("not a file"));
    }
    if (::rename(temp.constData(), to.constData()) != 0)
        return failed(QStringLiteral("renaming"));
    if (::unlink(from.constData()) != 0 && errno != ENOENT)
        return platform::failure(QStringLiteral("cannot remove %1 after copying it: %2").arg(display(from), systemError()));
    return platform::Status();
}

// rename(2) replaces an existing file at the target in one step, so the name never goes missing in
// between. Only a move across mounts needs the copy.
platform::Status moveEntry(const QByteArray &from, const QByteArray &to)
{
    if (::rename(from.constData(), to.constData()) == 0)
        return platform::Status();
    if (errno == EXDEV)
        return copyAcross(from, to);
    return platform::failure(QStringLiteral("cannot move %1 to %2: %3").arg(display(from), display(to), systemError()));
}

platform::Status flushFolder(const QByteArray &path)
{
    // Makes the names created, renamed or removed in a folder durable; flushing a file does not
    // cover its name. A folder that no longer exists has nothing to flush and counts as success.
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? platform::Status()
                               : platform::failure(QStringLiteral("cannot open %1: %2").arg(display(path), systemError()));
    // EINVAL is how a file system says that it cannot sync a folder, which is no reason to fail
    // the extraction.
    const bool ok = ::fsync(fd) == 0 || errno == EINVAL;
    const int error = errno;
    ::close(fd);
    if (!ok)
        return platform::failure(QStringLiteral("cannot flush %1: %2").arg(display(path), systemError(error)));
    return platform::Status();
}

// Removes a tree without following links in it; a missing one is fine.
void removeTree(const QString &path)
{
    const QFileInfo info(path);
    // The link test is needed because isDir() follows links: without it, a link to a folder would
    // have the contents of its target deleted.
    if (info.isSymLink() || !info.isDir())
        QFile::remove(path);
    else
        QDir(path).removeRecursively();
}

// Matches what mkdtemp puts in place of "XXXXXX". The "journal" of a journal's name has seven
// letters, so it is not mistaken for one.
bool isRandomSuffix(const QString &text)
{
    if (text.size() != 6)
        return false;
    for (const QChar c : text) {
        if (!(c.isDigit() || (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))))
            return false;
    }
    return true;
}

// The hash turns a path of any length, slashes included, into one file name of 40 characters. The
// same root gives the same name, so marking it twice leaves one entry and clearPending() finds it
// without a search.
QString pendingEntryPath(const QString &folder, const QString &root)
{
    return folder + QLatin1Char('/')
           + QString::fromLatin1(QCryptographicHash::hash(QFile::encodeName(root), QCryptographicHash::Sha1).toHex());
}

} // namespace

ExtractionJournal::Home ExtractionJournal::besideHome(const QString &root)
{
    const QFileInfo info(root);
    // For "/data/app" this is "/data" and ".app.unzip-", so the journal is
    // "/data/.app.unzip-journal". The destination's name in the prefix keeps neighbours in the
    // same parent apart.
    return {info.absolutePath(), QStringLiteral(".") + info.fileName() + QStringLiteral(".unzip-")};
}

ExtractionJournal::Home ExtractionJournal::insideHome(const QString &root)
{
    return {root, QStringLiteral(".unzip-")};
}

// Nothing is written yet. The journal will carry both paths as given, so they must be absolute for
// a process with another working directory to find the same folders.
ExtractionJournal::ExtractionJournal(const Home &home, const QString &root, const QString &staging)
    : m_journalPath(home.folder + QLatin1Char('/') + home.prefix + QStringLiteral("journal"))
    , m_root(QFile::encodeName(root))
    , m_staging(QFile::encodeName(staging))
{
}

// Parents must be added before their children: forward() makes one level per entry in this order,
// and undo() removes them in reverse.
void ExtractionJournal::addFolder(const QString &relative)
{
    m_folders.append(QFile::encodeName(relative));
}

// replaces must be true when the destination already has the file. With false, forward()
// overwrites it without keeping a copy and undo() deletes whatever has that name.
void ExtractionJournal::addFile(const QString &relative, bool replaces)
{
    m_files.append({QFile::encodeName(relative), replaces});
}

platform::Status ExtractionJournal::commit()
{
    const QFileInfo journalInfo(m_journalPath);
    const QString home = journalInfo.absolutePath();
    bool anyReplaced = false;
    for (const FileStep &file : qAsConst(m_files))
        anyReplaced = anyReplaced || file.replaces;
    if (anyReplaced) {
        QByteArray pattern = QFile::encodeName(m_journalPath);
        // "/data/.app.unzip-journal" becomes "/data/.app.unzip-aside-XXXXXX", and mkdtemp fills in
        // the last six characters in place. recover() looks for exactly this form.
        pattern.chop(int(qstrlen("journal")));
        pattern += "aside-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            return platform::failure(QStringLiteral("cannot make a folder for the replaced files in %1: %2").arg(home, systemError()));
        m_aside = pattern;
    }

    QByteArray text;
    text.reserve(64 + m_files.size() * 48);
    text += kMagic;
    // Percent encoding leaves no space or line break in a name, so each entry is one line with one
    // space: "a b.txt" becomes "a%20b.txt". The slash stays readable.
    text += "\nroot " + m_root.toPercentEncoding("/") + "\nstaging " + m_staging.toPercentEncoding("/") + "\naside "
            + m_aside.toPercentEncoding("/") + '\n';
    for (const QByteArray &folder : qAsConst(m_folders))
        text += "dir " + folder.toPercentEncoding("/") + '\n';
    for (const FileStep &file : qAsConst(m_files))
        text += (file.replaces ? "replace " : "new ") + file.relative.toPercentEncoding("/") + '\n';
    // Tells a complete journal from a cut one; replay() carries out nothing without this line.
    text += "end\n";

    const QByteArray journal = QFile::encodeName(m_journalPath);
    // Written under another name and then renamed, so that the journal's own name appears only
    // with the full text behind it.
    const QByteArray temp = journal + "-new";
    const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return platform::failure(QStringLiteral("cannot write the journal %1: %2").arg(display(temp), systemError()));
    // Flushed before the rename, so that the name cannot reach the disk ahead of the content.
    bool ok = writeAllBytes(fd, text.constData(), std::size_t(text.size())) && ::fsync(fd) == 0;
    const int error = errno;
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(temp.constData(), journal.constData()) != 0) {
        const QString cause = systemError(ok ? errno : error);
        ::unlink(temp.constData());
        return platform::failure(QStringLiteral("cannot write the journal %1: %2").arg(m_journalPath, cause));
    }
    // Makes the journal's name durable as well. Only after this may apply() change the
    // destination, since a power cut could otherwise leave moved files and no journal to explain
    // them.
    if (platform::Status flushed = flushFolder(QFile::encodeName(home)); !flushed)
        return flushed;
    step("committed", m_files.size());
    return platform::Status();
}

// Needs a successful commit(). On success the journal, the staging folder and the files kept aside
// remain until finish(); on failure the old state is put back and the cause of the failed move is
// returned.
platform::Status ExtractionJournal::apply()
{
    platform::Status moved = forward(false);
    if (moved)
        return moved;
    qWarning().noquote() << QStringLiteral("unzip: putting %1 back as it was: %2").arg(display(m_root), moved.errorText());
    // The decision must be on disk before the first file is put back. Otherwise a kill during
    // undo() would make the next run go forward, where a staged file that was moved and then
    // deleted again passes for "already in place".
    if (platform::Status marked = markUndo(); !marked)
        return platform::failure(moved.errorText() + QStringLiteral("; ") + marked.errorText());
    // On failure the journal stays with its undo mark, as do the files kept aside, so that
    // recover() can try again.
    if (platform::Status undone = undo(); !undone) {
        return platform::failure(moved.errorText() + QStringLiteral("; and putting the old files back failed, to be retried at the next extraction: ")
                                 + undone.errorText());
    }
    if (platform::Status cleaned = cleanUp(); !cleaned)
        return platform::failure(moved.errorText() + QStringLiteral("; ") + cleaned.errorText());
    return moved;
}

// With resuming, steps already done are recognised by the files themselves and skipped; a first
// run takes every step as still to do.
platform::Status ExtractionJournal::forward(bool resuming)
{
    for (const QByteArray &folder : qAsConst(m_folders)) {
        const QByteArray target = join(m_root, folder);
        if (::mkdir(target.constData(), 0777) == 0)
            continue;
        // An existing real folder is as good as a new one, which also lets a resumed run repeat
        // this loop. A link is refused because files below it would land elsewhere.
        if (errno == EEXIST && isFolder(target))
            continue;
        const QString cause = errno != EEXIST ? systemError()
                              : QFileInfo(display(target)).isSymLink()
                                  ? QStringLiteral("it is a link, and extraction does not follow links")
                                  : QStringLiteral("a file is in the way");
        return platform::failure(QStringLiteral("cannot create the folder %1: %2").arg(display(target), cause));
    }
    QSet<QByteArray> asideFolders;
    const auto makeAsideParents = [&](const QByteArray &relative) -> platform::Status {
        QByteArray parent = parentOf(relative);
        if (parent.isEmpty() || asideFolders.contains(parent))
            return platform::Status();
        // Parents first; most files share their folder with the one before.
        QVector<QByteArray> missing;
        // For "a/b/c.txt" this collects "a" and then "a/b", stopping at the first parent already
        // known to exist.
        for (; !parent.isEmpty() && !asideFolders.contains(parent); parent = parentOf(parent))
            missing.prepend(parent);
        for (const QByteArray &folder : qAsConst(missing)) {
            const QByteArray path = join(m_aside, folder);
            // After a kill the folder may be there from the first run, while asideFolders starts
            // empty, so an existing one is accepted.
            if (::mkdir(path.constData(), 0700) != 0 && !(errno == EEXIST && isFolder(path)))
                return platform::failure(QStringLiteral("cannot create the folder %1: %2").arg(display(path), systemError()));
            asideFolders.insert(folder);
        }
        return platform::Status();
    };
    qint64 count = 0;
    for (const FileStep &file : qAsConst(m_files)) {
        const QByteArray target = join(m_root, file.relative);
        const QByteArray staged = join(m_staging, file.relative);
        const QByteArray aside = file.replaces ? join(m_aside, file.relative) : QByteArray();
        // A staged file goes away only as the last act of its move, so its absence means the step
        // is complete. A half-written copy from the killed run is of no use and goes first.
        if (resuming) {
            ::unlink(copyTempOf(target).constData());
            if (!exists(staged))
                continue; // already in place
        }
        // When resuming, an existing aside copy is the old file already kept. Moving the target
        // there again could overwrite it with the new version, because a move by copying can be
        // killed when the target is in place and the staged file not yet removed.
        if (file.replaces && (!resuming || (!exists(aside) && exists(target)))) {
            if (platform::Status made = makeAsideParents(file.relative); !made)
                return made;
            // A file that went away meanwhile has nothing to keep.
            if (platform::Status kept = moveEntry(target, aside); !kept && exists(target))
                return kept;
        }
        if (platform::Status moved = moveEntry(staged, target); !moved)
            return moved;
        step("moved", ++count);
    }
    return platform::Status();
}

// Appends to the journal rather than rewriting it, so the steps stay readable throughout. A mark
// cut short by a kill is ignored by replay(), which does no harm as undo() starts only after the
// flush.
platform::Status ExtractionJournal::markUndo()
{
    m_undo = true;
    const QByteArray journal = QFile::encodeName(m_journalPath);
    const int fd = ::open(journal.constData(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return platform::failure(QStringLiteral("cannot mark the journal %1: %2").arg(m_journalPath, systemError()));
    bool ok = writeAllBytes(fd, "undo\n", 5) && ::fsync(fd) == 0;
    const int error = errno;
    ok = (::close(fd) == 0) && ok;
    if (!ok)
        return platform::failure(QStringLiteral("cannot mark the journal %1: %2").arg(m_journalPath, systemError(error)));
    return platform::Status();
}

// Can be repeated after a kill: a file with no aside copy was either never touched or is already
// back, and a new file that is missing needs no removal. Staged files are not moved back;
// cleanUp() deletes them.
platform::Status ExtractionJournal::undo()
{
    qint64 count = 0;
    for (auto it = m_files.crbegin(); it != m_files.crend(); ++it) {
        const QByteArray target = join(m_root, it->relative);
        ::unlink(copyTempOf(target).constData());
        if (it->replaces) {
            const QByteArray aside = join(m_aside, it->relative);
            if (exists(aside)) {
                if (platform::Status restored = moveEntry(aside, target); !restored)
                    return restored;
            }
        } else if (!isFolder(target) && ::unlink(target.constData()) != 0 && errno != ENOENT) {
            // (A folder at that name is not one this extraction put there.)
            return platform::failure(QStringLiteral("cannot remove %1: %2").arg(display(target), systemError()));
        }
        step("undone", ++count);
    }
    // In reverse, so that children go before their parents. Failures are ignored, as a folder that
    // holds something else has to stay.
    for (auto it = m_folders.crbegin(); it != m_folders.crend(); ++it)
        ::rmdir(join(m_root, *it).constData()); // only when empty, as it was made
    return platform::Status();
}

// To be called after apply() has succeeded. If the process is killed before that, replay() finds
// no staged files left to move and does the same cleaning up.
platform::Status ExtractionJournal::finish()
{
    return cleanUp();
}

platform::Status ExtractionJournal::cleanUp()
{
    // The renames are on disk before the journal that could redo them goes.
    QSet<QByteArray> touched{m_root};
    // A new folder is an entry in its parent, so the parent is what needs the flush: "a/b" adds
    // "a" below the root. The set makes many files in one folder cost a single flush.
    for (const QByteArray &folder : qAsConst(m_folders))
        touched.insert(join(m_root, parentOf(folder)));
    for (const FileStep &file : qAsConst(m_files))
        touched.insert(parentOf(join(m_root, file.relative)));
    const std::vector<QByteArray> folders(touched.cbegin(), touched.cend());
    if (const QString failure = FileFlusher(kFlushThreads).flush({}, folders); !failure.isEmpty())
        return platform::failure(failure);
    // From here on the extraction can no longer be replayed. The folders are deleted only
    // afterwards, so a kill in between leaves nothing but leftovers that recover() knows by name.
    if (::unlink(QFile::encodeName(m_journalPath).constData()) != 0 && errno != ENOENT)
        return platform::failure(QStringLiteral("cannot remove the journal %1: %2").arg(m_journalPath, systemError()));
    step("finished", m_files.size());
    // Empty when no file was replaced, as commit() then makes no such folder.
    if (!m_aside.isEmpty())
        removeTree(display(m_aside));
    removeTree(display(m_staging));
    return platform::Status();
}

platform::Status ExtractionJournal::replay(const QString &journalPath)
{
    QFile file(journalPath);
    if (!file.open(QIODevice::ReadOnly))
        return platform::failure(QStringLiteral("cannot read the journal %1: %2").arg(journalPath, file.errorString()));
    const QList<QByteArray> lines = file.readAll().split('\n');
    file.close();
    // The constructor would build the path from a prefix, so it gets placeholders here; the real
    // path is set next and the rest comes from the journal's lines.
    ExtractionJournal journal({QFileInfo(journalPath).absolutePath(), QString()}, QString(), QString());
    journal.m_journalPath = journalPath;
    bool ended = false;
    bool valid = !lines.isEmpty() && lines.first() == kMagic;
    for (int i = 1; valid && i < lines.size(); ++i) {
        const QByteArray &line = lines.at(i);
        // After "end" only the undo mark has a meaning. Other text is skipped, including the empty
        // piece that split() yields behind the last line break.
        if (ended) {
            if (line == "undo")
                journal.m_undo = true;
            continue;
        }
        const int space = line.indexOf(' ');
        const QByteArray key = space < 0 ? line : line.left(space);
        // "replace a%20b.txt" gives the key "replace" and the value "a b.txt". An unknown key
        // makes the whole journal invalid, as a step that is not understood cannot be left out.
        const QByteArray value = space < 0 ? QByteArray() : QByteArray::fromPercentEncoding(line.mid(space + 1));
        if (key == "end")
            ended = true;
        else if (key == "root")
            journal.m_root = value;
        else if (key == "staging")
            journal.m_staging = value;
        else if (key == "aside")
            journal.m_aside = value;
        else if (key == "dir")
            journal.m_folders.append(value);
        else if (key == "new" || key == "replace")
            journal.m_files.append({value, key == "replace"});
        else
            valid = false;
    }
    if (!valid || !ended || journal.m_root.isEmpty() || journal.m_staging.isEmpty()) {
        // Never complete, so nothing was moved by it.
        qWarning().noquote() << QStringLiteral("unzip: removing the incomplete journal %1").arg(journalPath);
        QFile::remove(journalPath);
        return platform::Status();
    }
    // A journal marked for undo is never taken forward again, since some of its files may already
    // have been put back.
    if (!journal.m_undo) {
        platform::Status done = journal.forward(true);
        if (done) {
            qInfo().noquote() << QStringLiteral("unzip: finished the interrupted extraction into %1").arg(display(journal.m_root));
            return journal.cleanUp();
        }
        qWarning().noquote() << QStringLiteral("unzip: cannot finish the interrupted extraction into %1 (%2); putting the old files back")
                                    .arg(display(journal.m_root), done.errorText());
        // As in apply(), the mark has to be on disk before undo() starts. If it cannot be written,
        // everything is left for the next attempt.
        if (platform::Status marked = journal.markUndo(); !marked)
            return marked;
    }
    if (platform::Status undone = journal.undo(); !undone)
        return platform::failure(QStringLiteral("cannot undo the interrupted extraction into %1: %2")
                                     .arg(display(journal.m_root), undone.errorText()));
    qInfo().noquote() << QStringLiteral("unzip: undid the interrupted extraction into %1").arg(display(journal.m_root));
    // Success here means that the destination is consistent again, not that the new files are in
    // it.
    return journal.cleanUp();
}

platform::Status ExtractionJournal::recover(const QString &root)
{
    // Which of the two places the killed run used is not known, so both are searched.
    const Home homes[] = {besideHome(root), insideHome(root)};
    for (const Home &home : homes) {
        const QString journal = home.folder + QLatin1Char('/') + home.prefix + QStringLiteral("journal");
        if (exists(QFile::encodeName(journal))) {
            // Journals come before the sweep below, which would delete the staging and aside
            // folders they still need. For the same reason a failed replay returns before it.
            if (platform::Status replayed = replay(journal); !replayed)
                return replayed;
        }
    }
    for (const Home &home : homes) {
        const QDir folder(home.folder);
        // The names begin with a dot, so they are listed only with QDir::Hidden.
        const QStringList names = folder.entryList({home.prefix + QLatin1Char('*')},
                                                   QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QString &name : names) {
            const QString suffix = name.mid(home.prefix.size());
            // ".app.unzip-aside-Ab12Cd" leaves "aside-Ab12Cd", and past its first 6 characters
            // "Ab12Cd". Names of another form are kept, even with the same prefix.
            if (isRandomSuffix(suffix) || (suffix.startsWith(QLatin1String("aside-")) && isRandomSuffix(suffix.mid(6)))
                || suffix == QLatin1String("journal-new")) {
                qInfo().noquote() << QStringLiteral("unzip: removing %1, left by an interrupted extraction").arg(folder.filePath(name));
                removeTree(folder.filePath(name));
            }
        }
    }
    return platform::Status();
}

// Returns an open descriptor that holds the lock until it is closed, -1 when another extraction
// holds it, or -2 when no lock can be had. error is set only for -1.
int ExtractionJournal::lockDestination(const QString &root, QString *error)
{
    QString folder = QFileInfo(root).absolutePath();
    // The destination may not exist yet, so the nearest existing folder above it is locked:
    // "/data" for "/data/x/y" without "/data/x". Extractions into neighbouring folders thus
    // exclude each other too. The second test ends the walk at the top, where a folder is its own
    // parent.
    while (!QFileInfo(folder).isDir() && QFileInfo(folder).absolutePath() != folder)
        folder = QFileInfo(folder).absolutePath();
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -2;
    // LOCK_NB returns at once instead of waiting for the other extraction to end.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
        return fd;
    const int cause = errno;
    ::close(fd);
    if (cause == EWOULDBLOCK) {
        if (error)
            *error = QStringLiteral("another extraction into %1 is running").arg(folder);
        return -1;
    }
    return -2;
}

void ExtractionJournal::setPendingFolder(const QString &folder)
{
    pendingFolderValue() = folder;
}

QString ExtractionJournal::pendingFolder()
{
    return pendingFolderValue();
}

void ExtractionJournal::markPending(const QString &root)
{
    // An empty folder switches the record off. A record that cannot be written only gives a
    // warning, so the extraction itself goes on.
    const QString folder = pendingFolderValue();
    if (folder.isEmpty())
        return;
    QFile entry(pendingEntryPath(folder, root));
    // Without a flush: it guards against a killed process, and after a power
    // cut the next extraction into the same folder still cleans up.
    if (!QDir().mkpath(folder) || !entry.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || entry.write(QFile::encodeName(root)) < 0 || !entry.flush())
        qWarning().noquote() << QStringLiteral("unzip: cannot record the extraction into %1 in %2: %3")
                                    .arg(root, folder, entry.errorString());
}

void ExtractionJournal::clearPending(const QString &root)
{
    const QString folder = pendingFolderValue();
    if (!folder.isEmpty())
        QFile::remove(pendingEntryPath(folder, root));
}

// Returns how many destinations were recovered. An entry is removed only after success, so one
// that is busy or fails is tried again at the next call.
int ExtractionJournal::recoverPending()
{
    const QString folder = pendingFolderValue();
    if (folder.isEmpty())
        return 0;
    int recovered = 0;
    const QDir pending(folder);
    const QStringList names = pending.entryList(QDir::Files | QDir::Hidden);
    for (const QString &name : names) {
        QFile entry(pending.filePath(name));
        if (!entry.open(QIODevice::ReadOnly))
            continue;
        const QString root = QFile::decodeName(entry.read(1 << 16));
        entry.close();
        // A process killed between creating the entry and writing it leaves it empty, and then
        // there is no path to recover.
        if (root.isEmpty()) {
            entry.remove();
            continue;
        }
        QString busy;
        const int lock = lockDestination(root, &busy);
        // Only a lock held by someone else stops the recovery. With -2 it goes on without one, and
        // there is no descriptor to close afterwards.
        if (lock == -1) {
            qWarning().noquote() << QStringLiteral("unzip: not recovering %1 now: %2").arg(root, busy);
            continue;
        }
        const platform::Status status = recover(root);
        if (lock >= 0)
            ::close(lock);
        if (status) {
            entry.remove();
            ++recovered;
        } else {
            qWarning().noquote() << QStringLiteral("unzip: cannot recover the interrupted extraction into %1: %2")
                                        .arg(root, status.errorText());
        }
    }
    return recovered;
}

void ExtractionJournal::setStepHook(StepHook hook)
{
    g_stepHook.store(hook);
}

// Runs the hook on the calling thread, between two steps, so a hook that ends the process leaves
// the disk as a kill at that point would.
void ExtractionJournal::step(const char *name, qint64 count)
{
    if (const StepHook hook = g_stepHook.load(std::memory_order_relaxed))
        hook(name, count);
}

} // namespace files
