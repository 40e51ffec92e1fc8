#pragma once

#include <QDateTime>
#include <QString>

namespace crash {

// What a crash alert reports.
struct CrashAlertFacts
{
    QString platform;        // pretty product name
    QString systemVersion;   // product version
    QString kernelType;
    QString kernelVersion;
    QString cpuArchitecture; // of the running system
    QString appVersion;
    qint64 freeBytes = 0;    // free space of the system drive; 0 or less: unknown
    QString userId;
    QString uiVersion;       // the UI version file's text as read
    QDateTime time;
};

// The plain-text crash alert posted to the chat bot: a title line, then one
// "【label：value】" line per fact.
class CrashAlert final
{
public:
    static QString title();
    static QString compose(const CrashAlertFacts &facts);

    // The facts of this process now: the system's, the free space of drive
    // and the UI version file of the data folder.
    static CrashAlertFacts collect(const QString &drive, const QString &userId);
};

} // namespace crash
