#include "platform/analytics/PartEncoderAhead.h"

#include "platform/analytics/BatchEncoder.h"

namespace platform::analytics {

PartEncoderAhead::PartEncoderAhead()
    : m_encoder(std::make_unique<BatchEncoder>())
    , m_thread([this] { run(); })
{
}

PartEncoderAhead::~PartEncoderAhead()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

void PartEncoderAhead::start(std::vector<std::string> records)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // A job still being encoded finishes first; its records are not
    // replaced under it.
    m_changed.wait(lock, [this] { return !m_pending || m_done; });
    m_records = std::move(records);
    m_body.clear();
    m_pending = true;
    m_done = false;
    m_ok = false;
    lock.unlock();
    m_changed.notify_all();
}

bool PartEncoderAhead::take(const std::vector<std::string> &records, std::string &body)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_pending)
        return false;
    m_changed.wait(lock, [this] { return m_done; });
    const bool usable = m_ok && m_records == records;
    if (usable)
        body = std::move(m_body);
    m_pending = false;
    m_done = false;
    m_records.clear();
    m_body.clear();
    lock.unlock();
    m_changed.notify_all();
    return usable;
}

void PartEncoderAhead::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_stop || (m_pending && !m_done); });
        if (m_stop)
            return;
        // The records stay put while the job runs: start() and take() wait
        // for m_done before they touch them.
        const std::vector<std::string> &records = m_records;
        lock.unlock();
        std::string body;
        const bool ok = m_encoder->encodePart(records, body);
        lock.lock();
        m_body = std::move(body);
        m_ok = ok;
        m_done = true;
        m_changed.notify_all();
    }
}

} // namespace platform::analytics
