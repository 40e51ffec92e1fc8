#pragma once

#include "platform/analytics/HttpTransport.h"
#include "platform/analytics/Properties.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform::analytics {

class BatchEncoder;
class PartEncoderAhead;
class StagingQueue;

struct ClientOptions
{
    std::string stagingFilePath;
    std::string serverUrl;
    std::string distinctId;
    bool isLoginId = false;
    std::uint32_t capacity = 0;
    // After a failed part the delivery worker waits this long before it
    // tries again, twice as long after each further failure, at most
    // retryLongest. A successful part or a new delivery request starts the
    // wait from retryFirst again.
    std::chrono::milliseconds retryFirst{1000};
    std::chrono::milliseconds retryLongest{60000};
    // A part that is not full waits this long after its first record for
    // more to join it, so that a burst of events travels in full parts. A
    // flush does not wait.
    std::chrono::milliseconds linger{50};
    // Records that the staging file does not take (no space left) wait in
    // memory, at most this many; the oldest of them give way beyond it.
    std::size_t memoryLimit = 1000;
    // The transport speaks HTTPS only (the deployment names its servers).
    bool httpsOnly = false;
};

// One analytics client: builds event records, keeps them in its staging
// queue and posts them to the server in parts of at most 30.
//
// A record is in the staging file before track() returns; delivery runs on
// the client's own worker thread, which a delivery request wakes and which
// then sends part after part while the queue holds any, so that events
// tracked while a part is in flight go out together in the next one. Failed
// parts make the worker back off instead of trying again at once.
//
// While the staging file cannot be used (another process still owns it, or
// it takes no more records) the worker tries it again every
// kStagingRetryInterval, so that what waits in memory reaches the file soon
// after it can.
//
// Thread-safe. Three locks: the properties lock over the client's identity
// and super properties, held while a record is built; the queue lock over
// the queue, its staging file and the worker's state, taken inside the
// properties lock to queue the record; and the send lock, which lets one
// part be in flight at a time. A part's records are taken out under the
// queue lock, which is released while the part is posted; the worker never
// needs the properties lock, so building records and sending parts do not
// wait for each other.
class Client final
{
public:
    // Null, with a message, when the distinct id is not a valid id. The
    // transport defaults to libcurl.
    static std::unique_ptr<Client> create(const ClientOptions &options,
                                          std::unique_ptr<HttpTransport> transport = {});
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // Merged into the super properties; the new value wins on equal keys.
    void registerSuperProperties(const Properties &properties);

    // Builds and queues a "track" record. False when the event was dropped.
    bool track(const std::string &event, const Properties &properties);
    // Queues a "track_signup" record, then takes userId as the distinct id
    // and sets the login flag. False when the record was dropped.
    bool login(const std::string &userId);
    // A "track" record whose properties carry "$ios_install_source" = "".
    bool trackInstallation(const std::string &event, const Properties &properties);

    // Wakes the delivery worker, which sends what is queued in the
    // background; a back-off in progress is shortened to the first wait
    // after the last failure.
    void requestDelivery();

    // Sends every queued record on the calling thread, part by part and at
    // once whatever the worker's back-off; stops at the first part that
    // fails, whose records go back to the head of the queue. Waits for a part
    // in flight first. True when the queue was emptied.
    bool flush();

    // Stops the worker, letting a part in flight finish, rewrites the staging
    // file with every unsent record and stops: later calls do nothing. Sends
    // nothing more.
    void shutdown();

    std::size_t queueLength() const;
    std::vector<std::string> queuedRecords() const;
    std::string distinctId() const;

    static constexpr std::size_t kPartSize = 30;
    static constexpr std::chrono::milliseconds kStagingRetryInterval{100};

private:
    Client(const ClientOptions &options, std::unique_ptr<HttpTransport> transport);

    // Record building runs under the properties lock.
    bool queueRecord(const std::string &type, const std::string &event, const Properties &properties,
                     const std::string &distinctId, const std::string &originalId);
    // The super properties as written ("key" and value), for queueRecord.
    void rebuildSuperFragments();
    // Under the send lock. False when a part failed or the client is closing.
    bool sendPart();
    void deliveryLoop();

    using Clock = std::chrono::steady_clock;

    const std::string m_serverUrl;
    const std::chrono::milliseconds m_retryFirst;
    const std::chrono::milliseconds m_retryLongest;
    const std::chrono::milliseconds m_linger;
    std::unique_ptr<HttpTransport> m_transport; // used under the send lock only
    std::unique_ptr<BatchEncoder> m_encoder;    // likewise
    std::unique_ptr<PartEncoderAhead> m_ahead;  // likewise

    mutable std::mutex m_propertiesMutex;
    mutable std::mutex m_queueMutex;
    std::mutex m_sendMutex;
    std::mutex m_shutdownMutex;
    std::atomic<bool> m_closing{false};
    bool m_closed = false; // under the queue lock
    // The worker's state, under the queue lock.
    std::condition_variable m_wake;
    bool m_deliveryWanted = false;
    bool m_workerWaiting = false;
    bool m_workerLingering = false; // waiting only for a part to fill up
    bool m_workerIdle = false;      // waiting with nothing to do, no timeout
    Clock::time_point m_lingerUntil{}; // a part that is not full waits until then
    Clock::time_point m_retryAt{};      // no part before this
    Clock::time_point m_lastFailure{};
    std::chrono::milliseconds m_retryWait; // the wait after the next failure
    // Under the properties lock.
    std::string m_distinctId;
    bool m_isLoginId;
    Properties m_superProperties;
    std::vector<std::pair<std::string, std::string>> m_superFragments; // in key order
    std::size_t m_superBytes = 0;
    std::unique_ptr<StagingQueue> m_queue; // under the queue lock
    std::thread m_worker; // last: starts once everything above is set up
};

} // namespace platform::analytics
