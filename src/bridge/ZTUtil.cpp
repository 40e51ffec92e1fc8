#include "bridge/ZTUtil.h"

#include "services/analytics/AnalyticsService.h"
#include "base/DeploymentSettings.h"
#include "base/Folders.h"
#include "base/MessageLog.h"
#include "app/PackageLoader.h"
#include "app/SingleInstance.h"
#include "services/files/FileServices.h"
#include "services/crash/BreakpadHandler.h"
#include "services/crash/CrashTest.h"
#include "services/device/MediaProbes.h"
#include "services/device/ProcessLauncher.h"
#include "services/device/SystemInfo.h"
#include "services/diag/NetworkDiagnostics.h"
#include "services/files/XxteaDecoder.h"
#include "services/net/Downloader.h"
#include "services/net/LogMask.h"
#include "services/net/FeishuNotifier.h"
#include "services/net/LiveEndpoint.h"
#include "services/net/ObjectStorage.h"
#include "services/net/ZTHttpClient.h"
#include "services/speech/MscInterface.h"

#include <QCoreApplication>
#include <QDebug>
#include <QException>
#include <QJSEngine>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QResource>
#include <QSysInfo>
#include <QTcpSocket>
#include <QThread>

#include <exception>
#include <utility>

namespace bridge {

namespace {

// The dynamic property that marks a root object restart() has retired.
const char kRetiredRoot[] = "_kestrinRetiredRoot";

bool onGuiThread()
{
    const QCoreApplication *application = QCoreApplication::instance();
    return application && QThread::currentThread() == application->thread();
}

// The scripts get a file operation's outcome only; its cause goes to the log.
bool reported(const char *operation, const platform::Status &status)
{
    if (!status)
        qWarning().noquote() << operation << "failed:" << status.errorText();
    return status.ok();
}

} // namespace

ZTUtil::ZTUtil(QObject *parent)
    : QObject(parent)
    , m_files(new files::FileServices(this))
{
    base::UiNotices::install(this);
    connect(m_files, &files::FileServices::uiTip, this, &ZTUtil::uiTip);
    m_processes = new device::ProcessLauncher(this);
    connect(m_processes, &device::ProcessLauncher::uiTip, this, &ZTUtil::uiTip);
    m_probes = new device::MediaProbes(this);
    connect(m_probes, &device::MediaProbes::uiTip, this, &ZTUtil::uiTip);
    m_diagnostics = new diag::NetworkDiagnostics(this);
    // Direct: an error from a pool thread meets invokeRootOnZtError's refusal there.
    connect(m_diagnostics, &diag::NetworkDiagnostics::taskError, this, &ZTUtil::invokeRootOnZtError,
            Qt::DirectConnection);
    // Queued onto this thread, which owns the download queue.
    connect(m_diagnostics, &diag::NetworkDiagnostics::downloadRequested, this,
            [this](const QString &url, const QString &saveName, const QString &savePath) {
                download(url, saveName, savePath);
            });
    connect(m_diagnostics, &diag::NetworkDiagnostics::uploadRequested, this,
            [this](const QString &filePath, const QString &objectName) { pushToOSS(filePath, objectName, false); },
            Qt::DirectConnection);
    m_downloader = new net::Downloader(this);
    connect(m_downloader, &net::Downloader::speedChanged, this, &ZTUtil::currDownloadSpeed);
    connect(m_downloader, &net::Downloader::progressChanged, this, &ZTUtil::downloadProgressChanged);
    connect(m_downloader, &net::Downloader::transferFinished, this, &ZTUtil::downloadFinished);
    connect(m_downloader, &net::Downloader::failureCause, this, [this](const QString &code, const QString &text) {
        m_cause.set(QStringLiteral("download.") + code, text);
    });
    connect(m_downloader, &net::Downloader::failed, this, &ZTUtil::downloadFailed);
    connect(m_downloader, &net::Downloader::networkNotice, this, &ZTUtil::invokeRootOnNetWorkDetection);
    connect(m_downloader, &net::Downloader::errorNotice, this, &ZTUtil::invokeRootOnZtError);
    qRegisterMetaType<LiveCallback>("LiveCallback");
    qRegisterMetaType<QTcpSocket *>("QTcpSocket*");
    // Scripts may call the process notice slots; their enum parameters must
    // be known types for the engine to convert a number into them.
    qRegisterMetaType<QProcess::ExitStatus>("QProcess::ExitStatus");
    qRegisterMetaType<QProcess::ProcessError>("QProcess::ProcessError");
    m_live = new net::LiveEndpoint(this);
    connect(m_live, &net::LiveEndpoint::liveEndpointReceived, this, &ZTUtil::relayLiveRequest);
    connect(m_live, &net::LiveEndpoint::connectionEnded, this, &ZTUtil::endLiveConnection);
    m_xxtea = new files::XxteaDecoder(this);
    connect(m_xxtea, &files::XxteaDecoder::uiTip, this, &ZTUtil::uiTip);
    m_storage = new net::ObjectStorage(net::ObjectStorage::Settings::fromDeployment(), this);
    connect(m_storage, &net::ObjectStorage::saveOSSAvatarUrl, this, &ZTUtil::saveOSSAvatarUrl);
    connect(m_storage, &net::ObjectStorage::pushSpeed, this,
            [this](const QString &speed) { invokeRootOnNetWorkDetection(QStringLiteral("push_oss"), speed); });
    m_analytics = new analytics::AnalyticsService(this);
}

ZTUtil::~ZTUtil()
{
    // First, while the bridge is whole: a speed check still running calls back into it.
    delete m_diagnostics;
    // The speech worker may still report while it ends; nothing of that
    // reaches a bridge that is going away.
    if (m_mscInterface) {
        m_mscInterface->disconnect(this);
        m_mscInterface->releaseService();
    }
    base::MessageLog::waitForPendingWrites();
    base::UiNotices::remove(this);
}

void ZTUtil::setEngine(QQmlApplicationEngine *engine)
{
    m_engine = engine;
}

QQmlApplicationEngine *ZTUtil::engine() const
{
    return m_engine.data();
}

QVariantMap ZTUtil::lastError() const
{
    return m_cause.toVariant();
}

LiveCallback ZTUtil::liveCallback() const
{
    return m_liveCallback;
}

void ZTUtil::setLiveCallback(const LiveCallback &callback)
{
    m_liveCallback = callback;
}

template<typename Result, typename Operation>
Result ZTUtil::guarded(Result fallback, Operation &&operation)
{
    try {
        return operation();
    } catch (const std::exception &error) {
        // QException too: no exception of any kind leaves a bridge operation.
        invokeRootOnZtError(QString::fromLocal8Bit(error.what()));
        return fallback;
    } catch (...) {
        invokeRootOnZtError(QStringLiteral("unknown exception"));
        return fallback;
    }
}

void ZTUtil::invokeRoot(const char *function, const QVariantList &args, bool withResult,
                        Qt::ConnectionType delivery)
{
    if (!m_engine)
        return;
    // A root that restart() retired is closed and on its way out: the calls
    // are for the UI that replaces it (none while the new one fails to load).
    QObject *root = nullptr;
    for (QObject *candidate : m_engine->rootObjects()) {
        if (!candidate->property(kRetiredRoot).toBool()) {
            root = candidate;
            break;
        }
    }
    if (!root)
        return;
    QVariant result;
    QGenericArgument a[3];
    for (int i = 0; i < args.size() && i < 3; ++i)
        a[i] = QGenericArgument("QVariant", &args.at(i));
    if (withResult) {
        QMetaObject::invokeMethod(root, function, delivery, Q_RETURN_ARG(QVariant, result), a[0], a[1], a[2]);
    } else {
        QMetaObject::invokeMethod(root, function, delivery, a[0], a[1], a[2]);
    }
}

// --- file services and log ---

QString ZTUtil::readString(QString path)
{
    if (!FailureCause::checkPath(this, "readString", "path", path, &m_cause))
        return QString();
    return guarded(QString(), [&] { return files::FileServices::readString(path); });
}

bool ZTUtil::writeString(QString str, QString path)
{
    if (!FailureCause::checkText(this, "writeString", "str", str, &m_cause)
        || !FailureCause::checkPath(this, "writeString", "path", path, &m_cause))
        return false;
    return guarded(false, [&] { return reported("writeString", files::FileServices::writeString(str, path)); });
}

bool ZTUtil::saveImgByBytes(QString base64, QString path)
{
    if (!FailureCause::checkPath(this, "saveImgByBytes", "path", path, &m_cause))
        return false;
    return guarded(false, [&] { return reported("saveImgByBytes", files::FileServices::saveImgByBytes(base64, path)); });
}

bool ZTUtil::initLog(QString path)
{
    return guarded(false, [&] { return base::MessageLog::initLog(path); });
}

bool ZTUtil::writeLog(QString str, QString p)
{
    const QString target = p.isEmpty() ? getWritablePath() + QStringLiteral("/log.txt") : p;
    base::MessageLog::writeLogAsync(target, str);
    return true;
}

bool ZTUtil::writeLog(QString str)
{
    return writeLog(str, QString());
}

// --- downloads ---

void ZTUtil::download(QString url, QString saveName, QString savePath)
{
    // Also called from a pool thread by the download diagnostic; the queue
    // hands such calls over to the GUI thread.
    guarded(0, [&] {
        const QUrl parsed(url, QUrl::TolerantMode);
        qDebug().noquote() << (QStringLiteral("download file:") + net::LogMask::url(parsed));
        m_downloader->append(parsed, saveName, savePath);
        return 0;
    });
}

void ZTUtil::download(QString url, QString saveName)
{
    download(url, saveName, QString());
}

void ZTUtil::download(QString url)
{
    download(url, QString(), QString());
}

void ZTUtil::cancelDownload(QString url)
{
    guarded(0, [&] {
        const QUrl parsed(url, QUrl::TolerantMode);
        qDebug().noquote() << (QStringLiteral("cancel download file:") + net::LogMask::url(parsed));
        m_downloader->cancel(parsed);
        return 0;
    });
}

void ZTUtil::cancelAllDownload()
{
    guarded(0, [&] {
        qDebug().noquote() << "cancel download all file:";
        m_downloader->cancelAll();
        return 0;
    });
}

// --- package reload ---

void ZTUtil::restart()
{
    guarded(0, [&] {
        QString refusal;
        app::PackageLoader::swapUiPackage(&refusal);
        if (!refusal.isEmpty()) {
            // The running UI stays as it is.
            invokeRootOnZtError(refusal);
            return 0;
        }
        const QUrl entry(QStringLiteral("qrc:///common/Main.qml"));
        qDebug().noquote() << (QStringLiteral("reload script:") + entry.toString());
        if (!m_engine)
            return 0;
        if (!m_engine->rootObjects().isEmpty()) {
            invokeRoot("closeWindow", {}, false, Qt::AutoConnection);
            QObject *old = m_engine->rootObjects().constFirst();
            old->setProperty(kRetiredRoot, true);
            old->deleteLater();
        }
        m_engine->clearComponentCache();
        m_engine->collectGarbage();
        m_engine->load(entry);
        return 0;
    });
}

void ZTUtil::restart2()
{
    const QString program = QCoreApplication::applicationFilePath();
    // Queued, so that a call made before the event loop runs ends it too.
    QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
    // The new process must not find this one still holding the claim.
    if (app::SingleInstance *claim = app::SingleInstance::current())
        claim->release();
    // Settings that came from the environment were taken out of it at
    // start-up; the new process gets them through a private file instead.
    base::DeploymentSettings::writeHandOver();
    QProcess::startDetached(program, QStringList{QString()});
}

void ZTUtil::invokeRootOnZtError(QString error)
{
    if (!onGuiThread()) {
        // A queued call cannot carry the result slot, so a report from another
        // thread stays in the log only.
        qWarning("invokeRootOnZtError: refused a call from a thread other than the GUI thread");
        return;
    }
    invokeRoot("receiveZtError", {error}, true, Qt::AutoConnection);
}

// --- HTTP client ---

net::ZTHttpClient *ZTUtil::newHttpClient()
{
    // GET and POST answer through the same script callback.
    auto *client = new net::ZTHttpClient(this);
    connect(client, &net::ZTHttpClient::failed, this, [this](int, const QString &code, const QString &text) {
        m_cause.set(QStringLiteral("http.") + code, text);
    });
    connect(client, &net::ZTHttpClient::responded, this, [this](int id, const QString &text, int status) {
        invokeRoot("onGetResponse", {id, text, status}, true, Qt::AutoConnection);
        deleteHttpClient(id);
    });
    m_httpClients.insert(client->requestId(), client);
    return client;
}

int ZTUtil::httpGet(QString url, QVariantList headers, QString hostname)
{
    return newHttpClient()->get(url, headers, hostname);
}

int ZTUtil::httpGet(QString url, QVariantList headers)
{
    return httpGet(url, headers, QString());
}

int ZTUtil::httpPost(QString url, QVariantList headers, QByteArray data, QString hostname)
{
    return newHttpClient()->post(url, headers, data, hostname);
}

int ZTUtil::httpPost(QString url, QVariantList headers, QByteArray data)
{
    return httpPost(url, headers, data, QString());
}

void ZTUtil::deleteHttpClient(int id)
{
    net::ZTHttpClient *client = m_httpClients.take(id);
    if (!client)
        return;
    // Going with the client ends a transfer still running; it reports nothing.
    client->silence();
    client->deleteLater();
}

// --- live endpoint ---

// The scripts name a waiting /live request by a QTcpSocket*: the object of
// the connection it came on. The connection itself stays inside the server,
// which may serve it from any thread; the UI gets a stand-in object of that
// type per connection, which the bridge maps to the connection's waiting
// request. The stand-in goes when the connection ends, so a reference the UI
// kept becomes null; an answer without a waiting request reaches nobody.
void ZTUtil::relayLiveRequest(const QJsonObject &data, const QJsonObject &params, quint64 request,
                              quint64 connection)
{
    LiveHandle &handle = m_liveHandles[connection];
    if (!handle.socket) {
        handle.socket = new QTcpSocket(this);
        m_liveConnections.insert(handle.socket, connection);
    }
    handle.request = request;
    emit liveEndpointReceived(data, params, handle.socket);
}

void ZTUtil::endLiveConnection(quint64 connection)
{
    const LiveHandle handle = m_liveHandles.take(connection);
    if (!handle.socket)
        return;
    m_liveConnections.remove(handle.socket);
    handle.socket->deleteLater();
}

void ZTUtil::sendHttpResponse(QTcpSocket *socket, QJsonObject responseData)
{
    const auto connection = m_liveConnections.constFind(socket);
    if (connection == m_liveConnections.constEnd())
        return;
    LiveHandle &handle = m_liveHandles[connection.value()];
    const quint64 request = std::exchange(handle.request, 0);
    if (request)
        m_live->sendHttpResponse(request, responseData);
}

QString ZTUtil::getMD5(QString path)
{
    if (!FailureCause::checkPath(this, "getMD5", "path", path, &m_cause))
        return QString();
    return guarded(QString(), [&] { return files::FileServices::getMD5(path); });
}

bool ZTUtil::registerRcc(QString path)
{
    if (!FailureCause::checkPath(this, "registerRcc", "path", path, &m_cause))
        return false;
    return app::PackageLoader::registerChecked(path);
}

bool ZTUtil::unregisterRcc(QString path)
{
    if (!FailureCause::checkPath(this, "unregisterRcc", "path", path, &m_cause))
        return false;
    return app::PackageLoader::unregisterChecked(path);
}

QString ZTUtil::getWritablePath()
{
    return base::Folders::writableDataFolder();
}

QString ZTUtil::getHomePath()
{
    return base::Folders::homeFolder();
}

QString ZTUtil::getAppRunPath()
{
    return base::Folders::applicationFolder();
}

QStringList ZTUtil::listFiles(QString path)
{
    return guarded(QStringList(), [&] { return files::FileServices::listFiles(path); });
}

// --- system facts ---

QString ZTUtil::machineUniqueId() { return device::SystemInfo::machineUniqueId(); }
QString ZTUtil::prettyProductName() { return device::SystemInfo::prettyProductName(); }
QString ZTUtil::productType() { return device::SystemInfo::productType(); }
QString ZTUtil::productVersion() { return device::SystemInfo::productVersion(); }
QString ZTUtil::kernelVersion() { return device::SystemInfo::kernelVersion(); }
QString ZTUtil::kernelType() { return device::SystemInfo::kernelType(); }
QString ZTUtil::currentCpuArchitecture() { return device::SystemInfo::currentCpuArchitecture(); }
QString ZTUtil::buildCpuArchitecture() { return device::SystemInfo::buildCpuArchitecture(); }
QString ZTUtil::buildAbi() { return device::SystemInfo::buildAbi(); }
QString ZTUtil::bootUniqueId() { return device::SystemInfo::bootUniqueId(); }
QString ZTUtil::cpuName() { return device::SystemInfo::cpuName(); }
QString ZTUtil::osBit() { return device::SystemInfo::osBit(); }
QString ZTUtil::displayCard() { return device::SystemInfo::displayCard(); }

// --- processes and update ---

void ZTUtil::updateNewApp(QString appFile)
{
    m_processes->updateNewApp(appFile);
}

void ZTUtil::startProcess(QString path, QStringList cmdline)
{
    device::ProcessLauncher::startProcess(path, cmdline);
}

bool ZTUtil::openApp(QString appPathOrUrl, QString command)
{
    return m_processes->openApp(appPathOrUrl, command);
}

void ZTUtil::updateProcessFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    Q_UNUSED(exitCode)
    Q_UNUSED(exitStatus)
    m_processes->releaseUpdateProcess();
}

void ZTUtil::processStated()
{
    device::ProcessLauncher::logProcessStarted();
}

void ZTUtil::processError(QProcess::ProcessError error)
{
    device::ProcessLauncher::logProcessError(error);
}

// --- diagnostics ---

QString ZTUtil::getNetworkInfo()
{
    return m_diagnostics->networkInfo();
}

void ZTUtil::pingDetection(int count, QString destIp)
{
    if (!FailureCause::checkPositive(this, "pingDetection", "count", count, &m_cause)) {
        // The UI waits for its ping notice: it gets the refusal.
        invokeRootOnNetWorkDetection(QStringLiteral("ping"), m_cause.toVariant().value(QStringLiteral("text")).toString());
        return;
    }
    invokeRootOnNetWorkDetection(QStringLiteral("ping"), m_diagnostics->ping(count, destIp));
}

void ZTUtil::downloadDetection(QString url, QString saveName)
{
    m_diagnostics->startDownloadCheck(url, saveName, getWritablePath());
}

void ZTUtil::pushOssDetection(QString uid, QString ossFolder)
{
    m_diagnostics->startUploadCheck(uid, ossFolder, getWritablePath());
}

QString ZTUtil::getLocalIP()
{
    return diag::NetworkDiagnostics::localIp();
}

void ZTUtil::postDetection()
{
    m_diagnostics->startPostCheck(base::DeploymentSettings::value(QStringLiteral("live/host")), getWritablePath());
}

// --- disks and window frame ---

qlonglong ZTUtil::getFreeSpace(QString iDriver) { return device::SystemInfo::freeSpace(iDriver); }
void ZTUtil::setWindowBorder(QWindow *window) { device::SystemInfo::setWindowBorder(window); }
qlonglong ZTUtil::getTotalSpace(QString iDriver) { return device::SystemInfo::totalSpace(iDriver); }
QStringList ZTUtil::getDiskNames() { return device::SystemInfo::diskNames(); }

bool ZTUtil::fileExists(QString path)
{
    return files::FileServices::fileExists(path);
}

bool ZTUtil::unzip(QString path, QString dest)
{
    if (!FailureCause::checkPath(this, "unzip", "path", path, &m_cause))
        return false;
    return guarded(false, [&] { return m_files->unzip(path, dest); });
}

bool ZTUtil::unzip(QString path)
{
    return unzip(path, QString());
}

bool ZTUtil::decodeXXTea(QString path, QString dest, QString key)
{
    if (!FailureCause::checkPath(this, "decodeXXTea", "path", path, &m_cause)
        || !FailureCause::checkPath(this, "decodeXXTea", "dest", dest, &m_cause))
        return false;
    return guarded(false, [&] { return m_xxtea->decodeFile(path, dest, key); });
}

bool ZTUtil::rmDir(QString path)
{
    if (!FailureCause::checkPath(this, "rmDir", "path", path, &m_cause))
        return false;
    return guarded(false, [&] { return files::FileServices::rmDir(path); });
}

bool ZTUtil::deleteFile(QString path)
{
    if (!FailureCause::checkPath(this, "deleteFile", "path", path, &m_cause))
        return false;
    return guarded(false, [&] { return files::FileServices::deleteFile(path); });
}

QString ZTUtil::getCurrPath()
{
    return QCoreApplication::applicationDirPath();
}

void ZTUtil::setOssKey(QString id, QString secret)
{
    m_storage->setCredentials(id, secret);
}

bool ZTUtil::pushToOSS(QString filePath, QString fileNameMd5, bool isSave)
{
    // The cause of a failure is on standard output already; the scripts get
    // the outcome only.
    if (!FailureCause::checkPath(this, "pushToOSS", "filePath", filePath, &m_cause))
        return false;
    return guarded(false, [&] { return m_storage->pushToOSS(filePath, fileNameMd5, isSave).ok(); });
}

bool ZTUtil::pushToOSS(QString filePath, QString fileNameMd5)
{
    return pushToOSS(filePath, fileNameMd5, true);
}

bool ZTUtil::pullFromOSS()
{
    return false;
}

bool ZTUtil::sendCocosScreenshotToOSS(QString strFilePath, QString strFileName)
{
    if (!FailureCause::checkPath(this, "sendCocosScreenshotToOSS", "strFilePath", strFilePath, &m_cause))
        return false;
    return guarded(false, [&] { return m_storage->sendCocosScreenshot(strFilePath, strFileName).ok(); });
}

QString ZTUtil::getFileNameByPath(QString filePath)
{
    return files::FileServices::getFileNameByPath(filePath);
}

// --- analytics ---

namespace {

// The machine facts of the analytics preset properties, from the bridge's
// own system-fact methods.
analytics::SystemFacts analyticsFacts(ZTUtil *bridge)
{
    analytics::SystemFacts facts;
    facts.osVersion = bridge->productVersion();
    facts.kernelType = QSysInfo::kernelType();
    facts.kernelVersion = QSysInfo::kernelVersion();
    facts.osName = bridge->prettyProductName();
    facts.sysBit = bridge->osBit();
    facts.cpuName = bridge->cpuName();
    facts.cpuArch = bridge->currentCpuArchitecture();
    facts.displayCard = bridge->displayCard();
    return facts;
}

} // namespace

bool ZTUtil::sensorsInit(QString staging_file_path, QString server_url, QString distinct_id, bool is_login_id,
                         int max_staging_record_size, QString screenName, int screenWidth, int screenHeight)
{
    return guarded(true, [&] {
        m_analytics->init(staging_file_path, server_url, distinct_id, is_login_id, max_staging_record_size,
                          screenName, screenWidth, screenHeight, analyticsFacts(this));
        return true;
    });
}

bool ZTUtil::sensorsTrack(QString eventName, QString eventData)
{
    return guarded(true, [&] { m_analytics->track(eventName, eventData); return true; });
}

bool ZTUtil::sensorsTrackSync(QString eventName, QString eventData)
{
    return guarded(true, [&] { m_analytics->trackSync(eventName, eventData); return true; });
}

bool ZTUtil::sensorsLogin(QString userId)
{
    return guarded(true, [&] { m_analytics->login(userId); return true; });
}

void ZTUtil::sensorsShutdown()
{
    guarded(0, [&] { m_analytics->shutdown(); return 0; });
}

void ZTUtil::sensorsAppInstall()
{
    guarded(0, [&] { m_analytics->appInstall(); return 0; });
}

bool ZTUtil::setBreakpadUserId(QString userId)
{
    crash::BreakpadHandler::instance()->setUserId(userId);
    return true;
}

bool ZTUtil::sendFeishuText(QString webhookUrl, QString text)
{
    return guarded(false, [&] { return net::FeishuNotifier::sendText(webhookUrl, text); });
}

bool ZTUtil::startLocalHttpServer(int port)
{
    // 0 asks the system for any free port (serverPort() tells which).
    if (!FailureCause::checkPort(this, "startLocalHttpServer", port, true, &m_cause))
        return false;
    return guarded(false, [&] {
        if (m_live->start(port))
            return true;
        m_cause.set(QStringLiteral("server.") + m_live->startErrorCode(), m_live->startErrorText());
        return false;
    });
}

void ZTUtil::stopLocalHttpServer()
{
    m_live->stop();
}

void ZTUtil::invokeRootOnNetWorkDetection(QString invokeType, QString error)
{
    if (!onGuiThread()) {
        QMetaObject::invokeMethod(
            this, [this, invokeType, error] { invokeRootOnNetWorkDetection(invokeType, error); },
            Qt::QueuedConnection);
        return;
    }
    invokeRoot("receiveNetworkInfo", {invokeType, error}, true, Qt::DirectConnection);
}

QString ZTUtil::decodeFrom64(QVariant data)
{
    return files::FileServices::decodeFrom64(data.toByteArray());
}

QString ZTUtil::getEmotionCode()
{
    return files::FileServices::getEmotionCode();
}

// --- camera and microphone probes ---

void ZTUtil::requestCameraPermission()
{
    m_probes->requestCameraPermission();
}

int ZTUtil::checkCameraPermission()
{
    return m_probes->checkCameraPermission();
}

void ZTUtil::forceRequestCameraPermission()
{
    m_probes->requestCameraPermission();
}

void ZTUtil::requestMicrophonePermission()
{
    m_probes->requestMicrophonePermission();
}

int ZTUtil::checkMicrophonePermission()
{
    return m_probes->checkMicrophonePermission();
}

void ZTUtil::forceRequestMicrophonePermission()
{
    m_probes->requestMicrophonePermission();
}

void ZTUtil::triggerCrashTest(int crashType)
{
    crash::CrashTest::trigger(crashType);
}

void ZTUtil::triggerCrashTest()
{
    triggerCrashTest(1);
}

// --- speech recognition service ---

void ZTUtil::startMscRecogenizer()
{
    guarded(0, [&] {
        if (!m_mscInterface) {
            m_mscInterface = speech::MscInterface::instance();
            connect(m_mscInterface, &speech::MscInterface::sendResult, this, [this](const QString &result, int isLast) {
                qDebug().noquote() << (QStringLiteral("startMscRecogenizer--sendResult:") + result);
                emit sendMscResult(result, isLast);
            });
            connect(m_mscInterface, &speech::MscInterface::sendError, this, [this](const QString &error) {
                qDebug().noquote() << (QStringLiteral("startMscRecogenizer--sendError:") + error);
                emit sendMscError(error);
            });
            connect(m_mscInterface, &speech::MscInterface::initFailed, this, [this] {
                qDebug().noquote() << QStringLiteral("startMscRecogenizer--initFailed:");
                m_cause.set(QStringLiteral("speech.initFailed"), m_mscInterface->failureReason());
                emit sendMscInitFailed();
            });
        }
        m_mscInterface->initService();
        return 0;
    });
}

void ZTUtil::startSpeechOnFirstUse()
{
    m_startSpeechOnUse = true;
}

void ZTUtil::startSpeechIfIdle()
{
    if (!m_mscInterface)
        startMscRecogenizer();
}

void ZTUtil::startMsc(int vad_eos_time)
{
    // The host starts the service once the first frame is drawn; a UI that
    // listens before that starts it here (the start waits for the login).
    if (!m_mscInterface && m_startSpeechOnUse)
        startMscRecogenizer();
    if (m_mscInterface)
        m_mscInterface->setStartEvent(vad_eos_time);
}

void ZTUtil::stopMsc()
{
    if (m_mscInterface)
        m_mscInterface->setStopEvent();
}

} // namespace bridge
