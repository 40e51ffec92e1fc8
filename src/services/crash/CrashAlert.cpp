#include "services/crash/CrashAlert.h"

#include "base/Folders.h"
#include "services/files/FileServices.h"
#include "services/device/SystemInfo.h"

#include <QCoreApplication>
#include <QSysInfo>

namespace crash {

namespace {

constexpr double BytesPerGibibyte = 1073741824.0;

QString line(const QString &label, const QString &value)
{
    return label + value + QStringLiteral("】");
}

} // namespace

QString CrashAlert::title()
{
    return QStringLiteral("🚨 PC 客户端崩溃告警 🚨");
}

QString CrashAlert::compose(const CrashAlertFacts &facts)
{
    QStringList lines;
    lines << line(QStringLiteral("【平台："), facts.platform)
          << line(QStringLiteral("【系统版本："), facts.systemVersion)
          << line(QStringLiteral("【内核类型："), facts.kernelType)
          << line(QStringLiteral("【内核版本："), facts.kernelVersion)
          << line(QStringLiteral("【CPU架构："), facts.cpuArchitecture)
          << line(QStringLiteral("【版本号："), facts.appVersion);
    if (facts.freeBytes > 0) {
        lines << line(QStringLiteral("【磁盘剩余空间："),
                      QString::number(double(facts.freeBytes) / BytesPerGibibyte, 'f', 2) + QStringLiteral("GB"));
    }
    lines << line(QStringLiteral("【用户ID："), facts.userId);
    const QString uiVersion = facts.uiVersion.trimmed();
    lines << line(QStringLiteral("【UI版本："), uiVersion.isEmpty() ? QStringLiteral("builtin") : uiVersion);
    lines << line(QStringLiteral("【时间："), facts.time.toString(Qt::ISODate));
    return title() + QLatin1Char('\n') + lines.join(QLatin1Char('\n'));
}

CrashAlertFacts CrashAlert::collect(const QString &drive, const QString &userId)
{
    CrashAlertFacts facts;
    facts.platform = QSysInfo::prettyProductName();
    facts.systemVersion = QSysInfo::productVersion();
    facts.kernelType = QSysInfo::kernelType();
    facts.kernelVersion = QSysInfo::kernelVersion();
    facts.cpuArchitecture = QSysInfo::currentCpuArchitecture();
    facts.appVersion = QCoreApplication::applicationVersion();
    facts.freeBytes = device::SystemInfo::freeSpace(drive);
    facts.userId = userId;
    facts.uiVersion = files::FileServices::readString(base::Folders::writableDataFolder() + QStringLiteral("/ui_version.txt"));
    facts.time = QDateTime::currentDateTime();
    return facts;
}

} // namespace crash
