#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform::analytics {

class BatchEncoder;

// Encodes the part that is likely to be sent next while the current one is
// at the server, on a thread of its own, so that compression and the wait
// for the answer overlap. The client still decides which records go next:
// a body made ahead is used only when its records are exactly those.
class PartEncoderAhead final
{
public:
    PartEncoderAhead();
    // Waits for an encoding in progress.
    ~PartEncoderAhead();
    PartEncoderAhead(const PartEncoderAhead &) = delete;
    PartEncoderAhead &operator=(const PartEncoderAhead &) = delete;

    // Starts encoding records in the background; a job not yet taken is
    // dropped.
    void start(std::vector<std::string> records);
    // The body of the last job when its records equal records (waiting for
    // it to finish if need be); false, leaving body alone, when they differ,
    // when no job was started or when its encoding failed. Either way the
    // job is gone afterwards.
    bool take(const std::vector<std::string> &records, std::string &body);

private:
    void run();

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stop = false;
    bool m_pending = false; // a job is waiting for the thread or running
    bool m_done = false;    // the job's result is ready
    bool m_ok = false;
    std::vector<std::string> m_records;
    std::string m_body;
    std::unique_ptr<BatchEncoder> m_encoder; // the thread's own
    std::thread m_thread; // last: starts once everything above is set up
};

} // namespace platform::analytics
