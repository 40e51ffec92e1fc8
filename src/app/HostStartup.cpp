#include "app/HostStartup.h"

#include "app/BridgeReference.h"
#include "app/CommandLine.h"
#include "app/DeploymentSettings.h"
#include "app/Folders.h"
#include "app/MessageLog.h"
#include "app/PackageLoader.h"
#include "app/QmlFolderInterceptor.h"
#include "app/QmlFolderWatcher.h"
#include "app/SingleInstance.h"
#include "app/StartupReport.h"
#include "app/StartupTrace.h"
#include "bridge/ExtractionJournal.h"
#include "bridge/FileServices.h"
#include "bridge/ZTUtil.h"
#include "crash/BreakpadHandler.h"
#include "device/SystemInfo.h"
#include "platform/graphics/GraphicsProbe.h"
#include "platform/process/ProcessFacts.h"
#include "speech/SimpleAudioRecorder.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoopLocker>
#include <QFileInfo>
#include <QJSValue>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlError>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QTextStream>
#include <QUrl>
#include <QtWebEngine>

#include <future>
#include <memory>
#include <system_error>


namespace app {

namespace {

const char kEntryUrl[] = "qrc:///common/Main.qml";

// Quiet time after the last edit before --watch reloads (ui/watchSettleMs).
constexpr int kDefaultWatchSettleMs = 200;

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
    static const QString text = defaultEnvironmentFor(platform::runsPrivileged());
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

std::future<platform::GraphicsProbe::Result> HostStartup::startGraphicsProbe() const
{
    // Forced software mode loads no graphics library at all.
    if (m_isForceSoftwareMode)
        return {};
    // Loading a driver takes a while; the log and the environment file are
    // read meanwhile, as nothing in them depends on it. Without a thread to
    // spare, the probe runs when its answer is needed.
    const auto probe = [] { return platform::GraphicsProbe::create()->probe(); };
    try {
        return std::async(std::launch::async, probe);
    } catch (const std::system_error &) {
        return std::async(std::launch::deferred, probe);
    }
}

void HostStartup::chooseGraphicsBackEnd(std::future<platform::GraphicsProbe::Result> probe)
{
    if (m_isForceSoftwareMode) {
        qputenv("QT_OPENGL", "software");
        enterSoftwareMode();
        return;
    }
    const platform::GraphicsProbe::Result result = probe.get();
    if (result.libraryLoaded)
        qDebug().noquote() << QStringLiteral("d3d9加载成功");
    if (result.outcome != platform::GraphicsProbe::Outcome::Capabilities || !result.hardwareTransformAndLighting) {
        enterSoftwareMode();
        return;
    }
    qputenv("QT_OPENGL", "angle");
    const QString version = device::SystemInfo::productVersion();
    for (const char *candidate : kAngleD3d9Versions) {
        if (version == QLatin1String(candidate)) {
            qputenv("QT_ANGLE_PLATFORM", "d3d9");
            break;
        }
    }
}

bool HostStartup::answerWithoutStarting(const CommandLine &options, int *status)
{
    QTextStream out(stdout);
    QTextStream err(stderr);
    if (!options.error.isEmpty()) {
        err << "kestrin-host: " << options.error << "\n(see kestrin-host --help)\n";
        *status = 2;
        return true;
    }
    if (options.help) {
        // The parser names the program after the application object's first
        // argument; the product's name reads better than a build path.
        int argc = 1;
        char name[] = "kestrin-host";
        char *argv[] = {name, nullptr};
        const QCoreApplication application(argc, argv);
        out << CommandLine::helpText();
        *status = 0;
        return true;
    }
    if (options.version) {
        out << CommandLine::versionText();
        *status = 0;
        return true;
    }
    if (!options.dumpApi.isEmpty()) {
        out.flush();
        const QByteArray text = BridgeReference::render(options.dumpApi);
        fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stdout);
        *status = 0;
        return true;
    }
    return false;
}

int HostStartup::run()
{
    // 0. Deployment settings before anything copies the environment: the
    // snapshot takes the overrides out of it.
    DeploymentSettings::load();

    // The host's own options that answer without starting anything: nothing
    // is read or written, and a running copy is not disturbed.
    QStringList argumentList;
    for (int i = 0; i < m_argc; ++i)
        argumentList << QString::fromLocal8Bit(m_argv[i]);
    const CommandLine options = CommandLine::parse(argumentList);
    int status = 0;
    if (answerWithoutStarting(options, &status))
        return status;

    // 1. The bridge first: everything else reaches it. Teardown runs these in
    // reverse order of declaration, so the bridge goes last.
    const std::unique_ptr<bridge::ZTUtil> bridge = std::make_unique<bridge::ZTUtil>();
    // Crash alerts end just before the bridge does: a fault in the rest of
    // the teardown is still reported.
    bool crashAlertsArmed = false;
    const auto endCrashAlerts = qScopeGuard([&crashAlertsArmed] {
        if (crashAlertsArmed)
            crash::BreakpadHandler::instance()->setAlertsEnabled(false);
    });
    const std::unique_ptr<speech::SimpleAudioRecorder> recorder = std::make_unique<speech::SimpleAudioRecorder>();
    StartupTrace::mark("bridge and recorder created");

    // 2-4. Flags file, shared by both application names.
    const QString roamingRoot = Folders::roamingRoot();
    const QString flagsPath = Folders::kestrinRoot(roamingRoot) + QStringLiteral("/urls.txt");
    const QString flags = bridge::FileServices::readString(flagsPath);
    if (!flags.isEmpty()) {
        m_isDebug = PackageLoader::readFlag(flags, QStringLiteral("isDebug"));
        m_isForceSoftwareMode = PackageLoader::readFlag(flags, QStringLiteral("isForceSoftwareMode"));
    } else {
        bridge::FileServices::writeString(defaultFlags(), flagsPath);
    }
    m_appName = PackageLoader::applicationName(m_isDebug);
    m_isSoftwareMode = false;
    std::future<platform::GraphicsProbe::Result> graphicsProbe = startGraphicsProbe();
    StartupTrace::mark("flags read");

    // One instance only, claimed before the log is opened: a second start
    // must leave the running copy's log and files as they are.
    const std::unique_ptr<SingleInstance> singleInstance =
        std::make_unique<SingleInstance>(Folders::kestrinRoot(roamingRoot));
    if (!singleInstance->claim()) {
        reportAlreadyRunning(*singleInstance);
        return 0;
    }
    StartupTrace::mark("single instance claimed");

    // 6-7. Log and environment file in the data folder.
    const QString dataFolder = Folders::dataFolder(roamingRoot, m_appName);
    MessageLog::initLog(dataFolder + QStringLiteral("/log.txt"));
    const QString environmentPath = dataFolder + QStringLiteral("/env_vars.txt");
    QString environment = bridge::FileServices::readString(environmentPath);
    if (environment.isEmpty()) {
        environment = defaultEnvironment();
        bridge::FileServices::writeString(environment, environmentPath);
    }
    StartupTrace::mark("log opened, environment file read");
    // An archive extraction that a crash or kill interrupted is finished or
    // undone before the UI can look at its folder.
    bridge::ExtractionJournal::setPendingFolder(dataFolder + QStringLiteral("/unzip-pending"));
    bridge::ExtractionJournal::recoverPending();

    // 8-10. Arguments, graphics back end, then the environment entries, which
    // override anything the back-end choice set.
    for (int i = 0; i < m_argc; ++i)
        m_arguments.emplace_back(m_argv[i]);
    chooseGraphicsBackEnd(std::move(graphicsProbe));
    StartupTrace::mark("graphics back end chosen");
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
    StartupTrace::mark("embedded browser initialised");
    QCoreApplication::setApplicationName(m_appName);
    QCoreApplication::setApplicationVersion(QStringLiteral("3.2.2"));
    QCoreApplication::setOrganizationName(QStringLiteral("Kestrin"));
    QCoreApplication::setOrganizationDomain(DeploymentSettings::value(QStringLiteral("app/organizationDomain")));
    MessageLog::install();
    DeploymentSettings::warnIfFileExposed();
    const std::unique_ptr<QApplication> application =
        std::make_unique<QApplication>(m_appArgc, m_argvPointers.data());
    QApplication::setApplicationDisplayName(m_appName);
    StartupTrace::mark("application object created");

    // 16-18. Packages.
    QElapsedTimer startTimer;
    startTimer.start();
    const QString applicationFolder = Folders::applicationFolder();
    qDebug().noquote() << (QStringLiteral("resourcesPath in app:") + applicationFolder);
    QCoreApplication::addLibraryPath(applicationFolder);
    const std::unique_ptr<StartupReport> report = std::make_unique<StartupReport>();
    // Held from a --watch reload until a UI is up again: the old window goes
    // with the reload, and without a new one Qt would end the program as
    // after the last window was closed.
    std::unique_ptr<QEventLoopLocker> reloadHold;
    PackageLoader::setUiFolder(options.qmlDir);
    for (const QString &name : PackageLoader::packageNames()) {
        const QString line = registerPackage(name, dataFolder, options.qmlDir);
        qInfo().noquote() << line;
        // Written at once rather than through the pool, so the report stands
        // in order right after the start stamp.
        MessageLog::appendLine(dataFolder + QStringLiteral("/log.txt"), line);
        report->addLine(line);
    }
    StartupTrace::mark("packages registered");
    // An unpacked UI folder answers for the UI's qrc: URLs; it must outlive
    // the engine, so it is made first.
    std::unique_ptr<QmlFolderInterceptor> folderInterceptor;
    if (!options.qmlDir.isEmpty())
        folderInterceptor = std::make_unique<QmlFolderInterceptor>(options.qmlDir);

    // 19-21. Engine, speech service, script globals and context objects.
    const std::unique_ptr<QQmlApplicationEngine> engine = std::make_unique<QQmlApplicationEngine>();
    if (folderInterceptor)
        engine->setUrlInterceptor(folderInterceptor.get());
    QJSValue globals = engine->newObject();
    StartupTrace::mark("engine created");
    bridge->startMscRecogenizer();
    StartupTrace::mark("speech service started");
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
    const QUrl mappedEntryUrl = folderInterceptor ? folderInterceptor->mapped(entryUrl) : QUrl();
    const bool watching = options.watch;
    const bool errorWindowAllowed = !options.noErrorWindow;
    QObject::connect(
        engine.get(), &QQmlApplicationEngine::objectCreated, application.get(),
        [entryUrl, mappedEntryUrl, watching, errorWindowAllowed, reportObject = report.get(),
         hold = &reloadHold](QObject *object, const QUrl &url) {
            // The engine reports "qrc:/common/Main.qml" for "qrc:///common/Main.qml".
            const bool isEntry = (url.scheme() == entryUrl.scheme() && url.path() == entryUrl.path())
                                 || (mappedEntryUrl.isValid() && url == mappedEntryUrl);
            if (!isEntry)
                return;
            if (object) {
                hold->reset();
                return;
            }
            if (watching) {
                // An author's edit broke the UI: the next save may mend it.
                qInfo().noquote() << QStringLiteral("the UI did not load; waiting for the next change");
                return;
            }
            if (errorWindowAllowed && reportObject->showErrorWindow()) {
                // Closing the window ends the program with -1.
                qInfo().noquote() << QStringLiteral("the UI did not load; the error window stays until it is closed");
                return;
            }
            QCoreApplication::exit(-1);
        },
        Qt::QueuedConnection);
    QObject::connect(engine.get(), &QQmlApplicationEngine::warnings, application.get(),
                     [bridgeObject = bridge.get(), reportObject = report.get()](const QList<QQmlError> &errors) {
                         for (const QQmlError &error : errors) {
                             const QString text = QStringLiteral("qml exception:") + error.toString();
                             qWarning().noquote() << text;
                             reportObject->addLine(text);
                             bridgeObject->invokeRootOnZtError(text);
                             bridgeObject->writeLog(text, QString());
                         }
                     });
    std::unique_ptr<QmlFolderWatcher> watcher;
    if (options.watch) {
        bool ok = false;
        int settleMs = DeploymentSettings::value(QStringLiteral("ui/watchSettleMs")).toInt(&ok);
        if (!ok || settleMs < 0)
            settleMs = kDefaultWatchSettleMs;
        watcher = std::make_unique<QmlFolderWatcher>(options.qmlDir, settleMs);
        QObject::connect(watcher.get(), &QmlFolderWatcher::changed, bridge.get(),
                         [bridgeObject = bridge.get(), hold = &reloadHold](const QString &path) {
                             qInfo().noquote() << (QStringLiteral("reload on change:") + path);
                             if (!*hold)
                                 *hold = std::make_unique<QEventLoopLocker>();
                             bridgeObject->restart();
                         });
    }
    engine->load(entryUrl);
    StartupTrace::mark("entry point loaded");

    // 25. Crash capture.
    armCrashHandler();
    crashAlertsArmed = true;

    // 26-28.
    qDebug().noquote() << (QStringLiteral("start time:") + QString::number(startTimer.elapsed()) + QStringLiteral("ms"));
    bridge->writeLog(QStringLiteral("app started"), QString());
    StartupTrace::mark("crash handler armed, start logged");
    if (StartupTrace::enabled())
        traceFirstFrame(engine.get());
    const int exitStatus = application->exec();
    StartupTrace::mark("event loop ended");
    return exitStatus;
}

void HostStartup::traceFirstFrame(QQmlApplicationEngine *engine)
{
    const QList<QObject *> roots = engine->rootObjects();
    QQuickWindow *window = roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(roots.constFirst());
    if (!window)
        return;
    const auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = QObject::connect(window, &QQuickWindow::frameSwapped, window, [connection] {
        StartupTrace::mark("first frame");
        QObject::disconnect(*connection);
    });
}

QString HostStartup::registerPackage(const QString &name, const QString &dataFolder, const QString &qmlDir)
{
    if (name != QLatin1String("ui.rcc") || qmlDir.isEmpty())
        return PackageLoader::describe(PackageLoader::registerAtStartup(name, dataFolder), dataFolder);
    if (!QFileInfo::exists(qmlDir + QStringLiteral("/common/Main.qml")))
        return QStringLiteral("package ui.rcc: not registered; the folder %1 (--qml-dir) lacks common/Main.qml")
            .arg(qmlDir);
    return QStringLiteral("package ui.rcc: not registered; the UI comes from the folder %1 (--qml-dir)").arg(qmlDir);
}

void HostStartup::reportAlreadyRunning(const SingleInstance &claim)
{
    // Said on standard error only: the log file is the running copy's.
    QTextStream err(stderr);
    err << "kestrin-host: already running";
    if (claim.ownerPid() > 0)
        err << " (pid " << claim.ownerPid() << ")";
    err << " for " << QFileInfo(claim.lockPath()).absolutePath() << "; this start ends\n";
}

void HostStartup::armCrashHandler()
{
    // Armed only now, after the UI has loaded: faults of earlier start-up
    // steps are not captured. Dumps of an earlier run are not sent anywhere,
    // so they go.
    crash::BreakpadHandler *handler = crash::BreakpadHandler::instance();
    handler->setDumpPath(Folders::localDataFolder() + QStringLiteral("/crashs"));
    handler->setAlertsEnabled(true);
    if (handler->hasDumps())
        handler->removeDumps();
}

} // namespace app
