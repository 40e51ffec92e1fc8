#include "platform/analytics/StagingQueue.h"

#include "platform/analytics/Checks.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QSaveFile>
#include <QString>
#include <QTemporaryFile>

#include <algorithm>
#include <cstdio>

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

bool writeAll(QFileDevice &file, const std::string &bytes)
{
    return file.write(bytes.data(), static_cast<qint64>(bytes.size())) == static_cast<qint64>(bytes.size());
}

} // namespace

struct StagingQueue::File
{
    QFile file;
    std::int64_t end = 0;       // where the next line goes
    std::int64_t deadBytes = 0; // blanked lines still in the file
    std::int64_t liveBytes = 0; // lines of records still unsent
};

StagingQueue::StagingQueue(const std::string &path, std::uint32_t capacity)
    : m_path(path)
    , m_capacity(capacity)
{
    load();
}

StagingQueue::~StagingQueue() = default;

bool StagingQueue::hasFile() const
{
    return m_file != nullptr;
}

void StagingQueue::load()
{
    if (m_path.empty())
        return;
    const QString path = QString::fromStdString(m_path);
    QByteArray content;
    {
        QFile existing(path);
        if (existing.open(QIODevice::ReadOnly))
            content = existing.readAll();
    }
    struct Line
    {
        std::string text;
        std::size_t number;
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
            lines.push_back(Line{std::move(line), number});
        start = end + 1;
    }
    // The newest lines that are records, as many as there is room for; each
    // is checked as JSON before it takes a place, and the good lines around
    // a bad one stay.
    std::deque<Entry> kept;
    std::string why;
    for (auto line = lines.rbegin(); line != lines.rend() && kept.size() < m_capacity; ++line) {
        if (!isJsonObject(line->text, why)) {
            Checks::print("SensorsAnalytics SDK dropped line " + std::to_string(line->number)
                          + " of the staging file, not a JSON object: " + why + "\n");
            continue;
        }
        kept.push_front(Entry{std::move(line->text), -1});
    }
    m_queued = std::move(kept);

    m_file = std::make_unique<File>();
    m_file->file.setFileName(path);
    // Anything else in the file (blanked lines, a line cut off by a crash,
    // records beyond the capacity) is cleared out before the first append.
    std::string expected;
    for (const Entry &entry : m_queued)
        expected += entry.text + '\n';
    if (!QFile::exists(path) || content != QByteArray::fromStdString(expected)) {
        if (!rewrite())
            m_file.reset();
        return;
    }
    if (!m_file->file.open(QIODevice::ReadWrite | QIODevice::Unbuffered)) {
        m_file.reset();
        return;
    }
    std::int64_t offset = 0;
    for (Entry &entry : m_queued) {
        entry.offset = offset;
        offset += lineBytes(entry.text);
    }
    m_file->end = offset;
    m_file->liveBytes = offset;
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
    append(m_queued.back());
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
    if (!m_file)
        return;
    rewrite();
    m_file.reset();
}

void StagingQueue::append(Entry &entry)
{
    if (!m_file)
        return;
    QFile &file = m_file->file;
    const std::string line = entry.text + '\n';
    // One write per line reaches the file before push() returns (the file
    // is unbuffered); a process killed afterwards leaves the record in
    // place. Appends follow each other without a seek.
    if ((file.pos() == m_file->end || file.seek(m_file->end)) && writeAll(file, line)) {
        entry.offset = m_file->end;
        m_file->end += static_cast<std::int64_t>(line.size());
        m_file->liveBytes += static_cast<std::int64_t>(line.size());
        return;
    }
    // A short write must not leave half a line for the next one to join.
    file.resize(m_file->end);
}

// entries have left the queue already; their lines go from the file.
void StagingQueue::removeFromFile(std::vector<Entry> &entries)
{
    if (!m_file)
        return;
    bool anyInFile = false;
    for (const Entry &entry : entries)
        anyInFile = anyInFile || entry.offset >= 0;
    if (!anyInFile)
        return;
    for (Entry &entry : entries) {
        if (entry.offset >= 0) {
            m_file->deadBytes += lineBytes(entry.text);
            m_file->liveBytes -= lineBytes(entry.text);
        }
    }
    const std::int64_t live = liveBytes();
    QFile &file = m_file->file;
    if (live == 0) {
        // Nothing unsent is left in the file: empty it in one step.
        for (Entry &entry : entries)
            entry.offset = -1;
        if (file.resize(0)) {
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
        if (runStart >= 0 && file.seek(runStart))
            writeAll(file, blank);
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

// Kept as a count: adding up the queue for every confirmed part would cost
// time in proportion to the backlog, under the client's queue lock.
std::int64_t StagingQueue::liveBytes() const
{
    return m_file ? m_file->liveBytes : 0;
}

bool StagingQueue::rewrite(Durability durability)
{
    // Written aside and renamed over the old file, so a crash leaves either
    // the old content or the new, never a mix.
    const QString path = QString::fromStdString(m_path);
    bool ok = false;
    if (durability == Durability::Synced) {
        QSaveFile replacement(path);
        ok = replacement.open(QIODevice::WriteOnly);
        for (const Entry &entry : m_inFlight)
            ok = ok && writeAll(replacement, entry.text + '\n');
        for (const Entry &entry : m_queued)
            ok = ok && writeAll(replacement, entry.text + '\n');
        if (m_file->file.isOpen())
            m_file->file.close();
        ok = ok && replacement.commit();
        if (!ok)
            replacement.cancelWriting();
    } else {
        // Compaction while records come and go: the same rename, without
        // waiting for the disk as QSaveFile does. Like every append it is
        // safe once written, should the process die; a sync per compaction
        // held the queue lock for many milliseconds under a backlog.
        QTemporaryFile replacement(path + QStringLiteral(".XXXXXX"));
        ok = replacement.open();
        for (const Entry &entry : m_inFlight)
            ok = ok && writeAll(replacement, entry.text + '\n');
        for (const Entry &entry : m_queued)
            ok = ok && writeAll(replacement, entry.text + '\n');
        ok = ok && replacement.flush();
        if (ok) {
            if (m_file->file.isOpen())
                m_file->file.close();
            ok = std::rename(QFile::encodeName(replacement.fileName()).constData(),
                             QFile::encodeName(path).constData())
                == 0;
            if (ok)
                replacement.setAutoRemove(false);
        }
    }
    if (!m_file->file.open(QIODevice::ReadWrite | QIODevice::Unbuffered)) {
        m_file.reset();
        for (Entry &entry : m_inFlight)
            entry.offset = -1;
        for (Entry &entry : m_queued)
            entry.offset = -1;
        return false;
    }
    if (!ok) {
        // The old file stands; entries keep their offsets in it.
        return false;
    }
    std::int64_t offset = 0;
    for (Entry &entry : m_inFlight) {
        entry.offset = offset;
        offset += lineBytes(entry.text);
    }
    for (Entry &entry : m_queued) {
        entry.offset = offset;
        offset += lineBytes(entry.text);
    }
    m_file->end = offset;
    m_file->deadBytes = 0;
    m_file->liveBytes = offset;
    return true;
}

} // namespace platform::analytics
