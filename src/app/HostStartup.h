#pragma once

#include <QByteArray>
#include <QString>

#include <vector>

namespace bridge {
class ZTUtil;
}

namespace app {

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

private:
    void chooseGraphicsBackEnd();
    void enterSoftwareMode();
    void armCrashHandler(bridge::ZTUtil *bridge);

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

} // namespace app
