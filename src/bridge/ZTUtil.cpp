#include "bridge/ZTUtil.h"

#include "app/Folders.h"
#include "app/MessageLog.h"
#include "app/PackageLoader.h"
#include "app/SingleInstance.h"
#include "bridge/FileServices.h"
#include "net/FeishuNotifier.h"

#include <QCoreApplication>
#include <QDebug>
#include <QException>
#include <QJSEngine>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QResource>
#include <QStandardPaths>
#include <QSysInfo>
#include <QThread>

namespace bridge {

namespace {

ZTUtil *g_instance = nullptr;

bool onGuiThread()
{
    const QCoreApplication *application = QCoreApplication::instance();
    return application && QThread::currentThread() == application->thread();
}

} // namespace

ZTUtil::ZTUtil(QObject *parent)
    : QObject(parent)
    , m_files(new FileServices(this))
{
    g_instance = this;
    connect(m_files, &FileServices::uiTip, this, &ZTUtil::uiTip);
}

ZTUtil::~ZTUtil()
{
    app::MessageLog::waitForPendingWrites();
    g_instance = nullptr;
}

ZTUtil *ZTUtil::instance()
{
    return g_instance;
}

void ZTUtil::setEngine(QQmlApplicationEngine *engine)
{
    m_engine = engine;
}

QQmlApplicationEngine *ZTUtil::engine() const
{
    return m_engine.data();
}

template<typename Result, typename Operation>
Result ZTUtil::guarded(Result fallback, Operation &&operation)
{
    try {
        return operation();
    } catch (const QException &error) {
        invokeRootOnZtError(QString::fromLocal8Bit(error.what()));
        return fallback;
    }
}

void ZTUtil::invokeRoot(const char *function, const QVariantList &args, bool withResult,
                        Qt::ConnectionType delivery)
{
    if (!m_engine || m_engine->rootObjects().isEmpty())
        return;
    QObject *root = m_engine->rootObjects().constFirst();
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
    return guarded(QString(), [&] { return FileServices::readString(path); });
}

bool ZTUtil::writeString(QString str, QString path)
{
    return guarded(false, [&] { return FileServices::writeString(str, path); });
}

bool ZTUtil::saveImgByBytes(QString base64, QString path)
{
    return guarded(false, [&] { return FileServices::saveImgByBytes(base64, path); });
}

bool ZTUtil::initLog(QString path)
{
    return guarded(false, [&] { return app::MessageLog::initLog(path); });
}

bool ZTUtil::writeLog(QString str, QString p)
{
    const QString target = p.isEmpty() ? getWritablePath() + QStringLiteral("/log.txt") : p;
    app::MessageLog::writeLogAsync(target, str);
    return true;
}

bool ZTUtil::writeLog(QString str)
{
    return writeLog(str, QString());
}

// --- package reload ---

void ZTUtil::restart()
{
    guarded(0, [&] {
        app::PackageLoader::swapUiPackage();
        const QUrl entry(QStringLiteral("qrc:///common/Main.qml"));
        qDebug().noquote() << (QStringLiteral("reload script:") + entry.toString());
        if (!m_engine)
            return 0;
        if (!m_engine->rootObjects().isEmpty()) {
            invokeRoot("closeWindow", {}, false, Qt::AutoConnection);
            m_engine->rootObjects().constFirst()->deleteLater();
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
    QCoreApplication::quit();
    // The new process must not find this one still holding the claim.
    if (app::SingleInstance *claim = app::SingleInstance::current())
        claim->release();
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

QString ZTUtil::getMD5(QString path)
{
    return guarded(QString(), [&] { return FileServices::getMD5(path); });
}

bool ZTUtil::registerRcc(QString path)
{
    return QResource::registerResource(path);
}

bool ZTUtil::unregisterRcc(QString path)
{
    return QResource::unregisterResource(path);
}

QString ZTUtil::getWritablePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

QString ZTUtil::getHomePath()
{
    return app::Folders::homeFolder();
}

QString ZTUtil::getAppRunPath()
{
    return app::Folders::applicationFolder();
}

QStringList ZTUtil::listFiles(QString path)
{
    return guarded(QStringList(), [&] { return FileServices::listFiles(path); });
}

// --- system facts ---

QString ZTUtil::productVersion()
{
    return QSysInfo::productVersion();
}

bool ZTUtil::fileExists(QString path)
{
    return FileServices::fileExists(path);
}

bool ZTUtil::unzip(QString path, QString dest)
{
    return guarded(false, [&] { return m_files->unzip(path, dest); });
}

bool ZTUtil::unzip(QString path)
{
    return unzip(path, QString());
}

bool ZTUtil::rmDir(QString path)
{
    return guarded(false, [&] { return FileServices::rmDir(path); });
}

bool ZTUtil::deleteFile(QString path)
{
    return guarded(false, [&] { return FileServices::deleteFile(path); });
}

QString ZTUtil::getCurrPath()
{
    return QCoreApplication::applicationDirPath();
}

QString ZTUtil::getFileNameByPath(QString filePath)
{
    return FileServices::getFileNameByPath(filePath);
}

bool ZTUtil::sendFeishuText(QString webhookUrl, QString text)
{
    return guarded(false, [&] { return net::FeishuNotifier::sendText(webhookUrl, text); });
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
    return FileServices::decodeFrom64(data.toByteArray());
}

QString ZTUtil::getEmotionCode()
{
    return FileServices::getEmotionCode();
}

// --- speech recognition service ---

void ZTUtil::startMscRecogenizer()
{
}

} // namespace bridge
