#include "HostRunner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSettings>
#include <QTest>
#include <QUrl>

#include <csignal>

HostRunner::HostRunner()
    : m_environment(QProcessEnvironment::systemEnvironment())
    , m_program(QStringLiteral(KESTRIN_HOST_BINARY))
{
    QDir().mkpath(home());
    QDir().mkpath(tempFolder());
    QDir().mkpath(m_root.path() + QStringLiteral("/run"));
    QFile::setPermissions(m_root.path() + QStringLiteral("/run"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    // Nothing of the developer's own session leaks in.
    for (const char *name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_DIRS",
                             "QT_OPENGL", "QT_ANGLE_PLATFORM", "QT_QUICK_BACKEND", "QTWEBENGINE_CHROMIUM_FLAGS",
                             "DISPLAY", "WAYLAND_DISPLAY"})
        m_environment.remove(QString::fromLatin1(name));
    const QStringList names = m_environment.keys();
    for (const QString &name : names) {
        if (name.startsWith(QLatin1String("KESTRIN_")))
            m_environment.remove(name);
    }
    m_environment.insert(QStringLiteral("HOME"), home());
    m_environment.insert(QStringLiteral("TMPDIR"), tempFolder());
    m_environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_root.path() + QStringLiteral("/run"));
    m_environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    m_environment.insert(QStringLiteral("KESTRIN_SETTINGS"), settingsPath());
    writeFile(settingsPath(), "[app]\norganizationDomain=kestrin.test\n");
}

HostRunner::~HostRunner()
{
    if (isRunning()) {
        m_process->kill();
        m_process->waitForFinished(5000);
    }
}

QString HostRunner::home() const { return m_root.path() + QStringLiteral("/home"); }
QString HostRunner::roamingRoot() const { return home() + QStringLiteral("/.local/share"); }
QString HostRunner::tempFolder() const { return m_root.path() + QStringLiteral("/tmp"); }
QString HostRunner::settingsPath() const { return m_root.path() + QStringLiteral("/kestrin.ini"); }

QString HostRunner::dataFolder(const QString &appName) const
{
    return roamingRoot() + QStringLiteral("/Kestrin/") + appName;
}

void HostRunner::sameUserAs(const HostRunner &other)
{
    setEnvironment(QStringLiteral("HOME"), other.home());
    setEnvironment(QStringLiteral("TMPDIR"), other.tempFolder());
    setEnvironment(QStringLiteral("KESTRIN_SETTINGS"), other.settingsPath());
}

void HostRunner::setEnvironment(const QString &name, const QString &value) { m_environment.insert(name, value); }
void HostRunner::unsetEnvironment(const QString &name) { m_environment.remove(name); }

void HostRunner::setSetting(const QString &key, const QString &value)
{
    QSettings settings(settingsPath(), QSettings::IniFormat);
    settings.setValue(key, value);
}

QString HostRunner::testUiPackage(const QString &variant)
{
    return QStringLiteral(KESTRIN_TEST_UI_DIR) + QLatin1Char('/') + variant + QStringLiteral(".rcc");
}

void HostRunner::installTestUi(const QString &appName, const QString &variant)
{
    const QString target = dataFolder(appName) + QStringLiteral("/ui.rcc");
    QDir().mkpath(QFileInfo(target).absolutePath());
    QFile::remove(target);
    QFile::copy(testUiPackage(variant), target);
}

void HostRunner::setCase(const QByteArray &qml)
{
    m_casePath = home() + QStringLiteral("/e2e-case.qml");
    writeFile(m_casePath, qml);
}

void HostRunner::useHostCopyIn(const QString &folder)
{
    QDir().mkpath(folder);
    const QString copy = folder + QStringLiteral("/kestrin-host");
    QFile::remove(copy);
    QFile::copy(QStringLiteral(KESTRIN_HOST_BINARY), copy);
    m_program = copy;
}

bool HostRunner::start(const QStringList &arguments)
{
    m_process = std::make_unique<QProcess>();
    m_process->setProcessEnvironment(m_environment);
    m_process->setWorkingDirectory(m_root.path());
    QStringList args = arguments;
    if (!m_casePath.isEmpty())
        args << QStringLiteral("--e2e-case=") + QUrl::fromLocalFile(m_casePath).toString();
    QObject::connect(m_process.get(), &QProcess::readyReadStandardError, m_process.get(),
                     [this] { collectOutput(); });
    QObject::connect(m_process.get(), &QProcess::readyReadStandardOutput, m_process.get(),
                     [this] { collectOutput(); });
    m_process->start(m_program, args);
    return m_process->waitForStarted(10000);
}

void HostRunner::collectOutput()
{
    if (!m_process)
        return;
    m_stdout += m_process->readAllStandardOutput();
    const QByteArray chunk = m_process->readAllStandardError();
    m_stderr += chunk;
    m_pendingLine += chunk;
    int newline = -1;
    while ((newline = m_pendingLine.indexOf('\n')) >= 0) {
        const QByteArray line = m_pendingLine.left(newline);
        m_pendingLine.remove(0, newline + 1);
        // The test UI reports as console.info("E2E " + percent-encoded JSON),
        // which the host prints as a quoted debug line.
        const int at = line.indexOf("E2E ");
        if (at < 0)
            continue;
        QByteArray encoded = line.mid(at + 4);
        const int quote = encoded.indexOf('"');
        if (quote >= 0)
            encoded.truncate(quote);
        const QJsonObject event = QJsonDocument::fromJson(QByteArray::fromPercentEncoding(encoded.trimmed())).object();
        if (!event.isEmpty())
            m_events.append(event);
    }
}

bool HostRunner::waitForExit(int timeoutMs)
{
    if (!m_process)
        return false;
    const bool finished = QTest::qWaitFor([this] { return m_process->state() == QProcess::NotRunning; }, timeoutMs);
    collectOutput();
    return finished;
}

bool HostRunner::waitForEvent(const QString &kind, int timeoutMs)
{
    return QTest::qWaitFor(
        [this, &kind] {
            collectOutput();
            return !events(kind).isEmpty() || !isRunning();
        },
        timeoutMs)
        && !events(kind).isEmpty();
}

bool HostRunner::waitForStandardError(const QByteArray &text, int timeoutMs)
{
    return QTest::qWaitFor(
        [this, &text] {
            collectOutput();
            return m_stderr.contains(text) || !isRunning();
        },
        timeoutMs)
        && m_stderr.contains(text);
}

void HostRunner::kill()
{
    if (isRunning()) {
        ::kill(static_cast<pid_t>(m_process->processId()), SIGKILL);
        waitForExit(10000);
    }
}

void HostRunner::terminate()
{
    if (isRunning())
        m_process->terminate();
}

qint64 HostRunner::processId() const { return m_process ? m_process->processId() : 0; }
int HostRunner::exitCode() const { return m_process ? m_process->exitCode() : -1; }
QProcess::ExitStatus HostRunner::exitStatus() const { return m_process ? m_process->exitStatus() : QProcess::CrashExit; }
bool HostRunner::isRunning() const { return m_process && m_process->state() != QProcess::NotRunning; }
QByteArray HostRunner::standardError() const { return m_stderr; }
QByteArray HostRunner::standardOutput() const { return m_stdout; }

QList<QJsonObject> HostRunner::events(const QString &kind) const
{
    if (kind.isEmpty())
        return m_events;
    QList<QJsonObject> matching;
    for (const QJsonObject &event : m_events) {
        if (event.value(QStringLiteral("kind")).toString() == kind)
            matching.append(event);
    }
    return matching;
}

QJsonObject HostRunner::lastEvent(const QString &kind) const
{
    const QList<QJsonObject> matching = events(kind);
    return matching.isEmpty() ? QJsonObject() : matching.constLast();
}

QJsonValue HostRunner::lastReport(const QString &kind) const
{
    return lastEvent(kind).value(QStringLiteral("data"));
}

QByteArray HostRunner::readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void HostRunner::writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(content);
}
