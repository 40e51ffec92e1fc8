#include "analytics/AnalyticsService.h"

#include "platform/analytics/GlobalClient.h"

#include <QCoreApplication>
#include <QDebug>
#include <QException>
#include <QRunnable>
#include <QThreadPool>

#if defined(__SANITIZE_THREAD__)
#define KESTRIN_TSAN_ANNOTATIONS
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
#endif

namespace analytics {

using platform::analytics::GlobalClient;
using platform::analytics::Properties;

namespace {

std::string utf8(const QString &text)
{
    return text.toUtf8().toStdString();
}

} // namespace

// One sensorsTrack call on the global pool. It counts as running from the
// moment it is handed to the pool until it ends, so that waitForTasks() also
// covers tasks that have not started yet.
class AnalyticsService::TrackTask final : public QRunnable
{
public:
    TrackTask(std::shared_ptr<Tasks> tasks, QString eventName, QString eventData, std::function<void(bool)> done)
        : m_tasks(std::move(tasks))
        , m_eventName(std::move(eventName))
        , m_eventData(std::move(eventData))
        , m_done(std::move(done))
    {
        const std::lock_guard<std::mutex> lock(m_tasks->mutex);
        ++m_tasks->running;
        handOver();
    }

    ~TrackTask() override
    {
        const std::lock_guard<std::mutex> lock(m_tasks->mutex);
        if (--m_tasks->running == 0)
            m_tasks->idle.notify_all();
    }

    void run() override
    {
        takeOver();
        const bool queued = trackAndFlush(m_eventName, m_eventData);
        if (m_done)
            m_done(queued);
    }

private:
    // The pool hands a task to its thread under Qt's own lock, which a
    // thread sanitizer cannot see in an uninstrumented Qt; these tell it.
    void handOver()
    {
#ifdef KESTRIN_TSAN_ANNOTATIONS
        __tsan_release(this);
#endif
    }
    void takeOver()
    {
#ifdef KESTRIN_TSAN_ANNOTATIONS
        __tsan_acquire(this);
#endif
    }

    std::shared_ptr<Tasks> m_tasks;
    const QString m_eventName;
    const QString m_eventData;
    const std::function<void(bool)> m_done;
};

AnalyticsService::AnalyticsService(QObject *parent)
    : QObject(parent)
    , m_tasks(std::make_shared<Tasks>())
{
}

AnalyticsService::~AnalyticsService()
{
    // Queued tasks that start after this find no client and do nothing; the
    // staging file already holds whatever is unsent.
    GlobalClient::shutdown();
    waitForTasks();
}

Properties AnalyticsService::presetProperties(const QString &distinctId, const QString &screenName, int screenWidth,
                                              int screenHeight, const SystemFacts &facts)
{
    Properties preset;
    preset.setString("$os", "Windows");
    preset.setString("$app_version", utf8(QCoreApplication::applicationVersion()));
    preset.setString("$device_id", utf8(distinctId));
    preset.setString("$os_version", utf8(facts.osVersion));
    preset.setString("$app_name", "tessalylearning");
    preset.setString("$app_id", "com.tovralab.numberwise");
    preset.setString("kernel_type", utf8(facts.kernelType));
    preset.setString("kernel_version", utf8(facts.kernelVersion));
    preset.setString("os_name", utf8(facts.osName));
    preset.setString("sys_bit", utf8(facts.sysBit));
    preset.setString("cpu_name", utf8(facts.cpuName));
    preset.setString("cpu_arch", utf8(facts.cpuArch));
    preset.setString("screen_name", utf8(screenName));
    preset.setInteger("$screen_width", screenWidth);
    preset.setInteger("$screen_height", screenHeight);
    preset.setString("display_card", utf8(facts.displayCard));
    return preset;
}

void AnalyticsService::init(const QString &stagingFilePath, const QString &serverUrl, const QString &distinctId,
                            bool isLoginId, int maxStagingRecordSize, const QString &screenName, int screenWidth,
                            int screenHeight, const SystemFacts &facts)
{
    platform::analytics::ClientOptions options;
    options.stagingFilePath = utf8(stagingFilePath);
    options.serverUrl = utf8(serverUrl);
    options.distinctId = utf8(distinctId);
    options.isLoginId = isLoginId;
    options.capacity = static_cast<std::uint32_t>(maxStagingRecordSize);
    GlobalClient::initialise(options);
    GlobalClient::registerSuperProperties(presetProperties(distinctId, screenName, screenWidth, screenHeight, facts));
}

bool AnalyticsService::trackAndFlush(const QString &eventName, const QString &eventData)
{
    Properties properties;
    properties.setString("data", utf8(eventData));
    const bool queued = GlobalClient::track(utf8(eventName), properties);
    GlobalClient::flush();
    return queued;
}

void AnalyticsService::track(const QString &eventName, const QString &eventData, std::function<void(bool)> done)
{
    auto task = std::make_unique<TrackTask>(m_tasks, eventName, eventData, std::move(done));
    try {
        QThreadPool::globalInstance()->start(task.get());
        task.release(); // the pool deletes it when it has run
    } catch (const QException &error) {
        qDebug() << QString::fromLocal8Bit(error.what());
        throw;
    }
}

bool AnalyticsService::trackSync(const QString &eventName, const QString &eventData)
{
    try {
        return trackAndFlush(eventName, eventData);
    } catch (const QException &error) {
        qDebug() << QString::fromLocal8Bit(error.what());
        throw;
    }
}

void AnalyticsService::login(const QString &userId)
{
    GlobalClient::login(utf8(userId));
}

void AnalyticsService::appInstall()
{
    GlobalClient::trackInstallation("AppInstall", Properties());
}

void AnalyticsService::shutdown()
{
    GlobalClient::shutdown();
}

void AnalyticsService::waitForTasks()
{
    std::unique_lock<std::mutex> lock(m_tasks->mutex);
    m_tasks->idle.wait(lock, [this] { return m_tasks->running == 0; });
}

} // namespace analytics
