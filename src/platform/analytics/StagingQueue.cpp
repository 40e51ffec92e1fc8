#include "platform/analytics/StagingQueue.h"

#include "platform/analytics/Checks.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::analytics {

namespace {

bool isRecordLine(const std::string &line)
{
    return !line.empty() && line.front() == '{' && line.back() == '}';
}

// A line that looks like a record but is not one would make every batch it
// joins invalid JSON, and the server would refuse them all for good.
bool isJsonObject(const std::string &line, std::string &why)
{
    QJsonParseError error{};
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray::fromRawData(line.data(), static_cast<int>(line.size())), &error);
    if (error.error != QJsonParseError::NoError) {
        why = error.errorString().toStdString() + " at byte " + std::to_string(error.offset);
        return false;
    }
    if (!document.isObject()) {
        why = "not an object";
        return false;
    }
    return true;
}

std::int64_t lineBytes(const std::string &text)
{
    return static_cast<std::int64_t>(text.size()) + 1;
}

std::string errorText(int error)
{
    return std::strerror(error);
}

// 0, or the errno of the first write that failed; a short write counts as a
// failure with the reason the next attempt gives (usually ENOSPC).
int writeAt(int fd, const char *data, std::size_t size, std::int64_t offset)
{
    while (size > 0) {
        const ssize_t written = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (written == 0)
            return ENOSPC;
        data += written;
        size -= static_cast<std::size_t>(written);
        offset += written;
    }
    return 0;
}

bool readWhole(int fd, QByteArray &content)
{
    content.clear();
    char buffer[65536];
    std::int64_t offset = 0;
    for (;;) {
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (got == 0)
            return true;
        content.append(buffer, static_cast<int>(got));
        offset += got;
    }
}

std::string folderOf(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The events carry the child's and the device's ids: the folder that holds
// them is made the user's alone when it is the user's own folder. A shared
// one (sticky, like /tmp), another account's, the root or the home folder
// itself are left as they are.
void makeFolderPrivate(const std::string &folder)
{
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return;
    if ((info.st_mode & 077) == 0 || info.st_uid != ::geteuid() || (info.st_mode & S_ISVTX) || folder == "/")
        return;
    if (const char *home = std::getenv("HOME")) {
        struct stat homeInfo {};
        if (::stat(home, &homeInfo) == 0 && homeInfo.st_dev == info.st_dev && homeInfo.st_ino == info.st_ino)
            return;
    }
    if (::chmod(folder.c_str(), info.st_mode & 0700) != 0)
        Checks::print("SensorsAnalytics SDK cannot make the staging folder " + folder
                      + " private: " + errorText(errno) + "\n");
}

} // namespace

struct StagingQueue::File
{
    int fd = -1;
    int lockFd = -1;
    bool locked = false;        // the exclusive lock is held: nobody else writes the file
    std::int64_t end = 0;       // where the next line goes
    std::int64_t deadBytes = 0; // blanked lines still in the file
    std::int64_t liveBytes = 0; // lines of records still unsent

    ~File()
    {
        if (fd >= 0)
            ::close(fd);
        // Closing the lock's descriptor lets the next owner in.
        if (lockFd >= 0)
            ::close(lockFd);
    }
};

StagingQueue::StagingQueue(const std::string &path, std::uint32_t capacity, std::size_t memoryLimit)
    : m_path(path)
    , m_capacity(capacity)
    , m_memoryLimit(std::max<std::size_t>(memoryLimit, 1))
{
    if (m_path.empty())
        return;
    m_state = OpenState::Pending;
    makeFolderPrivate(folderOf(m_path));
    tryOpen();
}

StagingQueue::~StagingQueue()
{
    // A waiting file stays for the next owner of the staging file.
    if (m_asideFd >= 0)
        ::close(m_asideFd);
}

void StagingQueue::openAside()
{
    if (m_asideFd >= 0)
        return;
    std::string name = m_path + ".wait-XXXXXX";
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        ::unlink(name.c_str());
        return;
    }
    m_asideFd = fd;
    m_asidePath = name;
    m_asideEnd = 0;
    for (Entry &entry : m_inFlight)
        appendAside(entry);
    for (Entry &entry : m_queued)
        appendAside(entry);
}

void StagingQueue::appendAside(Entry &entry)
{
    if (m_asideFd < 0 || entry.aside || entry.offset >= 0)
        return;
    const std::string line = entry.text + '\n';
    if (writeAt(m_asideFd, line.data(), line.size(), m_asideEnd) == 0) {
        m_asideEnd += static_cast<std::int64_t>(line.size());
        entry.aside = true;
    } else if (::ftruncate(m_asideFd, static_cast<off_t>(m_asideEnd)) != 0) {
        // Half a line stays; the next one starts on a line of its own.
        m_asideEnd = -1;
        ::close(m_asideFd);
        m_asideFd = -1;
    }
}

// The record lines of waiting files that no living process holds (their
// queue was killed, or closed before it got the staging file); called by the
// staging file's owner. The files are removed once the records are staged.
// Leftovers of a compaction cut off by a crash are removed at once.
std::vector<std::string> StagingQueue::recoverWaitingFiles()
{
    std::vector<std::string> records;
    const std::string folder = folderOf(m_path);
    const std::size_t slash = m_path.rfind('/');
    const std::string base = slash == std::string::npos ? m_path : m_path.substr(slash + 1);
    const std::string prefix = base + ".wait-";
    // What a compaction cut off by a crash left: only the lock's holder
    // compacts, so none of them is still being written.
    const std::string compaction = base + ".compact-";
    DIR *dir = ::opendir(folder.c_str());
    if (!dir)
        return records;
    while (const dirent *item = ::readdir(dir)) {
        const std::string name = item->d_name;
        if (m_file && m_file->locked && name.size() == compaction.size() + 6
            && name.compare(0, compaction.size(), compaction) == 0) {
            ::unlink((folder + "/" + name).c_str());
            continue;
        }
        if (name.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string path = folder + "/" + name;
        if (path == m_asidePath)
            continue;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            continue;
        QByteArray content;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && readWhole(fd, content)) {
            std::string why;
            for (const QByteArray &raw : content.split('\n')) {
                const std::string line = raw.toStdString();
                if (isRecordLine(line) && isJsonObject(line, why))
                    records.push_back(line);
            }
            m_recoveredPaths.push_back(path);
        }
        ::close(fd);
    }
    ::closedir(dir);
    return records;
}

// Once every record is in the staging file, the waiting files are not needed.
void StagingQueue::settleAside()
{
    if (m_state != OpenState::Open || m_unwritten > 0)
        return;
    if (m_asideFd >= 0) {
        ::unlink(m_asidePath.c_str());
        ::close(m_asideFd);
        m_asideFd = -1;
        m_asidePath.clear();
    }
    for (const std::string &path : m_recoveredPaths)
        ::unlink(path.c_str());
    m_recoveredPaths.clear();
}

bool StagingQueue::hasFile() const
{
    return m_state == OpenState::Open;
}

bool StagingQueue::needsRetry() const
{
    return m_state == OpenState::Pending || (m_state == OpenState::Open && m_unwritten > 0);
}

bool StagingQueue::tryOpen()
{
    if (m_state != OpenState::Pending)
        return m_state == OpenState::Open;
    auto file = std::make_unique<File>();
    const std::string lockPath = m_path + ".lock";
    file->lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (file->lockFd < 0) {
        if (!m_openFailing)
            Checks::print("SensorsAnalytics SDK cannot open " + lockPath + ": " + errorText(errno)
                          + "; events wait in memory\n");
        m_openFailing = true;
        return false;
    }
    if (::flock(file->lockFd, LOCK_EX | LOCK_NB) == 0) {
        file->locked = true;
    } else if (errno == EWOULDBLOCK || errno == EINTR) {
        if (!m_waitReported)
            Checks::print("SensorsAnalytics SDK staging file " + m_path
                          + " is in use by another process; events wait in memory until it lets go\n");
        m_waitReported = true;
        openAside();
        return false;
    } else {
        // A file system without locks: go on, but never replace the file.
        Checks::print("SensorsAnalytics SDK cannot lock " + lockPath + ": " + errorText(errno) + "\n");
    }
    file->fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (file->fd < 0) {
        if (!m_openFailing)
            Checks::print("SensorsAnalytics SDK cannot open the staging file " + m_path + ": " + errorText(errno)
                          + "; events wait in memory\n");
        m_openFailing = true;
        return false;
    }
    struct stat info {};
    if (::fstat(file->fd, &info) == 0 && (info.st_mode & 077) != 0 && info.st_uid == ::geteuid())
        ::fchmod(file->fd, info.st_mode & 0600);
    if (m_openFailing || m_waitReported)
        Checks::print("SensorsAnalytics SDK staging file " + m_path + " is open\n");
    m_openFailing = false;
    m_file = std::move(file);
    m_state = OpenState::Open;
    load();
    return m_state == OpenState::Open;
}

void StagingQueue::load()
{
    QByteArray content;
    if (!readWhole(m_file->fd, content)) {
        Checks::print("SensorsAnalytics SDK cannot read the staging file " + m_path + ": " + errorText(errno) + "\n");
        m_file.reset();
        m_state = OpenState::Pending;
        m_openFailing = true;
        return;
    }
    struct Line
    {
        std::string text;
        std::size_t number;
        std::int64_t offset;
    };
    std::vector<Line> lines;
    std::size_t start = 0;
    std::size_t number = 0;
    while (start < static_cast<std::size_t>(content.size())) {
        std::size_t end = static_cast<std::size_t>(content.indexOf('\n', static_cast<int>(start)));
        if (end == static_cast<std::size_t>(-1))
            end = static_cast<std::size_t>(content.size());
        std::string line(content.constData() + start, end - start);
        ++number;
        if (isRecordLine(line))
            lines.push_back(Line{std::move(line), number, static_cast<std::int64_t>(start)});
        start = end + 1;
    }
    // The newest lines that are records, as many as there is room for (the
    // records this queue holds already are newer); each is checked as JSON
    // before it takes a place, and the good lines around a bad one stay.
    const std::size_t room = m_capacity - std::min<std::size_t>(m_capacity, m_queued.size() + m_inFlight.size());
    std::deque<Entry> kept;
    std::string why;
    for (auto line = lines.rbegin(); line != lines.rend() && kept.size() < room; ++line) {
        if (!isJsonObject(line->text, why)) {
            Checks::print("SensorsAnalytics SDK dropped line " + std::to_string(line->number)
                          + " of the staging file, not a JSON object: " + why + "\n");
            continue;
        }
        kept.push_front(Entry{std::move(line->text), line->offset});
    }
    std::int64_t live = 0;
    std::string expected;
    for (const Entry &entry : kept) {
        expected += entry.text + '\n';
        live += lineBytes(entry.text);
    }
    // Then what queues that never got the file left in their waiting files,
    // newer than the file's records and older than this queue's own.
    std::vector<std::string> recovered = recoverWaitingFiles();
    const std::size_t roomLeft = room - kept.size();
    if (recovered.size() > roomLeft)
        recovered.erase(recovered.begin(), recovered.end() - static_cast<std::ptrdiff_t>(roomLeft));
    for (std::string &record : recovered)
        kept.push_back(Entry{std::move(record), -1});
    m_unwritten += recovered.size();
    if (!recovered.empty())
        Checks::print("SensorsAnalytics SDK took over " + std::to_string(recovered.size())
                      + " records another process left waiting for " + m_path + "\n");
    m_queued.insert(m_queued.begin(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
    m_file->end = content.size();
    m_file->liveBytes = live;
    m_file->deadBytes = content.size() - live;
    if (content == QByteArray::fromStdString(expected)) {
        writeUnwritten();
        settleAside();
        return;
    }
    // Anything else in the file (blanked lines, a line cut off by a crash,
    // records beyond the capacity) is cleared out before the first append.
    if (rewrite(Durability::Synced)) {
        settleAside();
        return;
    }
    // The file stays as it was: end it with a line feed so that the next
    // line starts on its own, and blank the records that were left out.
    if (!content.isEmpty() && !content.endsWith('\n')) {
        if (writeAt(m_file->fd, "\n", 1, m_file->end) == 0)
            ++m_file->end;
    }
    for (const Line &line : lines) {
        const bool isKept = std::any_of(kept.begin(), kept.end(), [&](const Entry &entry) {
            return entry.offset == line.offset;
        });
        if (!isKept && line.offset >= 0) {
            const std::string blank(line.text.size(), ' ');
            writeAt(m_file->fd, blank.data(), blank.size(), line.offset);
        }
    }
    writeUnwritten();
    settleAside();
}

bool StagingQueue::push(std::string record)
{
    if (m_capacity == 0)
        return false;
    if (m_queued.size() >= m_capacity) {
        std::vector<Entry> oldest{std::move(m_queued.front())};
        m_queued.pop_front();
        removeFromFile(oldest);
    }
    m_queued.push_back(Entry{std::move(record), -1});
    ++m_unwritten;
    if (m_state == OpenState::Pending)
        appendAside(m_queued.back());
    if (m_state == OpenState::Open) {
        if (m_unwritten == 1) {
            if (append(m_queued.back()))
                --m_unwritten;
        } else {
            writeUnwritten();
        }
    }
    limitMemory();
    return true;
}

std::vector<std::string> StagingQueue::takePart(std::size_t max)
{
    std::vector<std::string> part;
    while (!m_queued.empty() && part.size() < max) {
        part.push_back(m_queued.front().text);
        m_inFlight.push_back(std::move(m_queued.front()));
        m_queued.pop_front();
    }
    return part;
}

std::vector<std::string> StagingQueue::peek(std::size_t max) const
{
    std::vector<std::string> records;
    records.reserve(std::min(max, m_queued.size()));
    for (auto it = m_queued.begin(); it != m_queued.end() && records.size() < max; ++it)
        records.push_back(it->text);
    return records;
}

void StagingQueue::confirmPart()
{
    std::vector<Entry> delivered = std::move(m_inFlight);
    m_inFlight.clear();
    removeFromFile(delivered);
}

void StagingQueue::returnPart()
{
    const std::size_t room = m_capacity - std::min<std::size_t>(m_capacity, m_queued.size());
    const std::size_t dropped = m_inFlight.size() > room ? m_inFlight.size() - room : 0;
    if (dropped > 0) {
        std::vector<Entry> older(std::make_move_iterator(m_inFlight.begin()),
                                 std::make_move_iterator(m_inFlight.begin() + static_cast<std::ptrdiff_t>(dropped)));
        m_inFlight.erase(m_inFlight.begin(), m_inFlight.begin() + static_cast<std::ptrdiff_t>(dropped));
        removeFromFile(older);
    }
    m_queued.insert(m_queued.begin(), std::make_move_iterator(m_inFlight.begin()),
                    std::make_move_iterator(m_inFlight.end()));
    m_inFlight.clear();
}

std::vector<std::string> StagingQueue::records() const
{
    std::vector<std::string> texts;
    texts.reserve(m_queued.size());
    for (const Entry &entry : m_queued)
        texts.push_back(entry.text);
    return texts;
}

void StagingQueue::close()
{
    if (m_state != OpenState::Open) {
        if (m_unwritten > 0 && m_state == OpenState::Pending) {
            if (m_asideFd >= 0)
                Checks::print("SensorsAnalytics SDK leaves its records in " + m_asidePath
                              + " for the next owner of " + m_path + "\n");
            else
                Checks::print("SensorsAnalytics SDK could not stage " + std::to_string(m_unwritten)
                              + " records: the staging file " + m_path + " never became available\n");
        }
        if (m_asideFd >= 0) {
            ::close(m_asideFd);
            m_asideFd = -1;
        }
        m_state = OpenState::Closed;
        return;
    }
    const bool allWritten = writeUnwritten();
    if (m_file->deadBytes > 0)
        rewrite(Durability::Synced);
    else
        ::fsync(m_file->fd);
    if (!allWritten && m_unwritten > 0)
        Checks::print("SensorsAnalytics SDK could not stage " + std::to_string(m_unwritten)
                      + " records in " + m_path + "; they are lost\n");
    m_file.reset();
    m_state = OpenState::Closed;
}

void StagingQueue::reportWriteFailure(int error)
{
    if (m_writeFailing)
        return;
    m_writeFailing = true;
    Checks::print("SensorsAnalytics SDK cannot write the staging file " + m_path + ": " + errorText(error)
                  + "; events wait in memory (at most " + std::to_string(m_memoryLimit)
                  + ") until it takes them again\n");
}

bool StagingQueue::append(Entry &entry)
{
    if (m_state != OpenState::Open)
        return false;
    const std::string line = entry.text + '\n';
    // One write per line, handed to the system before push() returns: a
    // process killed afterwards leaves the record in place.
    const int error = writeAt(m_file->fd, line.data(), line.size(), m_file->end);
    if (error == 0) {
        entry.offset = m_file->end;
        m_file->end += static_cast<std::int64_t>(line.size());
        m_file->liveBytes += static_cast<std::int64_t>(line.size());
        return true;
    }
    // A short write must not leave half a line for the next one to join.
    if (::ftruncate(m_file->fd, static_cast<off_t>(m_file->end)) != 0) {
        // The half line stays; a line feed makes it a line of its own that
        // no reader takes, should the disk take that one byte.
        struct stat info {};
        if (::fstat(m_file->fd, &info) == 0 && info.st_size > m_file->end
            && writeAt(m_file->fd, "\n", 1, info.st_size) == 0) {
            m_file->deadBytes += info.st_size + 1 - m_file->end;
            m_file->end = info.st_size + 1;
        }
    }
    reportWriteFailure(error);
    return false;
}

bool StagingQueue::writeUnwritten()
{
    if (m_unwritten == 0)
        return true;
    if (m_state != OpenState::Open)
        return false;
    const auto writeAll = [this](auto &entries) {
        for (Entry &entry : entries) {
            if (entry.offset >= 0)
                continue;
            if (!append(entry))
                return false;
            --m_unwritten;
        }
        return true;
    };
    if (!writeAll(m_inFlight) || !writeAll(m_queued))
        return false;
    if (m_writeFailing) {
        m_writeFailing = false;
        m_dropReported = false;
        Checks::print("SensorsAnalytics SDK staging file " + m_path + " takes records again\n");
    }
    settleAside();
    return true;
}

// Records that the file does not take wait in memory, up to the limit: the
// oldest of them give way to new ones.
void StagingQueue::limitMemory()
{
    if (m_state == OpenState::NoPath || m_state == OpenState::Closed)
        return;
    while (m_unwritten > m_memoryLimit) {
        const auto oldest = std::find_if(m_queued.begin(), m_queued.end(), [](const Entry &e) { return e.offset < 0; });
        if (oldest == m_queued.end())
            return;
        m_queued.erase(oldest);
        --m_unwritten;
        if (!m_dropReported)
            Checks::print("SensorsAnalytics SDK drops the oldest events that wait for the staging file " + m_path
                          + ": more than " + std::to_string(m_memoryLimit) + " wait in memory\n");
        m_dropReported = true;
    }
}

// entries have left the queue already; their lines go from the file.
void StagingQueue::removeFromFile(std::vector<Entry> &entries)
{
    bool anyInFile = false;
    for (Entry &entry : entries) {
        if (entry.offset < 0) {
            --m_unwritten;
            continue;
        }
        anyInFile = true;
        if (m_file) {
            m_file->deadBytes += lineBytes(entry.text);
            m_file->liveBytes -= lineBytes(entry.text);
        }
    }
    if (!anyInFile || !m_file)
        return;
    const std::int64_t live = m_file->liveBytes;
    if (live == 0) {
        // Nothing unsent is left in the file: empty it in one step.
        for (Entry &entry : entries)
            entry.offset = -1;
        if (::ftruncate(m_file->fd, 0) == 0) {
            m_file->end = 0;
            m_file->deadBytes = 0;
        }
        return;
    }
    // Spaces over each record (its line feed stays): the line no longer
    // begins with "{", so no reader takes it. A part's lines usually follow
    // each other in the file, and such a run is blanked in one write.
    std::string blank;
    std::int64_t runStart = -1;
    const auto writeRun = [&] {
        if (runStart >= 0)
            writeAt(m_file->fd, blank.data(), blank.size(), runStart);
        blank.clear();
        runStart = -1;
    };
    for (Entry &entry : entries) {
        if (entry.offset < 0)
            continue;
        if (runStart >= 0 && entry.offset != runStart + static_cast<std::int64_t>(blank.size()))
            writeRun();
        if (runStart < 0)
            runStart = entry.offset;
        blank.append(entry.text.size(), ' ');
        blank += '\n';
        entry.offset = -1;
    }
    writeRun();
    if (m_file->deadBytes > kCompactThreshold && m_file->deadBytes > live)
        rewrite(Durability::Quick);
}

bool StagingQueue::rewrite(Durability durability)
{
    // Only the lock's holder may replace the file: anyone else could still
    // be appending to the one replaced. The new content is written aside in
    // full and renamed over the old file, so a crash or a full disk leaves
    // either the old content or the new, never a mix.
    if (!m_file || !m_file->locked)
        return false;
    std::string name = m_path + ".compact-XXXXXX";
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string content;
    std::int64_t offset = 0;
    std::vector<std::int64_t> offsets;
    offsets.reserve(m_inFlight.size() + m_queued.size());
    const auto add = [&](const Entry &entry) {
        offsets.push_back(offset);
        content += entry.text;
        content += '\n';
        offset += lineBytes(entry.text);
    };
    for (const Entry &entry : m_inFlight)
        add(entry);
    for (const Entry &entry : m_queued)
        add(entry);
    int error = writeAt(fd, content.data(), content.size(), 0);
    // Compaction while records come and go goes without waiting for the
    // disk: like every append it is safe once written, should the process
    // die, and a sync per compaction held the queue lock for milliseconds.
    if (error == 0 && durability == Durability::Synced && ::fsync(fd) != 0)
        error = errno;
    if (error == 0 && ::rename(name.c_str(), m_path.c_str()) != 0)
        error = errno;
    if (error != 0) {
        ::close(fd);
        ::unlink(name.c_str());
        return false;
    }
    if (durability == Durability::Synced) {
        const int folder = ::open(folderOf(m_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder >= 0) {
            ::fsync(folder);
            ::close(folder);
        }
    }
    // The descriptor written is the staging file now.
    ::close(m_file->fd);
    m_file->fd = fd;
    std::size_t i = 0;
    for (Entry &entry : m_inFlight)
        entry.offset = offsets[i++];
    for (Entry &entry : m_queued)
        entry.offset = offsets[i++];
    m_unwritten = 0;
    m_file->end = offset;
    m_file->deadBytes = 0;
    m_file->liveBytes = offset;
    settleAside();
    if (m_writeFailing) {
        m_writeFailing = false;
        m_dropReported = false;
        Checks::print("SensorsAnalytics SDK staging file " + m_path + " takes records again\n");
    }
    return true;
}

} // namespace platform::analytics
