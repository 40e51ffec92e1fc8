#pragma once

#include "platform/analytics/Properties.h"

#include <QObject>
#include <QString>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace analytics {

// Machine facts the preset properties carry; the bridge gathers them.
struct SystemFacts
{
    QString osVersion;
    QString kernelType;
    QString kernelVersion;
    QString osName;
    QString sysBit;
    QString cpuName;
    QString cpuArch;
    QString displayCard;
};

// What the analytics bridge methods do: hands the UI's calls to the
// process's analytics client, with the host's preset properties, and runs
// asynchronous tracking on Qt's global thread pool.
class AnalyticsService final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AnalyticsService)

public:
    explicit AnalyticsService(QObject *parent = nullptr);
    // Stops the client (unsent records stay in the staging file) and waits
    // for the tasks this service started.
    ~AnalyticsService() override;

    // Initialises the client unless one exists, then registers the preset
    // properties (with no client that has no effect).
    void init(const QString &stagingFilePath, const QString &serverUrl, const QString &distinctId,
              bool isLoginId, int maxStagingRecordSize, const QString &screenName, int screenWidth,
              int screenHeight, const SystemFacts &facts);

    // Tracks the event with the string property "data" = eventData and
    // flushes, on a pool thread; then calls done, if given, on that thread
    // with whether the event was queued.
    void track(const QString &eventName, const QString &eventData, std::function<void(bool)> done = {});
    // The same on the calling thread; returns after the flush.
    bool trackSync(const QString &eventName, const QString &eventData);
    void login(const QString &userId);
    void appInstall();
    void shutdown();

    // Blocks until every task started by track() has finished.
    void waitForTasks();

    // The properties every event carries, in the order they are registered.
    static platform::analytics::Properties presetProperties(const QString &distinctId, const QString &screenName,
                                                            int screenWidth, int screenHeight,
                                                            const SystemFacts &facts);

private:
    static bool trackAndFlush(const QString &eventName, const QString &eventData);

    class TrackTask;
    struct Tasks
    {
        std::mutex mutex;
        std::condition_variable idle;
        int running = 0;
    };
    std::shared_ptr<Tasks> m_tasks;
};

} // namespace analytics
