#pragma once

#include <QByteArray>
#include <QString>

#include "app/EnvironmentFile.h"
#include "app/PackageLoader.h"
#include "platform/graphics/GraphicsProbe.h"

#include <QStringList>

#include <future>
#include <vector>

class QQmlApplicationEngine;

namespace bridge {
class ZTUtil;
}

namespace app {
class CommandLine;
class SingleInstance;
} // namespace app

namespace host {

// The process from its first instruction to the end of teardown: reads the
// flags and environment files, chooses the graphics back end, claims the
// single instance, registers the UI packages, publishes the bridge and the
// script globals, loads the UI and runs the event loop.
class HostStartup final
{
public:
    HostStartup(int argc, char **argv);

    // Returns the process exit status.
    int run();

    // The default content of the two configuration files.
    static const QString &defaultFlags();
    static const QString &defaultEnvironment();
    // The default environment line for a host running as root or not: only
    // root needs the browser's "--no-sandbox".
    static QString defaultEnvironmentFor(bool runsAsRoot);

    // Applies the lines of an environment file: "NAME:value" sets NAME; a line
    // with no colon or more than one is ignored.
    static void applyEnvironment(const QString &text);
    // The same under rules (content keys, browser/webSecurity); returns the
    // log lines of what was refused. What was refused or changed also goes
    // to the trust record.
    static QStringList applyEnvironment(const QString &text, const app::EnvironmentFile::Rules &rules);

private:
    // --help, --version, --dump-api and usage errors: prints and sets the
    // exit status; false when the host is to start.
    bool answerWithoutStarting(const app::CommandLine &options, int *status);
    // Registers one package (or takes the unpacked UI folder for "ui.rcc");
    // the result carries its report line.
    static app::PackageLoader::Result registerPackage(const QString &name, const QString &dataFolder,
                                                 const QString &qmlDir);
    // "ui.rcc: signature verified, version 2, <path>" and the like.
    static QString verdictOf(const app::PackageLoader::Result &result);
    // The start-up line of a UI run from a folder, which is packed in memory
    // so that it resolves its types and imports as the packed package does.
    static QString qmlFolderLine(const QString &qmlDir);
    // Starts the embedded browser now when the UI about to load uses it;
    // the start-up report's line on what was decided and why.
    static QString startBrowserIfUsed(const QString &dataFolder, const QString &qmlDir);
    static void reportAlreadyRunning(const app::SingleInstance &claim);
    std::future<platform::GraphicsProbe::Result> startGraphicsProbe() const;
    void chooseGraphicsBackEnd(std::future<platform::GraphicsProbe::Result> probe);
    void enterSoftwareMode();
    void armCrashHandler();
    // Marks the trace when the UI's window has shown its first frame.
    static void traceFirstFrame(QQmlApplicationEngine *engine);
    static void startSpeechAfterFirstFrame(QQmlApplicationEngine *engine, bridge::ZTUtil *bridge);

    int m_argc;
    char **m_argv;
    bool m_isDebug = false;
    bool m_isForceSoftwareMode = false;
    bool m_isSoftwareMode = false;
    QString m_appName;
    // The application object's arguments; owns the strings m_argvPointers
    // points into, with a null entry after the last.
    std::vector<QByteArray> m_arguments;
    std::vector<char *> m_argvPointers;
    int m_appArgc = 0;
};

} // namespace host
