#include "app/CommandLine.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>

namespace app {

namespace {

// One parser for parsing and for the help text, so they cannot disagree.
void addOptions(QCommandLineParser &parser)
{
    parser.setApplicationDescription(QStringLiteral(
        "Kestrin Host: runs the course UI from its resource packages (font.rcc, music.rcc, ui.rcc).\n"
        "Options the host does not know are left to the UI, which reads them from Qt.application.arguments."));
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addOption({{QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Print this help and exit.")});
    parser.addOption({QStringLiteral("version"), QStringLiteral("Print the host's version and exit.")});
    parser.addOption({QStringLiteral("qml-dir"),
                      QStringLiteral("Run the UI from an unpacked folder holding common/Main.qml instead of ui.rcc; "
                                     "its qrc:/ URLs resolve into the folder, fonts and music still come from their "
                                     "packages."),
                      QStringLiteral("folder")});
    parser.addOption({QStringLiteral("watch"),
                      QStringLiteral("With --qml-dir: reload the UI in place (as ztutil.restart() does) when a file "
                                     "in the folder changes.")});
    parser.addOption({QStringLiteral("no-error-window"),
                      QStringLiteral("When the UI cannot be loaded, exit at once instead of showing the errors in a "
                                     "window.")});
    parser.addOption({QStringLiteral("qml-debug"),
                      QStringLiteral("Enable Qt's QML debugger and profiler on 127.0.0.1, port 3768 or "
                                     "--qml-debug=<port> (Qt's -qmljsdebugger=port:<port>[,block] works too). "
                                     "Refused when the deployment requires signed content.")});
    parser.addOption({QStringLiteral("dump-api"),
                      QStringLiteral("Print the reference of the script objects ztutil and MyAudioRecorder and "
                                     "exit; format: json, markdown or qmltypes."),
                      QStringLiteral("format")});
}

} // namespace

CommandLine CommandLine::parse(const QStringList &arguments)
{
    QCommandLineParser parser;
    addOptions(parser);
    // parse() reports unknown options as an error; they are the UI's, so only
    // the host's own options are read from the result.
    parser.parse(arguments);

    CommandLine line;
    line.help = parser.isSet(QStringLiteral("help"));
    line.version = parser.isSet(QStringLiteral("version"));
    line.watch = parser.isSet(QStringLiteral("watch"));
    line.noErrorWindow = parser.isSet(QStringLiteral("no-error-window"));
    if (parser.isSet(QStringLiteral("dump-api"))) {
        line.dumpApi = parser.value(QStringLiteral("dump-api"));
        if (line.dumpApi != QLatin1String("json") && line.dumpApi != QLatin1String("markdown")
            && line.dumpApi != QLatin1String("qmltypes"))
            line.error = QStringLiteral("--dump-api: unknown format \"%1\" (json, markdown or qmltypes)")
                             .arg(line.dumpApi);
    }
    if (parser.isSet(QStringLiteral("qml-dir"))) {
        const QString folder = parser.value(QStringLiteral("qml-dir"));
        const QFileInfo info(folder);
        if (folder.isEmpty() || !info.isDir())
            line.error = QStringLiteral("--qml-dir: \"%1\" is not a folder").arg(folder);
        else
            line.qmlDir = QDir::cleanPath(info.absoluteFilePath());
    }
    if (line.watch && line.qmlDir.isEmpty() && line.error.isEmpty())
        line.error = QStringLiteral("--watch needs --qml-dir=<folder>");
    return line;
}

QString CommandLine::helpText()
{
    QCommandLineParser parser;
    addOptions(parser);
    return parser.helpText();
}

QString CommandLine::versionText()
{
    return QStringLiteral("kestrin-host 3.2.2\n");
}

} // namespace app
