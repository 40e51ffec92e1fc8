#pragma once

#include <QJsonObject>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QVariant>

#include "base/UiNotices.h"
#include "bridge/FailureCause.h"
#include "bridge/LiveCallback.h"

class QQmlApplicationEngine;
class QTcpSocket;
class QWindow;

namespace device {
class MediaProbes;
class ProcessLauncher;
}

namespace speech {
class MscInterface;
}

namespace diag {
class NetworkDiagnostics;
}

namespace net {
class Downloader;
class LiveEndpoint;
class ZTHttpClient;
class ObjectStorage;
}

namespace analytics {
class AnalyticsService;
}

namespace files {
class FileServices;
class XxteaDecoder;
} // namespace files

namespace bridge {

// The one native object the course UI talks to, published as "ztutil".
// A thin facade: each member hands its work to the service class of its
// subsystem and relays that service's signals under the names the UI knows.
// Members are declared in the order the UI's meta-object dispatch expects.
class ZTUtil final : public QObject, public base::UiNotices
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ZTUtil)
    Q_PROPERTY(LiveCallback liveCallback READ liveCallback WRITE setLiveCallback)
    // The cause of the latest failure, {code, text, zh}; see FailureCause.
    // Read it in the handler of a failure notice or after a failed call.
    Q_PROPERTY(QVariantMap lastError READ lastError)

public:
    explicit ZTUtil(QObject *parent = nullptr);
    ~ZTUtil() override;

    void setEngine(QQmlApplicationEngine *engine);
    QQmlApplicationEngine *engine() const;
    // The host starts the speech service a moment after start-up; from this
    // call on, a startMsc made before that starts it itself.
    void startSpeechOnFirstUse();
    // Starts the speech service unless the UI has had it started already.
    void startSpeechIfIdle();

    // The liveCallback property: kept for the scripts, never called by the host.
    LiveCallback liveCallback() const;
    void setLiveCallback(const LiveCallback &callback);

    QVariantMap lastError() const;

signals:
    // --- download queue ---
    void downloadProgressChanged(qlonglong bytesReceived, qlonglong bytesTotal);
    void downloadFinished();
    void currDownloadSpeed(double speed, QString unit);
    void downloadFailed(QString reason);
    // --- shared notices ---
    void uiTip(QString str);
    void recorderError(QString str);
    // --- object storage / crash / speech / live endpoint ---
    void saveOSSAvatarUrl(QString url);
    // Declared for the scripts; the crash path never emits it.
    void catchCrash(bool is_success, QString dump_dir, QString dump_file_name);
    void sendMscResult(QString result, int is_last);
    void sendMscError(QString error);
    void sendMscInitFailed();
    void liveEndpointReceived(QJsonObject data, QJsonObject params, QTcpSocket *socket);

public slots:
    // --- HTTP client / processes / live endpoint slots ---
    void deleteHttpClient(int id);
    void updateProcessFinished(int exitCode, QProcess::ExitStatus exitStatus);
    void processStated();
    void processError(QProcess::ProcessError error);
    void sendHttpResponse(QTcpSocket *socket, QJsonObject responseData);

public:
    // --- file services and log ---
    Q_INVOKABLE QString readString(QString path);
    Q_INVOKABLE bool writeString(QString str, QString path);
    Q_INVOKABLE bool saveImgByBytes(QString base64, QString path);
    Q_INVOKABLE bool initLog(QString path);
    Q_INVOKABLE bool writeLog(QString str, QString p);
    Q_INVOKABLE bool writeLog(QString str);

    // --- downloads ---
    Q_INVOKABLE void download(QString url, QString saveName, QString savePath);
    Q_INVOKABLE void download(QString url, QString saveName);
    Q_INVOKABLE void download(QString url);
    Q_INVOKABLE void cancelDownload(QString url);
    Q_INVOKABLE void cancelAllDownload();

    // --- package reload ---
    Q_INVOKABLE void restart();
    Q_INVOKABLE void restart2();

    Q_INVOKABLE void invokeRootOnZtError(QString error);
    // The host's own error notices (critical messages) reach the UI here.
    void reportError(const QString &text) override { invokeRootOnZtError(text); }

    // --- HTTP client ---
    Q_INVOKABLE int httpGet(QString url, QVariantList headers, QString hostname);
    Q_INVOKABLE int httpGet(QString url, QVariantList headers);
    Q_INVOKABLE int httpPost(QString url, QVariantList headers, QByteArray data, QString hostname);
    Q_INVOKABLE int httpPost(QString url, QVariantList headers, QByteArray data);

    Q_INVOKABLE QString getMD5(QString path);
    Q_INVOKABLE bool registerRcc(QString path);
    Q_INVOKABLE bool unregisterRcc(QString path);
    Q_INVOKABLE QString getWritablePath();
    Q_INVOKABLE QString getHomePath();
    Q_INVOKABLE QString getAppRunPath();
    Q_INVOKABLE QStringList listFiles(QString path);

    // --- system facts ---
    Q_INVOKABLE QString machineUniqueId();
    Q_INVOKABLE QString prettyProductName();
    Q_INVOKABLE QString productType();
    Q_INVOKABLE QString productVersion();
    Q_INVOKABLE QString kernelVersion();
    Q_INVOKABLE QString kernelType();
    Q_INVOKABLE QString currentCpuArchitecture();
    Q_INVOKABLE QString buildCpuArchitecture();
    Q_INVOKABLE QString buildAbi();
    Q_INVOKABLE QString bootUniqueId();
    Q_INVOKABLE QString cpuName();
    Q_INVOKABLE QString osBit();
    Q_INVOKABLE QString displayCard();

    // --- processes and update ---
    Q_INVOKABLE void updateNewApp(QString appFile);

    Q_INVOKABLE bool fileExists(QString path);
    Q_INVOKABLE bool unzip(QString path, QString dest);
    Q_INVOKABLE bool unzip(QString path);
    // --- protected files ---
    Q_INVOKABLE bool decodeXXTea(QString path, QString dest, QString key);
    Q_INVOKABLE bool rmDir(QString path);
    Q_INVOKABLE bool deleteFile(QString path);
    Q_INVOKABLE QString getCurrPath();

    // --- processes / object storage ---
    Q_INVOKABLE void startProcess(QString path, QStringList cmdline);
    Q_INVOKABLE void setOssKey(QString id, QString secret);
    // Safe on any thread: the upload-speed diagnostic calls it from a pool task.
    Q_INVOKABLE bool pushToOSS(QString filePath, QString fileNameMd5, bool isSave);
    Q_INVOKABLE bool pushToOSS(QString filePath, QString fileNameMd5);
    Q_INVOKABLE bool pullFromOSS();
    Q_INVOKABLE bool sendCocosScreenshotToOSS(QString strFilePath, QString strFileName);

    Q_INVOKABLE QString getFileNameByPath(QString filePath);

    // --- analytics / crash / notifier / processes / live server / probes /
    //     crash test / diagnostics ---
    Q_INVOKABLE bool sensorsInit(QString staging_file_path, QString server_url, QString distinct_id,
                                 bool is_login_id, int max_staging_record_size, QString screenName,
                                 int screenWidth, int screenHeight);
    Q_INVOKABLE bool sensorsTrack(QString eventName, QString eventData);
    Q_INVOKABLE bool sensorsTrackSync(QString eventName, QString eventData);
    Q_INVOKABLE bool sensorsLogin(QString userId);
    Q_INVOKABLE void sensorsShutdown();
    Q_INVOKABLE void sensorsAppInstall();

    Q_INVOKABLE bool setBreakpadUserId(QString userId);
    Q_INVOKABLE bool sendFeishuText(QString webhookUrl, QString text);
    Q_INVOKABLE bool openApp(QString appPathOrUrl, QString command);
    Q_INVOKABLE bool startLocalHttpServer(int port);
    Q_INVOKABLE void stopLocalHttpServer();
    Q_INVOKABLE void requestCameraPermission();
    Q_INVOKABLE int checkCameraPermission();
    Q_INVOKABLE void forceRequestCameraPermission();
    Q_INVOKABLE void requestMicrophonePermission();
    Q_INVOKABLE int checkMicrophonePermission();
    Q_INVOKABLE void forceRequestMicrophonePermission();
    Q_INVOKABLE void triggerCrashTest(int crashType);
    Q_INVOKABLE void triggerCrashTest();

    // --- diagnostics (probes and the crash test go above this line) ---
    Q_INVOKABLE QString getNetworkInfo();
    Q_INVOKABLE void pingDetection(int count, QString destIp);
    Q_INVOKABLE void downloadDetection(QString url, QString saveName);
    Q_INVOKABLE void pushOssDetection(QString uid, QString ossFolder);
    Q_INVOKABLE QString getLocalIP();
    Q_INVOKABLE void postDetection();

    Q_INVOKABLE void invokeRootOnNetWorkDetection(QString invokeType, QString error);
    Q_INVOKABLE QString decodeFrom64(QVariant data);
    Q_INVOKABLE QString getEmotionCode();

    // --- disks and window frame ---
    Q_INVOKABLE qlonglong getFreeSpace(QString iDriver);
    Q_INVOKABLE void setWindowBorder(QWindow *window);
    Q_INVOKABLE qlonglong getTotalSpace(QString iDriver);
    Q_INVOKABLE QStringList getDiskNames();

    // --- speech recognition service ---
    Q_INVOKABLE void startMscRecogenizer();
    Q_INVOKABLE void startMsc(int vad_eos_time);
    Q_INVOKABLE void stopMsc();

private:
    // Calls a function of the UI's root object by name; see invokeRootOnZtError.
    void invokeRoot(const char *function, const QVariantList &args, bool withResult,
                    Qt::ConnectionType delivery);
    // A client for one request, registered until its one report.
    net::ZTHttpClient *newHttpClient();
    void relayLiveRequest(const QJsonObject &data, const QJsonObject &params, quint64 request, quint64 connection);
    void endLiveConnection(quint64 connection);

    // Runs a bridge operation; a Qt exception inside it goes to the UI's error
    // report and the operation yields fallback instead.
    template<typename Result, typename Operation>
    Result guarded(Result fallback, Operation &&operation);

    QPointer<QQmlApplicationEngine> m_engine;
    files::FileServices *m_files;
    device::ProcessLauncher *m_processes;
    device::MediaProbes *m_probes;
    speech::MscInterface *m_mscInterface = nullptr;
    bool m_startSpeechOnUse = false;
    diag::NetworkDiagnostics *m_diagnostics;
    net::Downloader *m_downloader;
    QHash<int, net::ZTHttpClient *> m_httpClients;
    // The /live connections as the UI sees them: a stand-in socket object
    // per connection (see relayLiveRequest).
    struct LiveHandle
    {
        QTcpSocket *socket = nullptr;
        quint64 request = 0;  // the request waiting for its answer; 0: none
    };
    net::LiveEndpoint *m_live;
    QHash<quint64, LiveHandle> m_liveHandles;          // by connection
    QHash<QTcpSocket *, quint64> m_liveConnections;    // stand-in -> connection
    LiveCallback m_liveCallback;
    files::XxteaDecoder *m_xxtea;
    net::ObjectStorage *m_storage;
    analytics::AnalyticsService *m_analytics;
    FailureCause m_cause;
};

} // namespace bridge
