// The bridge's members for the network diagnostics suite.

#include "bridge/ZTUtil.h"

#include "base/DeploymentSettings.h"
#include "services/diag/NetworkDiagnostics.h"

namespace bridge {

QString ZTUtil::getNetworkInfo()
{
    return m_diagnostics->networkInfo();
}

void ZTUtil::pingDetection(int count, QString destIp)
{
    if (!FailureCause::checkPositive(this, "pingDetection", "count", count, &m_cause)) {
        // The UI waits for its ping notice: it gets the refusal.
        invokeRootOnNetWorkDetection(QStringLiteral("ping"), m_cause.toVariant().value(QStringLiteral("text")).toString());
        return;
    }
    invokeRootOnNetWorkDetection(QStringLiteral("ping"), m_diagnostics->ping(count, destIp));
}

void ZTUtil::downloadDetection(QString url, QString saveName)
{
    m_diagnostics->startDownloadCheck(url, saveName, getWritablePath());
}

void ZTUtil::pushOssDetection(QString uid, QString ossFolder)
{
    m_diagnostics->startUploadCheck(uid, ossFolder, getWritablePath());
}

QString ZTUtil::getLocalIP()
{
    return diag::NetworkDiagnostics::localIp();
}

void ZTUtil::postDetection()
{
    m_diagnostics->startPostCheck(base::DeploymentSettings::value(QStringLiteral("live/host")), getWritablePath());
}

} // namespace bridge
