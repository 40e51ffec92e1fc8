#pragma once

#include "platform/analytics/Properties.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>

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
// process's analytics client, with the host's preset properties. Tracking
// records and stages the event on the calling thread (cheap: building the
// record and appending a line to the staging file), so an event is safe once
// the call returns; only its delivery happens later, on the client's worker.
class AnalyticsService final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AnalyticsService)

public:
    explicit AnalyticsService(QObject *parent = nullptr);
    // Stops the client; unsent records stay in the staging file.
    ~AnalyticsService() override;

    // Initialises the client unless one exists, then registers the preset
    // properties (with no client that has no effect).
    void init(const QString &stagingFilePath, const QString &serverUrl, const QString &distinctId,
              bool isLoginId, int maxStagingRecordSize, const QString &screenName, int screenWidth,
              int screenHeight, const SystemFacts &facts);

    // Tracks the event with the string property "data" = eventData and wakes
    // the background delivery. True when the event was queued.
    bool track(const QString &eventName, const QString &eventData);
    // Tracks the event and flushes on the calling thread at once, whatever
    // the delivery back-off; returns after a flush that includes the event.
    bool trackSync(const QString &eventName, const QString &eventData);
    void login(const QString &userId);
    void appInstall();
    void shutdown();

    // The properties every event carries, in the order they are registered.
    static platform::analytics::Properties presetProperties(const QString &distinctId, const QString &screenName,
                                                            int screenWidth, int screenHeight,
                                                            const SystemFacts &facts);

    // Whether the deployment lets analytics run ("analytics/enabled", on
    // when unset); a text that is not a switch turns it off, with a warning.
    static bool enabledSetting();
    // Whether events may go to serverUrl: any address when
    // "analytics/allowedServers" is unset; otherwise only an https address
    // whose host (and port, when an entry names one) an entry names. Entries
    // are host names, "host:port" or https addresses. why says what refused it.
    static bool serverAllowed(const QString &serverUrl, const QStringList &allowed, QString *why = nullptr);
    static QStringList allowedServersSetting();

    // A retry wait of the deployment settings ("analytics/<name>", in
    // seconds, fractions allowed); fallback when unset or not positive.
    static std::chrono::milliseconds retrySetting(const QString &name, std::chrono::milliseconds fallback);

private:
    static bool trackEvent(const QString &eventName, const QString &eventData);
};

} // namespace analytics
