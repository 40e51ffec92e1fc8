#include "services/net/ObjectStorage.h"

#include "base/DeploymentSettings.h"
#include "services/net/LogMask.h"
#include "services/net/TransferSpeed.h"

#include <QDateTime>
#include <QDebug>
#include <QFileInfo>
#include <QMutexLocker>

#include <cstdio>

namespace net {

ObjectStorage::Settings ObjectStorage::Settings::fromDeployment()
{
    Settings settings;
    settings.accessKeyId = base::DeploymentSettings::value(QStringLiteral("oss/keyId"));
    settings.accessKeySecret = base::DeploymentSettings::value(QStringLiteral("oss/keySecret"));
    settings.endpoint = base::DeploymentSettings::value(QStringLiteral("oss/endpoint"));
    settings.bucket = base::DeploymentSettings::value(QStringLiteral("oss/bucket"));
    return settings;
}

ObjectStorage::ObjectStorage(const Settings &settings, QObject *parent)
    : QObject(parent)
    , m_accessKeyId(settings.accessKeyId)
    , m_accessKeySecret(settings.accessKeySecret)
    , m_endpoint(settings.endpoint)
    , m_bucket(settings.bucket)
{
}

void ObjectStorage::setCredentials(const QString &id, const QString &secret)
{
    QMutexLocker locker(&m_lock);
    if (!id.isEmpty())
        m_accessKeyId = id;
    if (!secret.isEmpty())
        m_accessKeySecret = secret;
}

QString ObjectStorage::accessKeyId() const
{
    QMutexLocker locker(&m_lock);
    return m_accessKeyId;
}

QString ObjectStorage::speedText(qint64 bytes, qint64 elapsedMs)
{
    return net::speedText(double(bytes) / double(elapsedMs) * 1000 / 1024, QStringLiteral("kB/s"), 2);
}

ObjectStorage::UploadResult ObjectStorage::upload(const QString &filePath, const QString &key) const
{
    // The time includes building the client, as the speed figure always has.
    const qint64 start = QDateTime::currentMSecsSinceEpoch();
    platform::ObjectStoreCredentials credentials;
    {
        QMutexLocker locker(&m_lock);
        credentials = {m_accessKeyId, m_accessKeySecret};
    }
    const std::unique_ptr<platform::ObjectStore> store = platform::ObjectStore::create(m_endpoint, credentials);
    const platform::ObjectStoreResult stored = store->putObject(m_bucket, key, filePath);
    if (!stored)
        return stored.failure();

    Upload result;
    result.speedText = speedText(QFileInfo(filePath).size(), QDateTime::currentMSecsSinceEpoch() - start);
    result.signedUrl = store->presignedGetUrl(
        m_bucket, key, QDateTime::currentDateTimeUtc().addSecs(signedUrlSeconds));
    return result;
}

platform::Status ObjectStorage::pushToOSS(const QString &filePath, const QString &key, bool isSave)
{
    const UploadResult uploaded = upload(filePath, key);
    if (!uploaded) {
        const platform::ObjectStoreError &error = uploaded.failure();
        const QString line = QStringLiteral("PutObject fail,code:") + error.code + QStringLiteral(",message:")
                             + error.message + QStringLiteral(",requestId:") + error.requestId
                             + QLatin1Char('\n');
        std::fputs(line.toLocal8Bit().constData(), stdout);
        std::fflush(stdout);
        return error.toFailure();
    }
    const Upload &result = uploaded.value();
    if (!isSave)
        qDebug().noquote() << QStringLiteral("push speed = ") + result.speedText;
    qDebug().noquote() << QStringLiteral("url = ") + LogMask::urlText(result.signedUrl);
    if (isSave)
        emit saveOSSAvatarUrl(result.signedUrl);
    else
        emit pushSpeed(result.speedText);
    return {};
}

platform::Status ObjectStorage::sendCocosScreenshot(const QString &filePath, const QString &key)
{
    const UploadResult uploaded = upload(filePath, key);
    if (!uploaded) {
        const platform::ObjectStoreError &error = uploaded.failure();
        qDebug().noquote() << "PutObject fail" << ",code:" << error.code << ",message:" << error.message
                           << ",requestId:" << error.requestId;
        return error.toFailure();
    }
    qDebug().noquote() << QStringLiteral("send cocos screenshot speed = ") + uploaded->speedText;
    qDebug().noquote() << QStringLiteral("url = ") + LogMask::urlText(uploaded->signedUrl);
    return {};
}

} // namespace net
