#include "HostRunner.h"

#include "bridge/ZTUtil.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaMethod>
#include <QTcpServer>
#include <QtTest>

// What a UI author uses: the host's own options, running an unpacked UI
// folder with reload on change, and the generated bridge reference.
class tst_Authoring : public QObject
{
    Q_OBJECT

private slots:
    void answersWithoutStarting_data();
    void answersWithoutStarting();
    void referenceMatchesHost_data();
    void referenceMatchesHost();
    void referenceListsScriptMembers();
    void unpackedFolderWithWatch();
    void siblingTypesAndFolderImports_data();
    void kestrinModule();
    void qmlDebugging_data();
    void qmlDebugging();
    void siblingTypesAndFolderImports();
    void packScript_data();
    void packScript();
};

namespace {

// A copy of the test UI's source folder, for tests that edit or pack it.
QString copyTestUi(const QString &folder)
{
    QDir().mkpath(folder + "/common");
    for (const char *name : {"common/Main.qml", "common/marker.js"})
        QFile::copy(QStringLiteral(KESTRIN_TEST_UI_SOURCE) + '/' + name, folder + '/' + name);
    return folder;
}

} // namespace

void tst_Authoring::answersWithoutStarting_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("output"); // expected on stdout (exit 0) or stderr
    QTest::newRow("help") << QStringList{"--help"} << 0 << QByteArray("Usage: kestrin-host [options]");
    QTest::newRow("version") << QStringList{"--version"} << 0 << QByteArray("kestrin-host 3.2.2\n");
    QTest::newRow("unknown-format") << QStringList{"--dump-api=yaml"} << 2
                                    << QByteArray("--dump-api: unknown format \"yaml\"");
    QTest::newRow("watch-alone") << QStringList{"--watch"} << 2 << QByteArray("--watch needs --qml-dir=<folder>");
    QTest::newRow("no-such-folder") << QStringList{"--qml-dir=/nonexistent/ui"} << 2
                                    << QByteArray("--qml-dir: \"/nonexistent/ui\" is not a folder");
}

// These print and end before start-up touches any file.
void tst_Authoring::answersWithoutStarting()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, output);
    HostRunner host;
    host.installTestUi();
    QVERIFY(host.start(arguments));
    QVERIFY(host.waitForExit(20000));
    QCOMPARE(host.exitCode(), exitCode);
    const QByteArray text = exitCode == 0 ? host.standardOutput() : host.standardError();
    QVERIFY2(text.contains(output), text.constData());
    QVERIFY(host.events().isEmpty());
    QVERIFY(!QFileInfo::exists(host.dataFolder() + "/log.txt"));
    QVERIFY(!QFileInfo::exists(host.roamingRoot() + "/Kestrin/urls.txt"));
}

void tst_Authoring::referenceMatchesHost_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("file");
    QTest::newRow("markdown") << "markdown" << "bridge.md";
    QTest::newRow("qmltypes") << "qmltypes" << "Kestrin/plugins.qmltypes";
}

// The committed reference is what this host prints; regenerate it with
// build/bin/kestrin-host --dump-api=<format> > docs/<file>.
void tst_Authoring::referenceMatchesHost()
{
    QFETCH(QString, format);
    QFETCH(QString, file);
    HostRunner host;
    QVERIFY(host.start({"--dump-api=" + format}));
    QVERIFY(host.waitForExit(20000));
    QCOMPARE(host.exitCode(), 0);
    const QByteArray committed = HostRunner::readFile(QStringLiteral(KESTRIN_DOCS_DIR) + '/' + file);
    QVERIFY2(!committed.isEmpty(), qPrintable(file));
    QCOMPARE(host.standardOutput(), committed);
}

// Every script-callable member of the bridge appears with its argument names.
void tst_Authoring::referenceListsScriptMembers()
{
    HostRunner host;
    QVERIFY(host.start({"--dump-api=json"}));
    QVERIFY(host.waitForExit(20000));
    const QJsonArray objects = QJsonDocument::fromJson(host.standardOutput()).object().value("objects").toArray();
    QCOMPARE(objects.size(), 2);
    const QJsonObject ztutil = objects.at(0).toObject();
    QCOMPARE(ztutil.value("name").toString(), QStringLiteral("ztutil"));
    QCOMPARE(objects.at(1).toObject().value("name").toString(), QStringLiteral("MyAudioRecorder"));

    QStringList listed;
    QJsonArray members = ztutil.value("methods").toArray();
    for (const QJsonValue &signal : ztutil.value("signals").toArray())
        members.append(signal);
    for (const QJsonValue &value : members) {
        QStringList names;
        for (const QJsonValue &parameter : value.toObject().value("parameters").toArray())
            names << parameter.toObject().value("name").toString();
        listed << value.toObject().value("name").toString() + '(' + names.join(',') + ')';
    }
    const QMetaObject &meta = bridge::ZTUtil::staticMetaObject;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod method = meta.method(i);
        if (method.methodType() != QMetaMethod::Signal && method.access() != QMetaMethod::Public)
            continue;
        QStringList names;
        for (const QByteArray &name : method.parameterNames())
            names << QString::fromLatin1(name);
        QVERIFY2(listed.contains(QString::fromLatin1(method.name()) + '(' + names.join(',') + ')'),
                 method.methodSignature().constData());
    }
    // Each member of both objects says what it does.
    for (const QJsonValue &object : objects) {
        for (const char *kind : {"methods", "signals", "properties"}) {
            for (const QJsonValue &member : object.toObject().value(kind).toArray())
                QVERIFY2(!member.toObject().value("description").toString().isEmpty(),
                         qPrintable(object.toObject().value("name").toString() + '.'
                                    + member.toObject().value("name").toString()));
        }
    }
    QVERIFY(listed.contains("writeLog(str,p)"));
    QVERIFY(listed.contains("currDownloadSpeed(speed,unit)"));
}

// --qml-dir runs the test UI unpacked; --watch reloads it in place when a
// file changes, with the bridge and $ kept, and a save that breaks the UI
// leaves the host waiting for the next one.
void tst_Authoring::unpackedFolderWithWatch()
{
    HostRunner host;
    const QString folder = copyTestUi(host.home() + "/my-ui");
    host.setCase(R"(
import QtQuick 2.15
Item {
    property var root
    Component.onCompleted: {
        root.report("state", { "package": root.packageName, "debug": $.isDebug, "bridge": typeof ztutil })
        if (root.packageName === "edited")
            root.done(0)
    }
}
)");
    QVERIFY(host.start({"--qml-dir=" + folder, "--watch"}));
    QVERIFY2(host.waitForEvent("state"), host.standardError().constData());
    QCOMPARE(host.lastReport("state").toObject().value("package"), QJsonValue("testui"));
    const QByteArray err = host.standardError();
    QVERIFY2(err.contains("package ui.rcc: not registered; the UI comes from the folder " + folder.toUtf8()),
             err.constData());
    // No ui.rcc was registered, so the entry point came from the folder.
    QVERIFY(!err.contains("registerResource:" + QFileInfo(QStringLiteral(KESTRIN_HOST_BINARY)).absolutePath().toUtf8()
                          + "/ui.rcc"));

    const QByteArray main = HostRunner::readFile(folder + "/common/Main.qml");
    HostRunner::writeFile(folder + "/common/marker.js", ".pragma library\nvar name = \"edited\"\n");
    HostRunner::writeFile(folder + "/common/Main.qml", "import QtQuick 2.15\nItem {\n");
    const int errorsBefore = host.events("receiveZtError").size();
    QVERIFY2(host.waitForStandardError("the UI did not load; waiting for the next change", 60000),
             host.standardError().constData());
    QVERIFY(host.isRunning());
    // The error screen names the author's file and line; the retired UI's
    // receiveZtError gets nothing of the new load's errors.
    QVERIFY2(host.waitForStandardError("watch: error screen shows " + folder.toUtf8() + "/common/Main.qml:3"),
             host.standardError().constData());
    QCOMPARE(host.events("receiveZtError").size(), errorsBefore);
    HostRunner::writeFile(folder + "/common/Main.qml", main);
    QVERIFY2(host.waitForExit(60000), host.standardError().constData());
    QCOMPARE(host.exitCode(), 0);
    const QJsonObject state = host.lastReport("state").toObject();
    QCOMPARE(state.value("package"), QJsonValue("edited"));
    QCOMPARE(state.value("bridge"), QJsonValue("object"));
    QCOMPARE(state.value("debug"), QJsonValue(false));
    QVERIFY(host.standardError().contains("reload on change:"));
    QVERIFY(host.standardError().contains("reload:" + folder.toUtf8() + " (unpacked folder)"));
    QVERIFY(!host.events("closeWindow").isEmpty());
    QVERIFY(host.standardError().contains("watch: the UI loads again; error screen closed"));
}

void tst_Authoring::siblingTypesAndFolderImports_data()
{
    QTest::addColumn<bool>("packed");
    QTest::newRow("packed") << true;
    QTest::newRow("unpacked") << false;
}

// The usual way to split a UI: a component beside the file that uses it, and
// a folder imported by its relative path. Both resolve the same way whether
// the folder runs packed or with --qml-dir.
void tst_Authoring::siblingTypesAndFolderImports()
{
    QFETCH(bool, packed);
    HostRunner host;
    const QString folder = copyTestUi(host.home() + "/my-ui");
    HostRunner::writeFile(folder + "/common/MyBadge.qml", "import QtQuick 2.15\nItem { property string word: \"badge\" }\n");
    QDir().mkpath(folder + "/common/parts");
    HostRunner::writeFile(folder + "/common/parts/Part.qml", "import QtQuick 2.15\nItem { property string word: \"part\" }\n");
    HostRunner::writeFile(folder + "/common/Page.qml", R"(import QtQuick 2.15
import "parts"
Item {
    property string words: badge.word + "+" + part.word + "+" + Qt.resolvedUrl("parts/Part.qml")
    MyBadge { id: badge }
    Part { id: part }
}
)");
    host.setCase(R"(
import QtQuick 2.15
Item {
    property var root
    Component.onCompleted: {
        var component = Qt.createComponent("qrc:/common/Page.qml")
        if (component.status !== Component.Ready) {
            root.report("page", component.errorString())
        } else {
            root.report("page", component.createObject(this).words)
        }
        root.done(0)
    }
}
)");
    QStringList arguments;
    if (packed) {
        QProcess pack;
        pack.start("bash", {qEnvironmentVariable("KESTRIN_SOURCE_DIR") + "/scripts/pack-ui.sh", folder,
                            host.dataFolder() + "/ui.rcc"});
        QVERIFY(pack.waitForFinished(60000));
        QCOMPARE(pack.exitCode(), 0);
    } else {
        arguments << "--qml-dir=" + folder;
    }
    QVERIFY(host.start(arguments));
    QVERIFY2(host.waitForExit(), host.standardError().constData());
    QCOMPARE(host.exitCode(), 0);
    QCOMPARE(host.lastReport("page").toString(), QStringLiteral("badge+part+qrc:/common/parts/Part.qml"));
}

// "import Kestrin 1.0" gives the context objects under their typed names:
// the very same objects, so state and signals are shared.
void tst_Authoring::kestrinModule()
{
    HostRunner host;
    host.installTestUi();
    host.setCase(R"(
import QtQuick 2.15
import Kestrin 1.0 as K
Item {
    property var root
    Component.onCompleted: {
        root.report("module", { "sameBridge": K.Bridge === ztutil, "sameRecorder": K.Recorder === MyAudioRecorder,
                                "home": K.Bridge.getHomePath() === ztutil.getHomePath(),
                                "file": typeof K.Recorder.getFilePath() })
        root.done(0)
    }
}
)");
    QVERIFY(host.start());
    QVERIFY2(host.waitForExit(), host.standardError().constData());
    QCOMPARE(host.exitCode(), 0);
    const QJsonObject module = host.lastReport("module").toObject();
    QCOMPARE(module.value("sameBridge"), QJsonValue(true));
    QCOMPARE(module.value("sameRecorder"), QJsonValue(true));
    QCOMPARE(module.value("home"), QJsonValue(true));
    QCOMPARE(module.value("file"), QJsonValue("string"));
}

void tst_Authoring::qmlDebugging_data()
{
    QTest::addColumn<QString>("form");  // the option, with %1 for the port
    QTest::newRow("host-option") << "--qml-debug=%1";
    QTest::newRow("qt-option") << "-qmljsdebugger=port:%1";
}

// The QML debugging service listens on the loopback address only, in either
// form of the option, and is refused where signed content is required.
void tst_Authoring::qmlDebugging()
{
    QFETCH(QString, form);
    quint16 port = 0;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    HostRunner host;
    host.installTestUi();
    host.setCase("import QtQuick 2.15\nItem { property var root; Component.onCompleted: root.report(\"up\", true) }\n");
    QVERIFY(host.start({form.arg(port)}));
    QVERIFY2(host.waitForEvent("up"), host.standardError().constData());
    QVERIFY2(host.standardError().contains("QML debugging: listening on 127.0.0.1:" + QByteArray::number(port)),
             host.standardError().constData());
    // The kernel's table of listening sockets: this port on 127.0.0.1 only.
    const QByteArray table = HostRunner::readFile("/proc/net/tcp") + HostRunner::readFile("/proc/net/tcp6");
    const QByteArray portHex = ':' + QByteArray::number(port, 16).toUpper().rightJustified(4, '0') + ' ';
    int listening = 0;
    for (const QByteArray &line : table.split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 3 && fields.at(1).endsWith(portHex.trimmed()) && fields.at(3) == "0A") {
            ++listening;
            QCOMPARE(fields.at(1), "0100007F" + portHex.trimmed());
        }
    }
    QCOMPARE(listening, 1);
    host.terminate();
    QVERIFY(host.waitForExit());

    HostRunner signedOnly;
    signedOnly.installTestUi();
    signedOnly.setSetting("content/requireSignatures", "true");
    QVERIFY(signedOnly.start({form.arg(port)}));
    QVERIFY(signedOnly.waitForExit());
    QCOMPARE(signedOnly.exitCode(), 2);
    QVERIFY2(signedOnly.standardError().contains("QML debugging is refused"), signedOnly.standardError().constData());
}

void tst_Authoring::packScript_data()
{
    QTest::addColumn<QString>("packed"); // the folder handed to the script, under the UI copy
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("said");
    QTest::newRow("package-root") << "" << 0 << QByteArray("2 files from ");
    QTest::newRow("inside-common") << "common" << 1 << QByteArray("has no common/Main.qml");
}

// The README's recipe on a fresh account: the script makes the data folder,
// and the host then runs the package from there.
void tst_Authoring::packScript()
{
    QFETCH(QString, packed);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, said);
    HostRunner host;
    const QString folder = copyTestUi(host.home() + "/my-ui");
    QProcess pack;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", host.home());
    environment.remove("XDG_DATA_HOME");
    pack.setProcessEnvironment(environment);
    pack.start("bash", {qEnvironmentVariable("KESTRIN_SOURCE_DIR") + "/scripts/pack-ui.sh", folder + '/' + packed});
    QVERIFY(pack.waitForFinished(60000));
    QCOMPARE(pack.exitCode(), exitCode);
    const QByteArray output = pack.readAllStandardOutput() + pack.readAllStandardError();
    QVERIFY2(output.contains(said), output.constData());
    if (exitCode != 0) {
        QVERIFY(!QFileInfo::exists(host.dataFolder() + "/ui.rcc"));
        return;
    }
    host.setCase("import QtQuick 2.15\nItem { property var root; Component.onCompleted: root.done(0) }\n");
    QVERIFY(host.start());
    QVERIFY(host.waitForExit());
    QCOMPARE(host.exitCode(), 0);
    QCOMPARE(host.lastReport("loaded").toString(), QStringLiteral("testui"));
    QVERIFY(host.standardError().contains("package ui.rcc: used " + host.dataFolder().toUtf8() + "/ui.rcc"));
}

QTEST_GUILESS_MAIN(tst_Authoring)
#include "tst_authoring.moc"
