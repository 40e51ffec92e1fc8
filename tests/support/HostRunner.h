#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

// Starts the real kestrin-host for an end-to-end test: offscreen, with a
// temporary HOME (so its folders are HOME/.local/share/Kestrin/<name>, and
// its single-instance claim lives there too), its own TMPDIR, its own deployment
// settings, and a test UI package whose Main.qml loads the case given with
// setCase(). The case drives ztutil as a course UI would and reports with
// root.report(kind, data); every report and every root-function call the
// host makes arrives here as an event {"kind": ..., "data": ...}.
class HostRunner
{
public:
    HostRunner();
    ~HostRunner();

    QString home() const;
    QString roamingRoot() const;                              // HOME/.local/share
    QString dataFolder(const QString &appName = QStringLiteral("Rero")) const;
    QString tempFolder() const;                               // the host's TMPDIR
    QString settingsPath() const;                             // its kestrin.ini

    // Runs this host as the same user on the same machine as other: the same
    // HOME, TMPDIR and settings, so both see one set of folders and claims.
    void sameUserAs(const HostRunner &other);

    void setEnvironment(const QString &name, const QString &value);
    void unsetEnvironment(const QString &name);
    void setSetting(const QString &key, const QString &value);

    // Copies the test UI package (variant "testui" or "testui_alt") to
    // dataFolder(appName)/ui.rcc.
    void installTestUi(const QString &appName = QStringLiteral("Rero"),
                       const QString &variant = QStringLiteral("testui"));
    static QString testUiPackage(const QString &variant = QStringLiteral("testui"));

    // The QML of the case: an Item whose `root` property is set to the test
    // UI's window before Component.onCompleted runs. It is kept as
    // HOME/e2e-case.qml, where a host started without arguments finds it too.
    void setCase(const QByteArray &qml);

    // Runs another copy of the host binary (for tests that need an
    // application folder without our bundled packages).
    void useHostCopyIn(const QString &folder);

    bool start(const QStringList &arguments = {});
    bool waitForExit(int timeoutMs = 60000);
    bool waitForEvent(const QString &kind, int timeoutMs = 30000);
    bool waitForStandardError(const QByteArray &text, int timeoutMs = 30000);
    void kill();
    void terminate();

    qint64 processId() const;
    int exitCode() const;
    QProcess::ExitStatus exitStatus() const;
    bool isRunning() const;
    QByteArray standardError() const;
    QByteArray standardOutput() const;
    QList<QJsonObject> events(const QString &kind = QString()) const;
    QJsonObject lastEvent(const QString &kind) const;
    // The "data" of the last event of that kind (undefined when there is none).
    QJsonValue lastReport(const QString &kind) const;

    static QByteArray readFile(const QString &path);
    static void writeFile(const QString &path, const QByteArray &content);

private:
    void collectOutput();

    QTemporaryDir m_root;
    QProcessEnvironment m_environment;
    QString m_program;
    QString m_casePath;
    std::unique_ptr<QProcess> m_process;
    QByteArray m_stderr;
    QByteArray m_stdout;
    QByteArray m_pendingLine;
    QList<QJsonObject> m_events;
};
