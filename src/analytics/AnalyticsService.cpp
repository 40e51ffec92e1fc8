#include "analytics/AnalyticsService.h"

#include "platform/analytics/GlobalClient.h"

#include "app/DeploymentSettings.h"

#include <QCoreApplication>
#include <QDebug>
#include <QException>

#include <algorithm>

namespace analytics {

using platform::analytics::GlobalClient;
using platform::analytics::Properties;

namespace {

std::string utf8(const QString &text)
{
    return text.toUtf8().toStdString();
}

} // namespace

AnalyticsService::AnalyticsService(QObject *parent)
    : QObject(parent)
{
}

AnalyticsService::~AnalyticsService()
{
    GlobalClient::shutdown();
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
    options.retryFirst = retrySetting(QStringLiteral("retryFirstSeconds"), options.retryFirst);
    options.retryLongest = retrySetting(QStringLiteral("retryLongestSeconds"), options.retryLongest);
    GlobalClient::initialise(options);
    GlobalClient::registerSuperProperties(presetProperties(distinctId, screenName, screenWidth, screenHeight, facts));
}

std::chrono::milliseconds AnalyticsService::retrySetting(const QString &name, std::chrono::milliseconds fallback)
{
    const QString text = app::DeploymentSettings::value(QStringLiteral("analytics/") + name).trimmed();
    if (text.isEmpty())
        return fallback;
    bool ok = false;
    const double seconds = text.toDouble(&ok);
    if (!ok || !(seconds > 0) || seconds > 24 * 3600) {
        qWarning("analytics/%s: \"%s\" is not a number of seconds; %lld ms it is", qPrintable(name),
                 qPrintable(text), static_cast<long long>(fallback.count()));
        return fallback;
    }
    return std::max(std::chrono::milliseconds(1), std::chrono::milliseconds(static_cast<long long>(seconds * 1000)));
}

bool AnalyticsService::trackEvent(const QString &eventName, const QString &eventData)
{
    Properties properties;
    properties.setString("data", utf8(eventData));
    return GlobalClient::track(utf8(eventName), properties);
}

bool AnalyticsService::track(const QString &eventName, const QString &eventData)
{
    try {
        const bool queued = trackEvent(eventName, eventData);
        // Every track asks for delivery, also when this event was dropped:
        // what is queued goes out in the background, together with whatever
        // else is tracked while a part is in flight.
        GlobalClient::requestDelivery();
        return queued;
    } catch (const QException &error) {
        qDebug() << QString::fromLocal8Bit(error.what());
        throw;
    }
}

bool AnalyticsService::trackSync(const QString &eventName, const QString &eventData)
{
    try {
        const bool queued = trackEvent(eventName, eventData);
        GlobalClient::flush();
        return queued;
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

} // namespace analytics
