#pragma once

#include "platform/crashcapture/CrashCapture.h"

#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>

namespace crash {

// The process's crash capture: installs the platform's crash capture on the
// crash folder, hears about every dump it writes, and sends the crash alert.
// Dumps stay on the machine; the host deletes them at the next start.
class BreakpadHandler final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(BreakpadHandler)

public:
    // The one handler of the process, created on first use and never
    // destroyed. Safe from any thread.
    static BreakpadHandler *instance();

    // The host uses instance(); tests make handlers of their own. The newest
    // handler is the one dumps report to.
    explicit BreakpadHandler(QObject *parent = nullptr);
    ~BreakpadHandler() override;

    // Resolves path (a relative one against the application folder), creates
    // the folder and installs the crash capture there. A folder that cannot
    // be created is logged and changes nothing. Once installed, the capture
    // stays installed until the process ends; a later call moves it to the
    // new folder.
    void setDumpPath(const QString &path);
    // Crash alerts are sent only while the host is running with its UI: the
    // start-up enables them once the UI has loaded and disables them before
    // the teardown removes what an alert reads.
    void setAlertsEnabled(bool enabled);
    // The user id the next crash alert carries (the latest one set).
    void setUserId(const QString &userId);

    // Names of the "*.dmp" files in the crash folder.
    QStringList dumpFileList() const;
    bool hasDumps() const;
    // Deletes every file dumpFileList() names; failures are ignored.
    void removeDumps();

    // Turns core files off for this process and what it starts (RLIMIT_CORE
    // 0, soft and hard): a core holds the whole memory, settings secrets
    // included, where the dump this handler writes holds stacks only. The
    // process stays dumpable, so the capture can still read /proc/self.
    // Returns false when the limit could not be set.
    static bool disableCoreDumps();

    // Composes the crash alert and posts it to the configured webhook. The
    // user id goes with it only when crash/sendUserId is on.
    // Runs on the crash handler thread; needs no event loop of another thread.
    void sendCrashAlert();

    // The accepted crash folder, empty until setDumpPath succeeds.
    QString dumpPath() const;
    bool isInstalled() const;

    // A relative path joined to applicationFolder, then cleaned.
    static QString resolveDumpPath(const QString &path, const QString &applicationFolder);

    // The capture's reserve and stop wait from the deployment settings
    // (crash/reservedDescriptors, crash/threadStopTimeoutMs); a missing or
    // malformed value keeps the default.
    static platform::CrashCapture::Options captureOptions();

    // The capture's callback: logs the outcome, sends the alert whether or
    // not the dump was written, and returns succeeded.
    static bool onMinidumpWritten(const char *dumpFolder, const char *dumpId, void *context, bool succeeded);

private:
    // Installed by the first successful setDumpPath and never deleted.
    platform::CrashCapture *m_capture = nullptr;
    std::atomic<bool> m_alertsEnabled{false};
    std::atomic<bool> m_sendUserId{true}; // crash/sendUserId
    // The GUI thread writes these while a crash alert may read them on the
    // handler thread.
    mutable QMutex m_lock;
    QString m_dumpPath;
    QString m_userId;
};

} // namespace crash
