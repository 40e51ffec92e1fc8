#include "services/net/HttpServerSettings.h"

#include "base/DeploymentSettings.h"

namespace net {

namespace {

// A positive whole number from the settings, or fallback.
qint64 positive(const QString &key, qint64 fallback)
{
    bool ok = false;
    const qint64 value = base::DeploymentSettings::value(key).trimmed().toLongLong(&ok);
    return ok && value > 0 ? value : fallback;
}

} // namespace

HttpServerSettings HttpServerSettings::fromDeployment()
{
    HttpServerSettings settings;
    settings.maxConnections = int(qMin<qint64>(positive(QStringLiteral("server/maxConnections"),
                                                        settings.maxConnections), 1 << 20));
    settings.headerTimeoutMs = int(qMin<qint64>(positive(QStringLiteral("server/headerTimeoutSeconds"), 15), 86400) * 1000);
    settings.idleTimeoutMs = int(qMin<qint64>(positive(QStringLiteral("server/idleTimeoutSeconds"), 60), 86400) * 1000);
    settings.bodyTimeoutMs = int(qMin<qint64>(positive(QStringLiteral("server/bodyTimeoutSeconds"), 30), 86400) * 1000);
    settings.bodyBudgetBytes = qMin<qint64>(positive(QStringLiteral("server/bodyBudgetMiB"), 64), 1 << 20) * 1024 * 1024;
    settings.maxBodyBytes = qMin<qint64>(positive(QStringLiteral("server/maxBodyKiB"), 64), 1 << 20) * 1024;
    settings.minBodyBytesPerSecond = qMin<qint64>(positive(QStringLiteral("server/minBodyBytesPerSecond"),
                                                           settings.minBodyBytesPerSecond), 1LL << 40);
    settings.bodyGraceMs = int(qMin<qint64>(positive(QStringLiteral("server/bodyGraceSeconds"), 5), 86400) * 1000);
    settings.evictionAgeMs = int(qMin<qint64>(positive(QStringLiteral("server/evictionAgeMs"), settings.evictionAgeMs), 86400000));
    settings.maxWaiting = int(qMin<qint64>(positive(QStringLiteral("server/maxWaitingRequests"), settings.maxWaiting), 1 << 20));
    settings.waitTimeoutMs = int(qMin<qint64>(positive(QStringLiteral("server/waitTimeoutSeconds"), 60), 86400) * 1000);
    settings.bindAddress = base::DeploymentSettings::value(QStringLiteral("server/bindAddress")).trimmed();

    const QString origins = base::DeploymentSettings::value(QStringLiteral("server/allowedOrigins"));
    QStringList list;
    for (const QString &origin : origins.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString trimmed = origin.trimmed();
        if (!trimmed.isEmpty())
            list.append(trimmed);
    }
    if (!list.isEmpty())
        settings.allowedOrigins = list;

    const QString checkHost = base::DeploymentSettings::value(QStringLiteral("server/checkHost")).trimmed();
    settings.checkHost = checkHost.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 || checkHost == QLatin1String("1");
    return settings;
}

} // namespace net
