#include "app/StartupReport.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QWindow>

namespace app {

namespace {

const char kWindowUrl[] = "qrc:/kestrin-host/StartupErrorWindow.qml";

} // namespace

StartupReport::StartupReport(QObject *parent)
    : QObject(parent)
{
}

StartupReport::~StartupReport() = default;

void StartupReport::addLine(const QString &line)
{
    m_lines.append(line);
}

QStringList StartupReport::lines() const
{
    return m_lines;
}

bool StartupReport::platformHasNoScreen()
{
    const QString platform = QGuiApplication::platformName();
    return platform == QLatin1String("offscreen") || platform == QLatin1String("minimal");
}

bool StartupReport::showErrorWindow()
{
    if (platformHasNoScreen())
        return false;
    m_windowEngine = std::make_unique<QQmlApplicationEngine>();
    m_windowEngine->rootContext()->setContextProperty(QStringLiteral("startupLines"), m_lines);
    // The window's own Qt.exit(-1) reaches the application through the
    // engine's exit signal, which QQmlApplicationEngine connects itself.
    m_windowEngine->load(QUrl(QString::fromLatin1(kWindowUrl)));
    const QList<QObject *> roots = m_windowEngine->rootObjects();
    if (roots.isEmpty() || !qobject_cast<QWindow *>(roots.constFirst())) {
        m_windowEngine.reset();
        return false;
    }
    return true;
}

} // namespace app
