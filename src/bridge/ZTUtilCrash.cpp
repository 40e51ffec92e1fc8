// The bridge's members for crash reports and the crash test.

#include "bridge/ZTUtil.h"

#include "services/crash/BreakpadHandler.h"
#include "services/crash/CrashTest.h"

namespace bridge {

bool ZTUtil::setBreakpadUserId(QString userId)
{
    crash::BreakpadHandler::instance()->setUserId(userId);
    return true;
}

void ZTUtil::triggerCrashTest(int crashType)
{
    crash::CrashTest::trigger(crashType);
}

void ZTUtil::triggerCrashTest()
{
    triggerCrashTest(1);
}

} // namespace bridge
