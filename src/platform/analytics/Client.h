#pragma once

#include "platform/analytics/HttpTransport.h"
#include "platform/analytics/Properties.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform::analytics {

class StagingQueue;

struct ClientOptions
{
    std::string stagingFilePath;
    std::string serverUrl;
    std::string distinctId;
    bool isLoginId = false;
    std::uint32_t capacity = 0;
};

// One analytics client: builds event records, keeps them in its staging
// queue and posts them to the server in parts of at most 30.
//
// Thread-safe. Two locks: the queue lock over the queue, its staging file and
// the client's identity and super properties; the send lock, which lets one
// part be in flight at a time. A part's records are taken out under the queue
// lock, which is released while the part is posted.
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

    // Sends every queued record, part by part; stops at the first part that
    // fails, whose records go back to the head of the queue. A second flush
    // waits for the first. True when the queue was emptied.
    bool flush();

    // Lets a part in flight finish, rewrites the staging file with every
    // unsent record and stops: later calls do nothing. Sends nothing.
    void shutdown();

    std::size_t queueLength() const;
    std::vector<std::string> queuedRecords() const;
    std::string distinctId() const;

    static constexpr std::size_t kPartSize = 30;

private:
    Client(const ClientOptions &options, std::unique_ptr<HttpTransport> transport);

    // Record building runs under the queue lock.
    bool queueRecord(const std::string &type, const std::string &event, const Properties &properties,
                     const std::string &distinctId, const std::string &originalId);
    bool sendPart();

    const std::string m_serverUrl;
    std::unique_ptr<HttpTransport> m_transport; // used under the send lock only

    mutable std::mutex m_queueMutex;
    std::mutex m_sendMutex;
    std::atomic<bool> m_closing{false};
    bool m_closed = false;
    std::string m_distinctId;
    bool m_isLoginId;
    Properties m_superProperties;
    std::unique_ptr<StagingQueue> m_queue;
};

} // namespace platform::analytics
