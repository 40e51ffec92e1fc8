#include "app/HostStartup.h"

#include "app/DeploymentSettings.h"
#include "app/Folders.h"
#include "app/MessageLog.h"
#include "app/PackageLoader.h"
#include "app/SingleInstance.h"
#include "bridge/ZTUtil.h"
#include "crash/BreakpadHandler.h"
#include "platform/graphics/GraphicsProbe.h"
#include "speech/SimpleAudioRecorder.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QJSValue>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlError>
#include <QUrl>
#include <QtWebEngine>

#include <memory>

#include <unistd.h>

namespace app {

namespace {

const char kEntryUrl[] = "qrc:///common/Main.qml";

// Product versions of the systems whose hardware path needs the older
// Direct3D 9 back end of ANGLE.
const char *const kAngleD3d9Versions[] = {"7sp1", "7SP1", "7 SP 1", "7", "8", "8.1", "8.2", "8.3"};

} // namespace

const QString &HostStartup::defaultFlags()
{
    static const QString text = QStringLiteral("{\"isDebug\":false}");
    return text;
}

const QString &HostStartup::defaultEnvironment()
{
    static const QString text = defaultEnvironmentFor(::geteuid() == 0);
    return text;
}

QString HostStartup::defaultEnvironmentFor(bool runsAsRoot)
{
    QString text = QStringLiteral(
        "QTWEBENGINE_CHROMIUM_FLAGS:--ignore-gpu-blacklist --autoplay-policy=no-user-gesture-required "
        "--disable-web-security --enable-quic");
    // The browser's sandbox refuses to start as root; for everyone else it
    // stays on.
    if (runsAsRoot)
        text += QStringLiteral(" --no-sandbox");
    return text;
}

HostStartup::HostStartup(int argc, char **argv)
    : m_argc(argc)
    , m_argv(argv)
{
}

void HostStartup::applyEnvironment(const QString &text)
{
    const QStringList lines = text.split(QLatin1Char('\n'), Qt::KeepEmptyParts);
    for (const QString &line : lines) {
        if (line.isEmpty())
            continue;
        const QStringList parts = line.split(QLatin1Char(':'), Qt::KeepEmptyParts);
        if (parts.size() != 2)
            continue;
        qputenv(parts.at(0).toLocal8Bit().constData(), parts.at(1).toLocal8Bit());
    }
}

void HostStartup::enterSoftwareMode()
{
    if (m_isSoftwareMode)
        return;
    m_isSoftwareMode = true;
    m_arguments.emplace_back("--enable-webgl-software-rendering");
    // Without a GPU, Qt Quick must not try OpenGL at all (the embedded
    // browser aborts when it does on a platform without GL), so the scene
    // graph uses its software renderer; an explicit choice is kept.
    if (!qEnvironmentVariableIsSet("QT_QUICK_BACKEND"))
        qputenv("QT_QUICK_BACKEND", "software");
}

void HostStartup::chooseGraphicsBackEnd()
{
    if (m_isForceSoftwareMode) {
        qputenv("QT_OPENGL", "software");
        enterSoftwareMode();
        return;
    }
    const std::unique_ptr<platform::GraphicsProbe> probe = platform::GraphicsProbe::create();
    const platform::GraphicsProbe::Result result = probe->probe();
    if (result.libraryLoaded)
        qDebug().noquote() << QStringLiteral("d3d9加载成功");
    if (result.outcome != platform::GraphicsProbe::Outcome::Capabilities || !result.hardwareTransformAndLighting) {
        enterSoftwareMode();
        return;
    }
    qputenv("QT_OPENGL", "angle");
    const QString version = bridge::ZTUtil::instance()->productVersion();
    for (const char *candidate : kAngleD3d9Versions) {
        if (version == QLatin1String(candidate)) {
            qputenv("QT_ANGLE_PLATFORM", "d3d9");
            break;
        }
    }
}

int HostStartup::run()
{
    // 0. Deployment settings before anything copies the environment: the
    // snapshot takes the overrides out of it.
    DeploymentSettings::load();

    // 1. The bridge first: everything else reaches it. Teardown runs these in
    // reverse order of declaration, so the bridge goes last.
    const std::unique_ptr<bridge::ZTUtil> bridge = std::make_unique<bridge::ZTUtil>();
    const std::unique_ptr<speech::SimpleAudioRecorder> recorder = std::make_unique<speech::SimpleAudioRecorder>();

    // 2-4. Flags file, shared by both application names.
    const QString roamingRoot = Folders::roamingRoot();
    const QString flagsPath = Folders::kestrinRoot(roamingRoot) + QStringLiteral("/urls.txt");
    const QString flags = bridge->readString(flagsPath);
    if (!flags.isEmpty()) {
        m_isDebug = PackageLoader::readFlag(flags, QStringLiteral("isDebug"));
        m_isForceSoftwareMode = PackageLoader::readFlag(flags, QStringLiteral("isForceSoftwareMode"));
    } else {
        bridge->writeString(defaultFlags(), flagsPath);
    }
    m_appName = PackageLoader::applicationName(m_isDebug);
    m_isSoftwareMode = false;

    // 6-7. Log and environment file in the data folder.
    const QString dataFolder = Folders::dataFolder(roamingRoot, m_appName);
    bridge->initLog(dataFolder + QStringLiteral("/log.txt"));
    const QString environmentPath = dataFolder + QStringLiteral("/env_vars.txt");
    QString environment = bridge->readString(environmentPath);
    if (environment.isEmpty()) {
        environment = defaultEnvironment();
        bridge->writeString(environment, environmentPath);
    }

    // 8-10. Arguments, graphics back end, then the environment entries, which
    // override anything the back-end choice set.
    for (int i = 0; i < m_argc; ++i)
        m_arguments.emplace_back(m_argv[i]);
    chooseGraphicsBackEnd();
    applyEnvironment(environment);
    for (QByteArray &argument : m_arguments)
        m_argvPointers.push_back(argument.data());
    m_argvPointers.push_back(nullptr);
    m_appArgc = static_cast<int>(m_arguments.size());
    qDebug().noquote() << QStringLiteral("graphics: software mode %1, QT_OPENGL=%2, QT_ANGLE_PLATFORM=%3, QT_QUICK_BACKEND=%4")
                    .arg(m_isSoftwareMode ? QStringLiteral("on") : QStringLiteral("off"),
                         qEnvironmentVariable("QT_OPENGL"), qEnvironmentVariable("QT_ANGLE_PLATFORM"),
                         qEnvironmentVariable("QT_QUICK_BACKEND"));

    // 11-14. Embedded browser, names, message handler, application object.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QtWebEngine::initialize();
    QCoreApplication::setApplicationName(m_appName);
    QCoreApplication::setApplicationVersion(QStringLiteral("3.2.2"));
    QCoreApplication::setOrganizationName(QStringLiteral("Kestrin"));
    QCoreApplication::setOrganizationDomain(DeploymentSettings::value(QStringLiteral("app/organizationDomain")));
    MessageLog::install();
    DeploymentSettings::warnIfFileExposed();
    const std::unique_ptr<QApplication> application =
        std::make_unique<QApplication>(m_appArgc, m_argvPointers.data());
    QApplication::setApplicationDisplayName(m_appName);

    // 15. One instance only.
    const std::unique_ptr<SingleInstance> singleInstance = std::make_unique<SingleInstance>();
    if (!singleInstance->claim())
        return 0;

    // 16-18. Packages.
    QElapsedTimer startTimer;
    startTimer.start();
    const QString applicationFolder = Folders::applicationFolder();
    qDebug().noquote() << (QStringLiteral("resourcesPath in app:") + applicationFolder);
    QCoreApplication::addLibraryPath(applicationFolder);
    for (const QString &name : PackageLoader::packageNames())
        PackageLoader::registerAtStartup(name, dataFolder);

    // 19-21. Engine, speech service, script globals and context objects.
    const std::unique_ptr<QQmlApplicationEngine> engine = std::make_unique<QQmlApplicationEngine>();
    QJSValue globals = engine->newObject();
    bridge->startMscRecogenizer();
    globals.setProperty(QStringLiteral("isDebug"), m_isDebug);
    globals.setProperty(QStringLiteral("isEditor"), false);
    globals.setProperty(QStringLiteral("isSoftwareMode"), m_isSoftwareMode);
    globals.setProperty(QStringLiteral("canSwitchSoftwareMode"), true);
    globals.setProperty(QStringLiteral("isSupportQtAV"), true);
    globals.setProperty(QStringLiteral("buildInfo"), QStringLiteral("202107161528"));
    globals.setProperty(QStringLiteral("buildVersion"), 2);
    globals.setProperty(QStringLiteral("supportNewGet"), false);
    globals.setProperty(QStringLiteral("supportHostName"), false);
    engine->globalObject().setProperty(QStringLiteral("$"), globals);
    bridge->setEngine(engine.get());
    engine->rootContext()->setContextProperty(QStringLiteral("ztutil"), bridge.get());
    engine->rootContext()->setContextProperty(QStringLiteral("MyAudioRecorder"), recorder.get());

    // 22-24. Load the entry point; a load that yields no root object ends the
    // event loop with -1, and every QML error reaches the log and the UI.
    const QUrl entryUrl(QString::fromLatin1(kEntryUrl));
    QObject::connect(
        engine.get(), &QQmlApplicationEngine::objectCreated, application.get(),
        [entryUrl](QObject *object, const QUrl &url) {
            // The engine reports "qrc:/common/Main.qml" for "qrc:///common/Main.qml".
            if (!object && url.scheme() == entryUrl.scheme() && url.path() == entryUrl.path())
                QCoreApplication::exit(-1);
        },
        Qt::QueuedConnection);
    QObject::connect(engine.get(), &QQmlApplicationEngine::warnings, application.get(),
                     [bridgeObject = bridge.get()](const QList<QQmlError> &errors) {
                         for (const QQmlError &error : errors) {
                             const QString text = QStringLiteral("qml exception:") + error.toString();
                             qWarning().noquote() << text;
                             bridgeObject->invokeRootOnZtError(text);
                             bridgeObject->writeLog(text, QString());
                         }
                     });
    engine->load(entryUrl);

    // 25. Crash capture.
    armCrashHandler(bridge.get());

    // 26-28.
    qDebug().noquote() << (QStringLiteral("start time:") + QString::number(startTimer.elapsed()) + QStringLiteral("ms"));
    bridge->writeLog(QStringLiteral("app started"), QString());
    return application->exec();
}

void HostStartup::armCrashHandler(bridge::ZTUtil *bridge)
{
    // Armed only now, after the UI has loaded: faults of earlier start-up
    // steps are not captured. Dumps of an earlier run are not sent anywhere,
    // so they go.
    crash::BreakpadHandler *handler = crash::BreakpadHandler::instance();
    handler->setDumpPath(Folders::localDataFolder() + QStringLiteral("/crashs"));
    handler->setBridge(bridge);
    if (handler->hasDumps())
        handler->removeDumps();
}

} // namespace app
