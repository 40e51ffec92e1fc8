#include "host/HostStartup.h"

#include "host/BridgeReference.h"
#include "host/BrowserPreload.h"
#include "app/CommandLine.h"
#include "base/ContentPolicy.h"
#include "base/DeploymentSettings.h"
#include "app/EnvironmentFile.h"
#include "base/Folders.h"
#include "host/KestrinModule.h"
#include "base/MessageLog.h"
#include "app/PackageLoader.h"
#include "host/QmlDebugging.h"
#include "app/QmlFolderInterceptor.h"
#include "app/QmlFolderPackage.h"
#include "app/QmlFolderWatcher.h"
#include "app/SingleInstance.h"
#include "app/StartupReport.h"
#include "base/StartupTrace.h"
#include "app/TrustState.h"
#include "app/WatchErrorScreen.h"
#include "services/files/ExtractionJournal.h"
#include "services/files/FileServices.h"
#include "bridge/ZTUtil.h"
#include "services/crash/BreakpadHandler.h"
#include "services/device/SystemInfo.h"
#include "platform/files/SafeFile.h"
#include "platform/graphics/GraphicsProbe.h"
#include "platform/process/ProcessFacts.h"
#include "services/speech/SimpleAudioRecorder.h"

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
#include <QTimer>
#include <QScopeGuard>
#include <QTextStream>
#include <QUrl>


#include <future>
#include <limits>
#include <memory>
#include <system_error>


namespace host {

namespace {

const char kEntryUrl[] = "qrc:///common/Main.qml";

// Quiet time after the last edit before --watch reloads (ui/watchSettleMs).
constexpr int kDefaultWatchSettleMs = 200;

// Product versions of the systems whose hardware path needs the older
// Direct3D 9 back end of ANGLE.
const char *const kAngleD3d9Versions[] = {"7sp1", "7SP1", "7 SP 1", "7", "8", "8.1", "8.2", "8.3"};

// Why no file can be made in folder (a read-only folder or disk, a full
// one); empty when one can. The probe is a temporary file, removed at once.
QString folderRefusesFiles(const QString &folder)
{
    platform::SafeFile probe(folder + QStringLiteral("/.write-check"));
    const platform::Status opened = probe.open();
    probe.discard();
    return opened ? QString() : opened.errorText();
}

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
    applyEnvironment(text, app::EnvironmentFile::Rules());
}

QStringList HostStartup::applyEnvironment(const QString &text, const app::EnvironmentFile::Rules &rules)
{
    const app::EnvironmentFile::Outcome outcome = app::EnvironmentFile::read(text, defaultEnvironment(), rules);
    for (const auto &[name, value] : outcome.variables)
        qputenv(name.constData(), value);
    app::TrustState &trust = app::TrustState::current();
    trust.refused << outcome.refused;
    trust.notes << outcome.notes;
    QStringList lines;
    for (const QString &line : outcome.refused)
        lines << QStringLiteral("environment file line refused: ") + line;
    return lines;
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

bool HostStartup::answerWithoutStarting(const app::CommandLine &options, int *status)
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
        out << app::CommandLine::helpText();
        *status = 0;
        return true;
    }
    if (options.version) {
        out << app::CommandLine::versionText();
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
    // Secrets live in this process's memory; no core file is to hold them.
    crash::BreakpadHandler::disableCoreDumps();

    // 0. Deployment settings before anything copies the environment: the
    // snapshot takes the overrides out of it.
    base::DeploymentSettings::load();
    // Content trust comes from the snapshot alone; the data folder's files,
    // read next, cannot change it.
    const base::ContentPolicy::Settings trustSettings = base::ContentPolicy::Settings::fromDeployment();
    const bool signaturesRequired = trustSettings.configured && trustSettings.requireSignatures;
    app::TrustState &trust = app::TrustState::current();
    trust.keysConfigured = trustSettings.configured;
    trust.keyCount = int(trustSettings.publicKeys.size());
    trust.signaturesRequired = signaturesRequired;
    trust.settingsError = trustSettings.error;

    // The host's own options that answer without starting anything: nothing
    // is read or written, and a running copy is not disturbed.
    QStringList argumentList;
    for (int i = 0; i < m_argc; ++i)
        argumentList << QString::fromLocal8Bit(m_argv[i]);
    const app::CommandLine options = app::CommandLine::parse(argumentList);
    int status = 0;
    if (answerWithoutStarting(options, &status))
        return status;
    const QmlDebugging::Request qmlDebug = QmlDebugging::parse(argumentList);
    if (qmlDebug.wanted) {
        const QString refused = qmlDebug.error.isEmpty() ? QmlDebugging::refusal() : qmlDebug.error;
        if (!refused.isEmpty()) {
            QTextStream(stderr) << "kestrin-host: " << refused << '\n';
            return 2;
        }
    }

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
    base::StartupTrace::mark("bridge and recorder created");

    // 2-4. Flags file, shared by both application names.
    const QString roamingRoot = base::Folders::roamingRoot();
    const QString flagsPath = base::Folders::kestrinRoot(roamingRoot) + QStringLiteral("/urls.txt");
    const QString flags = files::FileServices::readString(flagsPath);
    if (!flags.isEmpty()) {
        m_isDebug = app::PackageLoader::readFlag(flags, QStringLiteral("isDebug"));
        // The flags file is as easy to drop as any other: while signatures
        // are required it does not choose which data folder (with its own
        // packages and records) is used.
        if (m_isDebug && signaturesRequired) {
            m_isDebug = false;
            trust.notes << QStringLiteral("flags file: \"isDebug\" is ignored while signatures are required");
        }
        m_isForceSoftwareMode = app::PackageLoader::readFlag(flags, QStringLiteral("isForceSoftwareMode"));
    } else {
        files::FileServices::writeString(defaultFlags(), flagsPath);
    }
    m_appName = app::PackageLoader::applicationName(m_isDebug);
    m_isSoftwareMode = false;
    std::future<platform::GraphicsProbe::Result> graphicsProbe = startGraphicsProbe();
    base::StartupTrace::mark("flags read");

    // One instance only, claimed before the log is opened: a second start
    // must leave the running copy's log and files as they are.
    const std::unique_ptr<app::SingleInstance> singleInstance =
        std::make_unique<app::SingleInstance>(base::Folders::kestrinRoot(roamingRoot));
    if (!singleInstance->claim()) {
        reportAlreadyRunning(*singleInstance);
        return 0;
    }
    base::StartupTrace::mark("single instance claimed");
    // What cannot be written is said once, in the report, and to the UI
    // once it is up: a host that cannot keep the child's work must not seem
    // to run normally.
    QStringList storageProblems;
    if (!singleInstance->lockFailure().isEmpty())
        storageProblems << QStringLiteral("storage: the single-instance lock cannot be written: %1")
                               .arg(singleInstance->lockFailure());

    // 6-7. Log and environment file in the data folder.
    const QString dataFolder = base::Folders::dataFolder(roamingRoot, m_appName);
    if (const platform::Status logStarted = base::MessageLog::startLog(dataFolder + QStringLiteral("/log.txt")); !logStarted)
        storageProblems << QStringLiteral("storage: the log cannot be written: %1").arg(logStarted.errorText());
    if (const QString refused = folderRefusesFiles(dataFolder); !refused.isEmpty())
        storageProblems << QStringLiteral("storage: the data folder %1 takes no files: %2").arg(dataFolder, refused);
    for (const QString &problem : qAsConst(storageProblems))
        qWarning().noquote() << problem;
    const QString environmentPath = dataFolder + QStringLiteral("/env_vars.txt");
    QString environment = files::FileServices::readString(environmentPath);
    if (environment.isEmpty()) {
        environment = defaultEnvironment();
        files::FileServices::writeString(environment, environmentPath);
    }
    base::StartupTrace::mark("log opened, environment file read");
    // An archive extraction that a crash or kill interrupted is finished or
    // undone before the UI can look at its folder.
    files::ExtractionJournal::setPendingFolder(dataFolder + QStringLiteral("/unzip-pending"));
    files::ExtractionJournal::recoverPending();

    // 8-10. Arguments, graphics back end, then the environment entries, which
    // override anything the back-end choice set.
    for (int i = 0; i < m_argc; ++i) {
        // Qt would listen on every address for this one: the host starts
        // the debugging server itself.
        if (i > 0 && QmlDebugging::isQtOption(QString::fromLocal8Bit(m_argv[i])))
            continue;
        m_arguments.emplace_back(m_argv[i]);
    }
    chooseGraphicsBackEnd(std::move(graphicsProbe));
    base::StartupTrace::mark("graphics back end chosen");
    app::EnvironmentFile::Rules environmentRules;
    environmentRules.restricted = trustSettings.configured;
    environmentRules.webSecurity = base::DeploymentSettings::flag(QStringLiteral("browser/webSecurity"), false);
    environmentRules.runsAsRoot = platform::runsPrivileged();
    const QStringList environmentLines = applyEnvironment(environment, environmentRules);
    for (const QString &line : environmentLines) {
        qWarning().noquote() << line;
        base::MessageLog::appendLine(dataFolder + QStringLiteral("/log.txt"), line);
    }
    for (QByteArray &argument : m_arguments)
        m_argvPointers.push_back(argument.data());
    m_argvPointers.push_back(nullptr);
    m_appArgc = static_cast<int>(m_arguments.size());
    qDebug().noquote() << QStringLiteral("graphics: software mode %1, QT_OPENGL=%2, QT_ANGLE_PLATFORM=%3, QT_QUICK_BACKEND=%4")
                    .arg(m_isSoftwareMode ? QStringLiteral("on") : QStringLiteral("off"),
                         qEnvironmentVariable("QT_OPENGL"), qEnvironmentVariable("QT_ANGLE_PLATFORM"),
                         qEnvironmentVariable("QT_QUICK_BACKEND"));

    // 11-14. Embedded browser, names, message handler, application object.
    // Contexts are always shared, so that a web view the UI creates later
    // (a package swapped in by a restart, QML loaded at run time) works too;
    // the browser itself is started here only for a UI that uses it.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    const QString browserLine = startBrowserIfUsed(dataFolder, options.qmlDir);
    base::StartupTrace::mark("embedded browser decided");
    QCoreApplication::setApplicationName(m_appName);
    QCoreApplication::setApplicationVersion(QStringLiteral("3.2.2"));
    QCoreApplication::setOrganizationName(QStringLiteral("Kestrin"));
    QCoreApplication::setOrganizationDomain(base::DeploymentSettings::value(QStringLiteral("app/organizationDomain")));
    base::MessageLog::install();
    base::DeploymentSettings::warnIfFileExposed();
    qInfo().noquote() << browserLine;
    const std::unique_ptr<QApplication> application =
        std::make_unique<QApplication>(m_appArgc, m_argvPointers.data());
    QApplication::setApplicationDisplayName(m_appName);
    base::StartupTrace::mark("application object created");

    // 16-18. Packages.
    QElapsedTimer startTimer;
    startTimer.start();
    const QString applicationFolder = base::Folders::applicationFolder();
    qDebug().noquote() << (QStringLiteral("resourcesPath in app:") + applicationFolder);
    QCoreApplication::addLibraryPath(applicationFolder);
    const std::unique_ptr<app::StartupReport> report = std::make_unique<app::StartupReport>();
    // Held from a --watch reload until a UI is up again: the old window goes
    // with the reload, and without a new one Qt would end the program as
    // after the last window was closed.
    std::unique_ptr<QEventLoopLocker> reloadHold;
    const auto reportLine = [&report, &dataFolder](const QString &line) {
        qInfo().noquote() << line;
        // Written at once rather than through the pool, so the report stands
        // in order right after the start stamp.
        base::MessageLog::appendLine(dataFolder + QStringLiteral("/log.txt"), line);
        report->addLine(line);
    };
    // Content that cannot be checked as the deployment asks is not run at
    // all: the start-up report says why, and nothing is registered.
    QString trustStop;
    if (!trustSettings.error.isEmpty())
        trustStop = QStringLiteral("start-up stopped: the content settings cannot be used: ") + trustSettings.error;
    else if (signaturesRequired && !options.qmlDir.isEmpty())
        trustStop = QStringLiteral("start-up stopped: --qml-dir runs an unsigned UI folder, and signatures are "
                                   "required (content/requireSignatures)");
    for (const QString &line : trust.logLines()) {
        if (!line.startsWith(QLatin1String("environment file line refused: ")))
            reportLine(line);
    }
    if (!trustStop.isEmpty()) {
        qCritical().noquote() << trustStop;
        base::MessageLog::appendLine(dataFolder + QStringLiteral("/log.txt"), trustStop);
        report->addLine(trustStop);
        if (!options.noErrorWindow && report->showErrorWindow())
            return application->exec();
        return -1;
    }
    app::PackageLoader::setUiFolder(options.qmlDir);
    for (const QString &name : app::PackageLoader::packageNames()) {
        const app::PackageLoader::Result result = registerPackage(name, dataFolder, options.qmlDir);
        reportLine(result.line);
        trust.packages << verdictOf(result);
    }
    for (const QString &problem : qAsConst(storageProblems))
        report->addLine(problem);
    base::StartupTrace::mark("packages registered");
    // An unpacked UI folder that could not be packed answers for the UI's
    // qrc: URLs file by file; it must outlive the engine, so it is made first.
    std::unique_ptr<app::QmlFolderInterceptor> folderInterceptor;
    if (!options.qmlDir.isEmpty() && app::QmlFolderPackage::currentRegistration().isEmpty())
        folderInterceptor = std::make_unique<app::QmlFolderInterceptor>(options.qmlDir);

    if (qmlDebug.wanted)
        QmlDebugging::start(qmlDebug);

    // 19-21. Engine, speech service, script globals and context objects.
    const std::unique_ptr<QQmlApplicationEngine> engine = std::make_unique<QQmlApplicationEngine>();
    if (folderInterceptor)
        engine->setUrlInterceptor(folderInterceptor.get());
    QJSValue globals = engine->newObject();
    base::StartupTrace::mark("engine created");
    // The speech service starts after the first frame, or at the UI's first
    // startMsc if that comes first (see startSpeechAfterFirstFrame).
    bridge->startSpeechOnFirstUse();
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
    engine->rootContext()->setContextProperty(QStringLiteral("hostTrust"), trust.toVariantMap());
    KestrinModule::registerSingletons(bridge.get(), recorder.get());

    // 22-24. Load the entry point; a load that yields no root object ends the
    // event loop with -1, and every QML error reaches the log and the UI.
    const QUrl entryUrl(QString::fromLatin1(kEntryUrl));
    const QUrl mappedEntryUrl = folderInterceptor ? folderInterceptor->mapped(entryUrl) : QUrl();
    const bool watching = options.watch;
    const bool errorWindowAllowed = !options.noErrorWindow;
    // --watch: a save that does not load shows its errors until one does.
    const std::unique_ptr<app::WatchErrorScreen> errorScreen =
        watching ? std::make_unique<app::WatchErrorScreen>(options.qmlDir) : nullptr;
    QObject::connect(
        engine.get(), &QQmlApplicationEngine::objectCreated, application.get(),
        [entryUrl, mappedEntryUrl, watching, errorWindowAllowed, reportObject = report.get(),
         hold = &reloadHold, screen = errorScreen.get()](QObject *object, const QUrl &url) {
            // The engine reports "qrc:/common/Main.qml" for "qrc:///common/Main.qml".
            const bool isEntry = (url.scheme() == entryUrl.scheme() && url.path() == entryUrl.path())
                                 || (mappedEntryUrl.isValid() && url == mappedEntryUrl);
            if (!isEntry)
                return;
            if (object) {
                if (screen)
                    screen->close();
                hold->reset();
                return;
            }
            if (watching) {
                screen->show();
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
                     [bridgeObject = bridge.get(), reportObject = report.get(),
                      screen = errorScreen.get()](const QList<QQmlError> &errors) {
                         if (screen)
                             screen->addErrors(errors);
                         for (const QQmlError &error : errors) {
                             const QString text = QStringLiteral("qml exception:") + error.toString();
                             qWarning().noquote() << text;
                             reportObject->addLine(text);
                             bridgeObject->invokeRootOnZtError(text);
                             bridgeObject->writeLog(text, QString());
                         }
                     });
    std::unique_ptr<app::QmlFolderWatcher> watcher;
    if (options.watch) {
        const int settleMs = int(base::DeploymentSettings::number(QStringLiteral("ui/watchSettleMs"), kDefaultWatchSettleMs,
                                                            0, std::numeric_limits<int>::max()));
        watcher = std::make_unique<app::QmlFolderWatcher>(options.qmlDir, settleMs);
        QObject::connect(watcher.get(), &app::QmlFolderWatcher::changed, bridge.get(),
                         [bridgeObject = bridge.get(), hold = &reloadHold,
                          screen = errorScreen.get()](const QString &path) {
                             qInfo().noquote() << (QStringLiteral("reload on change:") + path);
                             screen->startLoad();
                             if (!*hold)
                                 *hold = std::make_unique<QEventLoopLocker>();
                             bridgeObject->restart();
                         });
    }
    engine->load(entryUrl);
    base::StartupTrace::mark("entry point loaded");
    startSpeechAfterFirstFrame(engine.get(), bridge.get());
    for (const QString &problem : qAsConst(storageProblems))
        bridge->invokeRootOnZtError(problem);

    // 25. Crash capture.
    armCrashHandler();
    crashAlertsArmed = true;

    // 26-28.
    qDebug().noquote() << (QStringLiteral("start time:") + QString::number(startTimer.elapsed()) + QStringLiteral("ms"));
    bridge->writeLog(QStringLiteral("app started"), QString());
    base::StartupTrace::mark("crash handler armed, start logged");
    if (base::StartupTrace::enabled())
        traceFirstFrame(engine.get());
    const int exitStatus = application->exec();
    base::StartupTrace::mark("event loop ended");
    return exitStatus;
}

void HostStartup::startSpeechAfterFirstFrame(QQmlApplicationEngine *engine, bridge::ZTUtil *bridge)
{
    // The speech service's login loads its models on its worker thread; on
    // a machine with few cores that competes with the UI's first frame, so
    // it starts once the window has been drawn (or when the UI asks for
    // speech first: startMsc starts the service itself).
    const auto start = [bridge] {
        bridge->startSpeechIfIdle();
        base::StartupTrace::mark("speech service started");
    };
    const QList<QObject *> roots = engine->rootObjects();
    QQuickWindow *window = roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(roots.constFirst());
    if (!window || !window->isVisible()) {
        QTimer::singleShot(0, bridge, start);
        return;
    }
    const auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = QObject::connect(window, &QQuickWindow::frameSwapped, bridge, [connection, bridge, start] {
        QObject::disconnect(*connection);
        // After the swap has returned, not inside the render loop's signal.
        QTimer::singleShot(0, bridge, start);
    });
}

void HostStartup::traceFirstFrame(QQmlApplicationEngine *engine)
{
    const QList<QObject *> roots = engine->rootObjects();
    QQuickWindow *window = roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(roots.constFirst());
    if (!window)
        return;
    const auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = QObject::connect(window, &QQuickWindow::frameSwapped, window, [connection] {
        base::StartupTrace::mark("first frame");
        QObject::disconnect(*connection);
    });
}

QString HostStartup::startBrowserIfUsed(const QString &dataFolder, const QString &qmlDir)
{
    bool known = true;
    const QString setting = base::DeploymentSettings::value(QStringLiteral("browser/preload"));
    const BrowserPreload::Mode mode = BrowserPreload::parseMode(setting, &known);
    QString why;
    bool start = false;
    switch (mode) {
    case BrowserPreload::Mode::Always:
        start = true;
        why = QStringLiteral("browser/preload is on");
        break;
    case BrowserPreload::Mode::Never:
        why = QStringLiteral("browser/preload is off");
        break;
    case BrowserPreload::Mode::Auto:
        if (!qmlDir.isEmpty()) {
            start = BrowserPreload::folderUsesBrowser(qmlDir);
            why = QStringLiteral("the folder %1 %2 QtWebEngine").arg(qmlDir, start ? QStringLiteral("imports") : QStringLiteral("does not import"));
            break;
        }
        // Every package the loader may fall back to is looked into: the one
        // that runs is known only once they are checked, after this point.
        for (const QString &folder : {dataFolder, base::Folders::applicationFolder(), base::Folders::distFolder(), base::Folders::distCocosFolder()}) {
            const QString path = folder + QStringLiteral("/ui.rcc");
            if (QFileInfo(path).isFile() && BrowserPreload::packageUsesBrowser(path)) {
                start = true;
                why = path + QStringLiteral(" imports QtWebEngine");
                break;
            }
        }
        if (!start)
            why = QStringLiteral("no UI package imports QtWebEngine");
        break;
    }
    if (!known)
        why += QStringLiteral("; browser/preload \"%1\" is neither auto, true nor false, and reads as auto").arg(setting);
    if (!start)
        return QStringLiteral("embedded browser: not started with the host (%1); a web view created later starts it then")
            .arg(why);
    if (const platform::Status started = BrowserPreload::initialise(base::Folders::applicationFolder()); !started)
        return QStringLiteral("embedded browser: cannot be started with the host (%1: %2); a web view created later "
                              "starts it then")
            .arg(why, started.errorText());
    return QStringLiteral("embedded browser: started with the host (%1)").arg(why);
}

app::PackageLoader::Result HostStartup::registerPackage(const QString &name, const QString &dataFolder,
                                                  const QString &qmlDir)
{
    app::PackageLoader::Result result;
    if (name != QLatin1String("ui.rcc") || qmlDir.isEmpty()) {
        result = app::PackageLoader::registerAtStartup(name, dataFolder);
        result.line = app::PackageLoader::describe(result, dataFolder);
        return result;
    }
    result.name = name;
    if (!QFileInfo::exists(qmlDir + QStringLiteral("/common/Main.qml")))
        result.line = QStringLiteral("package ui.rcc: not registered; the folder %1 (--qml-dir) lacks common/Main.qml")
                          .arg(qmlDir);
    else
        result.line = qmlFolderLine(qmlDir);
    return result;
}

QString HostStartup::qmlFolderLine(const QString &qmlDir)
{
    const QString line = QStringLiteral("package ui.rcc: not registered; the UI comes from the folder %1 (--qml-dir)").arg(qmlDir);
    QString error;
    if (app::QmlFolderPackage::registerFolder(qmlDir, &error))
        return line + QStringLiteral(", packed in memory");
    return line + QStringLiteral(", served file by file since it cannot be packed (%1): sibling types and folder "
                                 "imports will not resolve").arg(error);
}

QString HostStartup::verdictOf(const app::PackageLoader::Result &result)
{
    if (result.usedPath.isEmpty())
        return QStringLiteral("%1: no usable package").arg(result.name);
    qint64 version = -1;
    for (const app::PackageLoader::Attempt &attempt : result.attempts) {
        if (attempt.outcome == app::PackageLoader::Outcome::Used)
            version = attempt.version;
    }
    if (version < 0)
        return QStringLiteral("%1: used unchecked, %2").arg(result.name, result.usedPath);
    return QStringLiteral("%1: signature verified, version %2, %3").arg(result.name).arg(version).arg(result.usedPath);
}

void HostStartup::reportAlreadyRunning(const app::SingleInstance &claim)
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
    handler->setDumpPath(base::Folders::localDataFolder() + QStringLiteral("/crashs"));
    handler->setAlertsEnabled(true);
    if (handler->hasDumps())
        handler->removeDumps();
}

} // namespace host
