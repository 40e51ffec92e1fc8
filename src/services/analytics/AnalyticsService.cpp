/*
 * Passes analytics calls to one process-wide client, after checking them against the deployment's
 * settings. A start call first reads the on/off switch and the list of permitted servers; if
 * either refuses, it returns before a client is created. Otherwise it fills the client's options,
 * creates the client, and then registers the properties that go with events. Tracking wraps the
 * event text in a single property and either requests background delivery or flushes before
 * returning. The service object holds no data of its own, so all service objects act on the same
 * client.
 */
#include "services/analytics/AnalyticsService.h"

#include "platform/analytics/GlobalClient.h"

#include "base/DeploymentSettings.h"

#include <QCoreApplication>
#include <QDebug>
#include <QException>
#include <QRegularExpression>
#include <QUrl>

#include <algorithm>

namespace analytics {

using platform::analytics::GlobalClient;
using platform::analytics::Properties;

namespace {

// Returns an owning copy, so the bytes outlive the temporary QByteArray that toUtf8 creates.
std::string utf8(const QString &text)
{
    return text.toUtf8().toStdString();
}

// A whole number of the deployment settings ("analytics/<name>") within
// [lowest, highest]; fallback when unset or out of range, with a warning.
long long countSetting(const QString &name, long long fallback, long long lowest, long long highest)
{
    const QString text = base::DeploymentSettings::value(QStringLiteral("analytics/") + name).trimmed();
    if (text.isEmpty())
        return fallback;
    // Text that is not a number or overflows long long leaves ok false, so it takes the same path
    // as a value out of range. Both bounds are allowed: with 0 to 10000, "10000" is kept and
    // "10001" gives the fallback. The value is replaced, not clamped to the nearer bound.
    bool ok = false;
    const long long value = text.toLongLong(&ok);
    if (!ok || value < lowest || value > highest) {
        qWarning("analytics/%s: \"%s\" is not a whole number from %lld to %lld; %lld it is", qPrintable(name),
                 qPrintable(text), lowest, highest, fallback);
        return fallback;
    }
    return value;
}

} // namespace

AnalyticsService::AnalyticsService(QObject *parent)
    : QObject(parent)
{
}

// The client belongs to the process, not to this object, so destroying one service stops it for
// everyone who uses it.
AnalyticsService::~AnalyticsService()
{
    GlobalClient::shutdown();
}

// Static and free of client calls, so the set can be built without a client. The same distinctId
// that init puts in the client's options is also sent here as $device_id.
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
    // The deployment's controls come first: with analytics off, or a server
    // it does not name, no client exists, nothing is staged and nothing sent.
    if (!enabledSetting()) {
        qWarning("analytics: switched off by analytics/enabled; sensorsInit creates no client");
        return;
    }
    // Read once and used twice, so the address check and the httpsOnly option below follow the
    // same list.
    const QStringList allowed = allowedServersSetting();
    QString why;
    if (!serverAllowed(serverUrl, allowed, &why)) {
        qWarning("analytics: %s; sensorsInit creates no client", qPrintable(why));
        return;
    }
    platform::analytics::ClientOptions options;
    // Plain http stays possible only while no server list is set, which matches the scheme check
    // in serverAllowed.
    options.httpsOnly = !allowed.isEmpty();
    options.stagingFilePath = utf8(stagingFilePath);
    options.serverUrl = utf8(serverUrl);
    options.distinctId = utf8(distinctId);
    options.isLoginId = isLoginId;
    options.capacity = static_cast<std::uint32_t>(maxStagingRecordSize);
    // The options' own defaults serve as fallbacks here and below, so an unset or rejected setting
    // leaves the client's default in place.
    options.retryFirst = retrySetting(QStringLiteral("retryFirstSeconds"), options.retryFirst);
    options.retryLongest = retrySetting(QStringLiteral("retryLongestSeconds"), options.retryLongest);
    options.linger =
        std::chrono::milliseconds(countSetting(QStringLiteral("lingerMs"), options.linger.count(), 0, 10000));
    // The lower bound of 1 means a setting cannot reduce the limit to zero.
    options.memoryLimit = static_cast<std::size_t>(
        countSetting(QStringLiteral("memoryQueueRecords"), static_cast<long long>(options.memoryLimit), 1, 10000000));
    GlobalClient::initialise(options);
    // Must follow initialise, because registering has no effect without a client.
    GlobalClient::registerSuperProperties(presetProperties(distinctId, screenName, screenWidth, screenHeight, facts));
}

bool AnalyticsService::enabledSetting()
{
    const QString text = base::DeploymentSettings::value(QStringLiteral("analytics/enabled")).trimmed().toLower();
    if (text.isEmpty() || text == QLatin1String("true") || text == QLatin1String("1") || text == QLatin1String("on")
        || text == QLatin1String("yes"))
        return true;
    // Reached by any text that does not mean on. The known words for off pass silently; anything
    // else, such as a typing error, also turns analytics off but leaves a warning.
    if (text != QLatin1String("false") && text != QLatin1String("0") && text != QLatin1String("off")
        && text != QLatin1String("no"))
        qWarning("analytics/enabled: \"%s\" is not true or false; analytics stays off", qPrintable(text));
    return false;
}

QStringList AnalyticsService::allowedServersSetting()
{
    // A list, however the settings file wrote it: commas or white space
    // between the entries.
    const QString text = base::DeploymentSettings::value(QStringLiteral("analytics/allowedServers"));
    // Runs of separators count as one, so "a, b" gives two entries. An unset value gives an empty
    // list, which serverAllowed takes as no restriction.
    return text.split(QRegularExpression(QStringLiteral("[,\\s]+")), Qt::SkipEmptyParts);
}

bool AnalyticsService::serverAllowed(const QString &serverUrl, const QStringList &allowed, QString *why)
{
    if (allowed.isEmpty())
        return true;
    const QUrl url(serverUrl, QUrl::StrictMode);
    // Always returns false, so each check can record its reason and leave in one statement. The
    // reason is dropped when the caller passes no why.
    const auto refuse = [&](const QString &reason) {
        if (why)
            *why = reason;
        return false;
    };
    if (!url.isValid() || url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0)
        return refuse(QStringLiteral("\"%1\" is not an https address, and analytics/allowedServers is set")
                          .arg(serverUrl));
    // The user info is removed from the message so that it does not reach the log.
    if (!url.userInfo().isEmpty())
        return refuse(QStringLiteral("\"%1\" carries a user name").arg(url.toDisplayString(QUrl::RemoveUserInfo)));
    const QString host = url.host().toLower();
    const int port = url.port(443);
    // Without the added scheme, "host:8443" would parse with "host" as its scheme. An unusable
    // entry is skipped but still makes the list non-empty, so a list of only such entries refuses
    // every server.
    for (const QString &entry : allowed) {
        // "host", "host:port" or a whole address.
        const QUrl allowedUrl = entry.contains(QLatin1String("://")) ? QUrl(entry) : QUrl(QStringLiteral("https://") + entry);
        if (!allowedUrl.isValid() || allowedUrl.host().isEmpty())
            continue;
        if (allowedUrl.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0)
            continue;
        // Host and port must both match, and a missing port counts as 443 on either side. The
        // entry "host" therefore matches port 443 but not 8443, while "host:8443" matches only
        // 8443. Paths are not compared.
        if (allowedUrl.host().toLower() == host && allowedUrl.port(443) == port)
            return true;
    }
    return refuse(QStringLiteral("%1:%2 is not in analytics/allowedServers").arg(host).arg(port));
}

std::chrono::milliseconds AnalyticsService::retrySetting(const QString &name, std::chrono::milliseconds fallback)
{
    const QString text = base::DeploymentSettings::value(QStringLiteral("analytics/") + name).trimmed();
    if (text.isEmpty())
        return fallback;
    bool ok = false;
    const double seconds = text.toDouble(&ok);
    // Written as !(seconds > 0) so that NaN, for which every comparison is false, is refused along
    // with zero and negatives. The longest wait accepted is one day.
    if (!ok || !(seconds > 0) || seconds > 24 * 3600) {
        qWarning("analytics/%s: \"%s\" is not a number of seconds; %lld ms it is", qPrintable(name),
                 qPrintable(text), static_cast<long long>(fallback.count()));
        return fallback;
    }
    // The cast drops fractions of a millisecond: "1.5" gives 1500 ms, while "0.0004" would give 0
    // and is raised to 1 ms, so the wait is never zero.
    return std::max(std::chrono::milliseconds(1), std::chrono::milliseconds(static_cast<long long>(seconds * 1000)));
}

// Shared by track and trackSync, which differ only in how they start delivery afterwards.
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
        // Rethrows the same exception after logging it, so the caller still has to handle it.
        // Exceptions of other types pass through without a log line.
        throw;
    }
}

bool AnalyticsService::trackSync(const QString &eventName, const QString &eventData)
{
    try {
        const bool queued = trackEvent(eventName, eventData);
        // Flushes even when the event was not queued. The return value reports the queueing only,
        // not whether the flush delivered anything.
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

// Sends the event with no properties of its own and, unlike track, makes no delivery request here.
void AnalyticsService::appInstall()
{
    GlobalClient::trackInstallation("AppInstall", Properties());
}

void AnalyticsService::shutdown()
{
    GlobalClient::shutdown();
}

} // namespace analytics
