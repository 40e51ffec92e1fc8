#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace platform::analytics {

// The client's record queue, backed by its staging file so that the file
// always holds what is still unsent: each record is appended to the file as
// it is queued, and leaves it only once the server has confirmed it (its line
// is blanked, and the file is emptied or compacted when that pays). A process
// that dies at any point leaves every queued record behind for the next run.
//
// One process owns the staging file at a time: the owner holds an exclusive
// lock on "<path>.lock" for as long as it has the file open. A queue that
// finds the lock taken (a restarted host while the one before it still
// finishes its last part) keeps its records in memory and takes the file
// over once the other lets go (tryOpen()); the records the other left behind
// then go in front of its own. Meanwhile its records are also appended to a
// waiting file of its own, "<path>.wait-XXXXXX", locked while it lives: the
// owner who finds such a file unlocked (its process was killed, or closed
// before it got the staging file) takes its records over and removes it. Because nobody else writes the file while the
// lock is held, compaction may replace it by rename; without a lock (a file
// system that has none) the file is only ever emptied, never replaced.
//
// When a record cannot be written (no space left, a write error), it stays
// in memory, and so do those after it; writeUnwritten() writes them, in
// order, once the file takes them again. At most memoryLimit records wait in
// memory like that; beyond it the oldest of them are dropped, with a message.
// The first failure and the recovery are reported once each.
//
// The file keeps its format: one serialised record per line, each ended by a
// line feed; readers take only lines that begin with "{" and end with "}",
// so blanked lines are skipped by every reader. The file is readable and
// writable by its owner only, and so is its folder when it is the user's.
//
// Not thread-safe: the client holds its queue lock around every call.
class StagingQueue final
{
public:
    static constexpr std::size_t kDefaultMemoryLimit = 1000;

    // Opens the staging file at path (UTF-8), creating it when missing, and
    // queues the records it holds, the newest capacity of them; a line that
    // looks like a record but does not parse as a JSON object is dropped with
    // a message on standard error. The file is rewritten to hold exactly the
    // records queued. An empty path leaves a queue in memory only; a file
    // that is owned by another process or cannot be opened is tried again by
    // tryOpen().
    StagingQueue(const std::string &path, std::uint32_t capacity, std::size_t memoryLimit = kDefaultMemoryLimit);
    ~StagingQueue();
    StagingQueue(const StagingQueue &) = delete;
    StagingQueue &operator=(const StagingQueue &) = delete;

    // Queues a record, dropping the oldest queued one when the queue is full.
    // False when the capacity is 0 and the record was dropped.
    bool push(std::string record);

    // Takes the oldest records, at most max, out of the queue as the part in
    // flight. They stay in the file until confirmPart().
    std::vector<std::string> takePart(std::size_t max);
    // Copies of the oldest queued records, at most max, left in the queue.
    std::vector<std::string> peek(std::size_t max) const;
    // The part was delivered: its records are gone, from the file too.
    void confirmPart();
    // The part was not delivered: its records go back to the head of the
    // queue in their order; when there is room for fewer, the newest that
    // fit go back and the older ones are dropped.
    void returnPart();

    std::size_t size() const { return m_queued.size(); }
    std::uint32_t capacity() const { return m_capacity; }
    std::vector<std::string> records() const;
    bool hasFile() const;

    // True while the staging file is still to be opened (another process
    // owns it, or it could not be opened) or records wait in memory for it:
    // the client then calls tryOpen() and writeUnwritten() now and then.
    bool needsRetry() const;
    // Opens the staging file if that has not happened yet; true once open.
    bool tryOpen();
    // Writes the records that wait in memory, oldest first, as far as the
    // file takes them; true when none is left waiting.
    bool writeUnwritten();
    // Records queued or in flight that are not in the staging file.
    std::size_t unwrittenCount() const { return m_unwritten; }

    // Writes what waits in memory, compacts the file when it holds blanked
    // lines (the part in flight first) and lets it go, lock included; the
    // queue touches no file afterwards. A compaction that fails (no space)
    // leaves the file as it was, which holds every unsent record already.
    void close();

    // Dead bytes (blanked lines) above this, and above the live bytes, make
    // the file be compacted.
    static constexpr std::int64_t kCompactThreshold = 256 * 1024;

private:
    struct Entry
    {
        std::string text;
        std::int64_t offset = -1; // of its line in the file, -1 when not in it
        bool aside = false;       // in this queue's waiting file
    };
    struct File;
    enum class OpenState
    {
        NoPath,  // memory only, for good
        Pending, // not opened yet: owned by another process, or failed
        Open,
        Closed,
    };

    void load();
    bool append(Entry &entry);
    void removeFromFile(std::vector<Entry> &entries);
    enum class Durability
    {
        Synced, // on the disk before it replaces the old file
        Quick,  // handed to the system; enough for a process that dies
    };
    bool rewrite(Durability durability);
    void limitMemory();
    void reportWriteFailure(int error);
    void openAside();
    void appendAside(Entry &entry);
    std::vector<std::string> recoverWaitingFiles();
    void settleAside();

    std::string m_path;
    std::uint32_t m_capacity;
    std::size_t m_memoryLimit;
    std::deque<Entry> m_queued;
    std::vector<Entry> m_inFlight;
    std::unique_ptr<File> m_file;
    OpenState m_state = OpenState::NoPath;
    std::size_t m_unwritten = 0; // entries of m_queued and m_inFlight with offset -1
    bool m_writeFailing = false; // reported, not yet recovered
    bool m_openFailing = false;
    bool m_waitReported = false;
    bool m_dropReported = false;
    // The waiting file while another process owns the staging file.
    int m_asideFd = -1;
    std::string m_asidePath;
    std::int64_t m_asideEnd = 0;
    // Waiting files of others taken over, removed once their records are in
    // the staging file.
    std::vector<std::string> m_recoveredPaths;
};

} // namespace platform::analytics
