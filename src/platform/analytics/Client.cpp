#include "platform/analytics/Client.h"

#include "platform/analytics/BatchEncoder.h"
#include "platform/analytics/Checks.h"
#include "platform/analytics/CurlTransport.h"
#include "platform/analytics/PartEncoderAhead.h"
#include "platform/analytics/RecordWriter.h"
#include "platform/analytics/StagingQueue.h"

#include <algorithm>
#include <map>

namespace platform::analytics {

namespace {

const char kLibName[] = "cpp";
const char kLibVersion[] = "0.7";

// The checks on an event's own properties; the super properties are the
// host's and are not checked again.
bool checkEventProperties(const Properties &properties)
{
    for (const auto &[key, value] : properties.values()) {
        if (!Checks::isValidName(key, "Property Key"))
            return false;
        if (key == "$time" && !std::holds_alternative<DateTime>(value)) {
            Checks::print("The property '$time' should be DateTime type.");
            return false;
        }
        if (key == "$project" && !std::holds_alternative<std::string>(value)) {
            Checks::print("The property '$project' should be String type.");
            return false;
        }
    }
    return true;
}

} // namespace

std::unique_ptr<Client> Client::create(const ClientOptions &options, std::unique_ptr<HttpTransport> transport)
{
    if (!Checks::isValidId(options.distinctId, "Distinct ID"))
        return nullptr;
    if (!transport)
        transport = std::make_unique<CurlTransport>(options.httpsOnly);
    return std::unique_ptr<Client>(new Client(options, std::move(transport)));
}

Client::Client(const ClientOptions &options, std::unique_ptr<HttpTransport> transport)
    : m_serverUrl(options.serverUrl)
    , m_retryFirst(std::max(options.retryFirst, std::chrono::milliseconds(1)))
    , m_retryLongest(std::max(options.retryLongest, m_retryFirst))
    , m_linger(std::max(options.linger, std::chrono::milliseconds(0)))
    , m_transport(std::move(transport))
    , m_encoder(std::make_unique<BatchEncoder>())
    , m_ahead(std::make_unique<PartEncoderAhead>())
    , m_retryWait(m_retryFirst)
    , m_distinctId(options.distinctId)
    , m_isLoginId(options.isLoginId)
    , m_queue(std::make_unique<StagingQueue>(options.stagingFilePath, options.capacity, options.memoryLimit))
{
    m_superProperties.setCheckedString("$lib", kLibName);
    m_superProperties.setCheckedString("$lib_version", kLibVersion);
    rebuildSuperFragments();
    m_worker = std::thread([this] { deliveryLoop(); });
}

Client::~Client()
{
    shutdown();
}

void Client::registerSuperProperties(const Properties &properties)
{
    const std::lock_guard<std::mutex> lock(m_propertiesMutex);
    m_superProperties.merge(properties);
    rebuildSuperFragments();
}

bool Client::track(const std::string &event, const Properties &properties)
{
    if (!checkEventProperties(properties) || !Checks::isValidName(event, "Event Name"))
        return false;
    const std::lock_guard<std::mutex> lock(m_propertiesMutex);
    return queueRecord("track", event, properties, m_distinctId, std::string());
}

bool Client::trackInstallation(const std::string &event, const Properties &properties)
{
    Properties withSource = properties;
    withSource.setString("$ios_install_source", std::string());
    return track(event, withSource);
}

bool Client::login(const std::string &userId)
{
    const std::lock_guard<std::mutex> lock(m_propertiesMutex);
    {
        const std::lock_guard<std::mutex> queueLock(m_queueMutex);
        if (m_closed)
            return false;
    }
    bool queued = false;
    if (Checks::isValidId(m_distinctId, "Original ID"))
        queued = queueRecord("track_signup", "$SignUp", Properties(), userId, m_distinctId);
    m_distinctId = userId;
    m_isLoginId = true;
    return queued;
}

void Client::rebuildSuperFragments()
{
    m_superFragments.clear();
    m_superBytes = 0;
    m_superFragments.reserve(m_superProperties.size());
    for (const auto &[key, value] : m_superProperties.values()) {
        std::string fragment;
        RecordWriter::appendValue(fragment, value);
        m_superBytes += key.size() + fragment.size() + 4;
        m_superFragments.emplace_back(key, std::move(fragment));
    }
}

bool Client::queueRecord(const std::string &type, const std::string &event, const Properties &properties,
                         const std::string &distinctId, const std::string &originalId)
{
    // The record is written straight from the super properties, written
    // once when they change, and the event's own few properties over them:
    // the same bytes as merging the two sets and writing the result, without
    // copying the super properties for every event.
    const auto lookUp = [&](const std::string &key) -> const Properties::Value * {
        if (const Properties::Value *value = properties.find(key))
            return value;
        return m_superProperties.find(key);
    };
    std::int64_t time = 0;
    if (const auto *value = lookUp("$time"); value && std::holds_alternative<DateTime>(*value))
        time = std::get<DateTime>(*value).toMilliseconds();
    else
        time = DateTime::now().toMilliseconds();
    const Properties::Value *project = lookUp("$project");
    if (project && !std::holds_alternative<std::string>(*project))
        project = nullptr;

    // The event's properties as written, in key order; they win over super
    // properties of the same key, and the login flag wins over both.
    std::map<std::string, std::string> overlay;
    for (const auto &[key, value] : properties.values()) {
        std::string fragment;
        RecordWriter::appendValue(fragment, value);
        overlay.emplace(key, std::move(fragment));
    }
    if (m_isLoginId)
        overlay["$is_login_id"] = "true";
    const auto taken = [](const std::string &key) { return key == "$time" || key == "$project"; };

    std::string out;
    out.reserve(512 + m_superBytes);
    out += "{\"distinct_id\":";
    RecordWriter::appendString(out, distinctId);
    out += ",\"event\":";
    RecordWriter::appendString(out, event);
    out += ",\"lib\":{\"$lib\":";
    RecordWriter::appendString(out, kLibName);
    out += ",\"$lib_method\":\"code\",\"$lib_version\":";
    RecordWriter::appendString(out, kLibVersion);
    out += '}';
    if (type == "track_signup") {
        out += ",\"original_id\":";
        RecordWriter::appendString(out, originalId);
    }
    if (project) {
        out += ",\"project\":";
        RecordWriter::appendString(out, std::get<std::string>(*project));
    }
    out += ",\"properties\":{";
    bool first = true;
    const auto emit = [&](const std::string &key, const std::string &fragment) {
        if (taken(key))
            return;
        if (!first)
            out += ',';
        first = false;
        out += '"';
        out += key;
        out += "\":";
        out += fragment;
    };
    auto over = overlay.cbegin();
    for (const auto &[key, fragment] : m_superFragments) {
        for (; over != overlay.cend() && over->first < key; ++over)
            emit(over->first, over->second);
        if (over != overlay.cend() && over->first == key) {
            emit(over->first, over->second);
            ++over;
            continue;
        }
        emit(key, fragment);
    }
    for (; over != overlay.cend(); ++over)
        emit(over->first, over->second);
    out += "},\"time\":";
    out += std::to_string(time);
    out += ",\"type\":";
    RecordWriter::appendString(out, type);
    out += '}';
    const std::lock_guard<std::mutex> lock(m_queueMutex);
    if (m_closed)
        return false;
    if (m_queue->size() == 0)
        m_lingerUntil = Clock::now() + m_linger;
    const bool queued = m_queue->push(std::move(out));
    // A record the staging file did not take: the worker, if idle, starts
    // trying the file again.
    if (m_workerIdle && m_queue->needsRetry())
        m_wake.notify_one();
    return queued;
}

void Client::requestDelivery()
{
    const std::lock_guard<std::mutex> lock(m_queueMutex);
    if (m_closed)
        return;
    m_deliveryWanted = true;
    // New events are worth a prompt try: the wait goes back to its first
    // length, counted from the last failure.
    m_retryWait = m_retryFirst;
    if (m_lastFailure != Clock::time_point{})
        m_retryAt = std::min(m_retryAt, m_lastFailure + m_retryFirst);
    // A busy worker looks at the queue again before it waits; waking it
    // costs a system call per event. One that waits for its part to fill up
    // is woken once the part is full.
    if (m_workerWaiting && !(m_workerLingering && m_queue->size() < kPartSize))
        m_wake.notify_one();
}

bool Client::flush()
{
    const std::lock_guard<std::mutex> sending(m_sendMutex);
    for (;;) {
        {
            const std::lock_guard<std::mutex> lock(m_queueMutex);
            if (m_closed || m_closing.load())
                return false;
            if (m_queue->size() == 0)
                return true;
        }
        if (!sendPart())
            return false;
    }
}

void Client::deliveryLoop()
{
    std::unique_lock<std::mutex> lock(m_queueMutex);
    for (;;) {
        if (m_closing.load())
            return;
        // Records that wait in memory go to the staging file as soon as it
        // takes them.
        if (m_queue->needsRetry()) {
            m_queue->tryOpen();
            m_queue->writeUnwritten();
        }
        const Clock::time_point now = Clock::now();
        const bool retryStaging = m_queue->needsRetry();
        const Clock::time_point stagingAt = now + kStagingRetryInterval;
        if (!m_deliveryWanted || m_queue->size() == 0) {
            m_deliveryWanted = false;
            m_workerWaiting = true;
            if (retryStaging) {
                m_wake.wait_until(lock, stagingAt);
            } else {
                m_workerIdle = true;
                m_wake.wait(lock);
                m_workerIdle = false;
            }
            m_workerWaiting = false;
            continue;
        }
        const bool lingering = m_queue->size() < kPartSize && now < m_lingerUntil;
        const Clock::time_point sendAt = lingering ? std::max(m_retryAt, m_lingerUntil) : m_retryAt;
        if (now < sendAt) {
            m_workerWaiting = true;
            m_workerLingering = lingering && m_lingerUntil >= m_retryAt;
            m_wake.wait_until(lock, retryStaging ? std::min(sendAt, stagingAt) : sendAt);
            m_workerWaiting = false;
            m_workerLingering = false;
            continue;
        }
        lock.unlock();
        {
            const std::lock_guard<std::mutex> sending(m_sendMutex);
            sendPart();
        }
        lock.lock();
    }
}

bool Client::sendPart()
{
    std::vector<std::string> part;
    std::vector<std::string> next;
    {
        const std::lock_guard<std::mutex> lock(m_queueMutex);
        // Once shutdown has begun no new part leaves: what is unsent is
        // staged instead.
        if (m_closed || m_closing.load())
            return false;
        part = m_queue->takePart(kPartSize);
        next = m_queue->peek(kPartSize);
    }
    if (part.empty())
        return true;
    std::string body;
    HttpTransport::Result result;
    const bool encoded = m_ahead->take(part, body) || m_encoder->encodePart(part, body);
    // The records behind this part are compressed while it is at the
    // server; they are used if they are still what goes next.
    if (!next.empty())
        m_ahead->start(std::move(next));
    if (encoded)
        result = m_transport->post(m_serverUrl, body);
    if (result.attempted && !result.delivered())
        Checks::print("SensorsAnalytics SDK send failed: " + result.text);
    const std::lock_guard<std::mutex> lock(m_queueMutex);
    if (result.delivered()) {
        m_queue->confirmPart();
        m_retryWait = m_retryFirst;
        m_retryAt = Clock::time_point{};
        m_lastFailure = Clock::time_point{};
        return true;
    }
    m_queue->returnPart();
    // The worker tries again on its own, later and later while the server
    // keeps failing.
    m_lastFailure = Clock::now();
    m_retryAt = m_lastFailure + m_retryWait;
    m_retryWait = std::min(m_retryWait * 2, m_retryLongest);
    m_deliveryWanted = true;
    return false;
}

void Client::shutdown()
{
    const std::lock_guard<std::mutex> once(m_shutdownMutex);
    // No part leaves after this; the one in flight, if any, finishes first
    // (its records are either confirmed or back in the queue when the file
    // is written).
    {
        const std::lock_guard<std::mutex> lock(m_queueMutex);
        m_closing.store(true);
        m_wake.notify_all();
    }
    if (m_worker.joinable())
        m_worker.join();
    const std::lock_guard<std::mutex> sending(m_sendMutex);
    const std::lock_guard<std::mutex> lock(m_queueMutex);
    if (m_closed)
        return;
    m_closed = true;
    m_queue->close();
}

std::size_t Client::queueLength() const
{
    const std::lock_guard<std::mutex> lock(m_queueMutex);
    return m_queue->size();
}

std::vector<std::string> Client::queuedRecords() const
{
    const std::lock_guard<std::mutex> lock(m_queueMutex);
    return m_queue->records();
}

std::string Client::distinctId() const
{
    const std::lock_guard<std::mutex> lock(m_propertiesMutex);
    return m_distinctId;
}

} // namespace platform::analytics
