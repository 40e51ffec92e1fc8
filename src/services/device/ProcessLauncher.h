#pragma once

#include "base/ContentPolicy.h"

#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace device {

// Starts other programs for the UI: the installer of a new version (after
// which the application quits so the installer can replace it), programs
// with arguments, and a program chosen by path. All of them run detached and
// outlive this process.
class ProcessLauncher final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ProcessLauncher)

public:
    explicit ProcessLauncher(QObject *parent = nullptr);
    ~ProcessLauncher() override;

    // Starts the installer appFile, or failing that hands it to the desktop's
    // handler for its file type; on success asks the application to quit with
    // exit code 0 and returns true. Every step is logged. When content keys
    // are configured the installer must pass the content policy: what starts
    // is its verified private copy, and a refused one is not opened at all.
    bool updateNewApp(const QString &appFile);

    // The signature policy for installers (from the deployment settings
    // unless set).
    void setContentSettings(const base::ContentPolicy::Settings &settings);

    // Starts path with the arguments; the outcome is not reported.
    static void startProcess(const QString &path, const QStringList &arguments);

    // Starts appPathOrUrl, with command as its one argument when not empty.
    // A failure is told to the user through uiTip.
    bool openApp(const QString &appPathOrUrl, const QString &command);

    // The monitored update process, if one was ever set: disconnected, killed
    // and released. The host starts its installers detached, so normally none.
    void releaseUpdateProcess();
    QProcess *updateProcess() const;

    static void logProcessStarted();
    static void logProcessError(QProcess::ProcessError error);

signals:
    void uiTip(QString str);

private:
    QPointer<QProcess> m_updateProcess;
    base::ContentPolicy::Settings m_contentSettings;
};

} // namespace device
