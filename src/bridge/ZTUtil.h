#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>

class QQmlApplicationEngine;

namespace bridge {

class FileServices;

// The one native object the course UI talks to, published as "ztutil".
// A thin facade: each member hands its work to the service class of its
// subsystem and relays that service's signals under the names the UI knows.
// Members are declared in the order the UI's meta-object dispatch expects.
class ZTUtil final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ZTUtil)

public:
    explicit ZTUtil(QObject *parent = nullptr);
    ~ZTUtil() override;

    // The bridge of this process, or null before it exists and after it is gone.
    static ZTUtil *instance();

    void setEngine(QQmlApplicationEngine *engine);
    QQmlApplicationEngine *engine() const;

signals:
    // --- download queue ---
    // --- shared notices ---
    void uiTip(QString str);
    void recorderError(QString str);
    // --- object storage / crash / speech / live endpoint ---

public slots:
    // --- HTTP client / processes / live endpoint slots ---

public:
    // --- file services and log ---
    Q_INVOKABLE QString readString(QString path);
    Q_INVOKABLE bool writeString(QString str, QString path);
    Q_INVOKABLE bool saveImgByBytes(QString base64, QString path);
    Q_INVOKABLE bool initLog(QString path);
    Q_INVOKABLE bool writeLog(QString str, QString p);
    Q_INVOKABLE bool writeLog(QString str);

    // --- downloads ---

    // --- package reload ---
    Q_INVOKABLE void restart();
    Q_INVOKABLE void restart2();

    Q_INVOKABLE void invokeRootOnZtError(QString error);

    // --- HTTP client ---

    Q_INVOKABLE QString getMD5(QString path);
    Q_INVOKABLE bool registerRcc(QString path);
    Q_INVOKABLE bool unregisterRcc(QString path);
    Q_INVOKABLE QString getWritablePath();
    Q_INVOKABLE QString getHomePath();
    Q_INVOKABLE QString getAppRunPath();
    Q_INVOKABLE QStringList listFiles(QString path);

    // --- system facts ---
    Q_INVOKABLE QString productVersion();

    // --- processes and update ---

    Q_INVOKABLE bool fileExists(QString path);
    Q_INVOKABLE bool unzip(QString path, QString dest);
    Q_INVOKABLE bool unzip(QString path);
    // --- protected files ---
    Q_INVOKABLE bool rmDir(QString path);
    Q_INVOKABLE bool deleteFile(QString path);
    Q_INVOKABLE QString getCurrPath();

    // --- processes / object storage ---

    Q_INVOKABLE QString getFileNameByPath(QString filePath);

    // --- analytics / crash / notifier / processes / live server / probes /
    //     crash test / diagnostics ---

    Q_INVOKABLE bool sendFeishuText(QString webhookUrl, QString text);

    Q_INVOKABLE void invokeRootOnNetWorkDetection(QString invokeType, QString error);
    Q_INVOKABLE QString decodeFrom64(QVariant data);
    Q_INVOKABLE QString getEmotionCode();

    // --- disks and window frame ---

    // --- speech recognition service ---
    Q_INVOKABLE void startMscRecogenizer();

private:
    // Calls a function of the UI's root object by name; see invokeRootOnZtError.
    void invokeRoot(const char *function, const QVariantList &args, bool withResult,
                    Qt::ConnectionType delivery);

    // Runs a bridge operation; a Qt exception inside it goes to the UI's error
    // report and the operation yields fallback instead.
    template<typename Result, typename Operation>
    Result guarded(Result fallback, Operation &&operation);

    QPointer<QQmlApplicationEngine> m_engine;
    FileServices *m_files;
};

} // namespace bridge
