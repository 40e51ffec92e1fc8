#pragma once

#include <QString>
#include <QStringList>

namespace app {

// The host's own command-line options. Everything else on the command line
// belongs to the UI (which reads Qt.application.arguments) or to Qt, so
// unknown options are passed over, not refused.
class CommandLine final
{
public:
    static CommandLine parse(const QStringList &arguments);

    // The text --help prints (needs the application object for the program name).
    static QString helpText();
    // The text --version prints.
    static QString versionText();

    bool help = false;
    bool version = false;
    // --qml-dir=<folder>: run the UI from an unpacked folder holding
    // common/Main.qml instead of "ui.rcc" (absolute path; empty when unset).
    QString qmlDir;
    // --watch: reload the UI in place when a file under qmlDir changes.
    bool watch = false;
    // --no-error-window: a start-up that cannot load the UI exits at once.
    bool noErrorWindow = false;
    // --dump-api=json|markdown|qmltypes: print the bridge reference and exit.
    QString dumpApi;
    // A usage error (unknown --dump-api format, missing folder); empty if none.
    QString error;
};

} // namespace app
