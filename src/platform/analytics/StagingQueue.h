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
// The file keeps its format: one serialised record per line, each ended by a
// line feed; readers take only lines that begin with "{" and end with "}",
// so blanked lines are skipped by every reader.
//
// Not thread-safe: the client holds its queue lock around every call.
class StagingQueue final
{
public:
    // Opens the staging file at path (UTF-8), creating it when missing, and
    // queues the records it holds, the newest capacity of them; a line that
    // looks like a record but does not parse as a JSON object is dropped with
    // a message on standard error. The file is rewritten to hold exactly the
    // records queued. An empty path, or a file that cannot
    // be written, leaves a queue in memory only.
    StagingQueue(const std::string &path, std::uint32_t capacity);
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

    // Rewrites the file whole with the unsent records (the part in flight
    // first) and lets it go; the queue touches no file afterwards.
    void close();

    // Dead bytes (blanked lines) above this, and above the live bytes, make
    // the file be compacted.
    static constexpr std::int64_t kCompactThreshold = 256 * 1024;

private:
    struct Entry
    {
        std::string text;
        std::int64_t offset = -1; // of its line in the file, -1 when not in it
    };
    struct File;

    void load();
    void append(Entry &entry);
    void removeFromFile(std::vector<Entry> &entries);
    enum class Durability
    {
        Synced, // on the disk before it replaces the old file
        Quick,  // handed to the system; enough for a process that dies
    };
    bool rewrite(Durability durability = Durability::Synced);
    std::int64_t liveBytes() const;

    std::string m_path;
    std::uint32_t m_capacity;
    std::deque<Entry> m_queued;
    std::vector<Entry> m_inFlight;
    std::unique_ptr<File> m_file;
};

} // namespace platform::analytics
