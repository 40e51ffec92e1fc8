// The bridge object itself: its services, the engine and root calls, package
// reload. Each area's members are in ZTUtil<Area>.cpp beside it.

#include "bridge/ZTUtil.h"

#include "app/PackageLoader.h"
#include "app/SingleInstance.h"
#include "base/DeploymentSettings.h"
#include "base/MessageLog.h"
#include "bridge/ZTUtilSupport.h"
#include "services/analytics/AnalyticsService.h"
#include "services/device/MediaProbes.h"
#include "services/device/ProcessLauncher.h"
#include "services/diag/NetworkDiagnostics.h"
#include "services/files/FileServices.h"
#include "services/files/XxteaDecoder.h"
#include "services/net/Downloader.h"
#include "services/net/LiveEndpoint.h"
#include "services/net/ObjectStorage.h"
#include "services/speech/MscInterface.h"

#include <QCoreApplication>
#include <QDebug>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QTcpSocket>

namespace bridge {

namespace {

// The dynamic property that marks a root object restart() has retired.
const char kRetiredRoot[] = "_kestrinRetiredRoot";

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
    if (!support::onGuiThread()) {
        // A queued call cannot carry the result slot, so a report from another
        // thread stays in the log only.
        qWarning("invokeRootOnZtError: refused a call from a thread other than the GUI thread");
        return;
    }
    invokeRoot("receiveZtError", {error}, true, Qt::AutoConnection);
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

} // namespace bridge
