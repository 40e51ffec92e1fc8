// The bridge's members for analytics events.

#include "bridge/ZTUtil.h"

#include "bridge/ZTUtilSupport.h"
#include "services/analytics/AnalyticsService.h"

#include <QSysInfo>

namespace bridge {

namespace {

// The machine facts of the analytics preset properties, from the bridge's
// own system-fact methods.
analytics::SystemFacts analyticsFacts(ZTUtil *bridge)
{
    analytics::SystemFacts facts;
    facts.osVersion = bridge->productVersion();
    facts.kernelType = QSysInfo::kernelType();
    facts.kernelVersion = QSysInfo::kernelVersion();
    facts.osName = bridge->prettyProductName();
    facts.sysBit = bridge->osBit();
    facts.cpuName = bridge->cpuName();
    facts.cpuArch = bridge->currentCpuArchitecture();
    facts.displayCard = bridge->displayCard();
    return facts;
}

} // namespace

bool ZTUtil::sensorsInit(QString staging_file_path, QString server_url, QString distinct_id, bool is_login_id,
                         int max_staging_record_size, QString screenName, int screenWidth, int screenHeight)
{
    return guarded(true, [&] {
        m_analytics->init(staging_file_path, server_url, distinct_id, is_login_id, max_staging_record_size,
                          screenName, screenWidth, screenHeight, analyticsFacts(this));
        return true;
    });
}

bool ZTUtil::sensorsTrack(QString eventName, QString eventData)
{
    return guarded(true, [&] { m_analytics->track(eventName, eventData); return true; });
}

bool ZTUtil::sensorsTrackSync(QString eventName, QString eventData)
{
    return guarded(true, [&] { m_analytics->trackSync(eventName, eventData); return true; });
}

bool ZTUtil::sensorsLogin(QString userId)
{
    return guarded(true, [&] { m_analytics->login(userId); return true; });
}

void ZTUtil::sensorsShutdown()
{
    guarded(0, [&] { m_analytics->shutdown(); return 0; });
}

void ZTUtil::sensorsAppInstall()
{
    guarded(0, [&] { m_analytics->appInstall(); return 0; });
}

} // namespace bridge
