/*
 * Sends one file as a Base64 form field and evaluates the JSON answer. The address and path must
 * be set before startPost(), which reads the whole file, starts the request and returns without
 * waiting. The manager later triggers replyFinished() through the event loop. The byte count and
 * timer pass from one to the other in members, so an object can measure only one post at a time.
 */
#include "services/diag/PostDetection.h"

#include <QDebug>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <QUrlQuery>

#include <limits>

namespace diag {

PostDetection::PostDetection(QObject *parent)
    : QObject(parent)
    , m_manager(new QNetworkAccessManager(this))
{
    connect(m_manager, &QNetworkAccessManager::finished, this, &PostDetection::replyFinished);
}

PostDetection::~PostDetection() = default;

void PostDetection::setUrl(QString url)
{
    m_url = url;
}

void PostDetection::setPostFilePath(QString filePath)
{
    m_postFilePath = filePath;
}

QByteArray PostDetection::formBody(const QByteArray &fileBytes)
{
    QUrlQuery form;
    // Base64 turns three bytes into four characters, so a 3000-byte picture becomes 4000
    // characters.
    form.addQueryItem(QStringLiteral("file"), QString::fromLatin1(fileBytes.toBase64()));
    return form.toString().toUtf8();
}

bool PostDetection::startPost()
{
    if (m_url.isEmpty() || m_postFilePath.isEmpty())
        return false;
    QFile file(m_postFilePath);
    if (!file.open(QIODevice::ReadOnly) || file.size() == 0)
        return false;
    const QByteArray bytes = file.readAll();
    file.close();
    // A failed read also gives an empty array, which the size check above cannot catch.
    if (bytes.isEmpty())
        return false;

    const QByteArray body = formBody(bytes);
    QNetworkRequest request(QUrl(m_url, QUrl::TolerantMode));
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QByteArrayLiteral("application/x-www-form-urlencoded;charset=utf-8"));
    request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
    // The service also takes the picture in the header "d". A header value
    // cannot carry line breaks, which every PNG has, so it travels in the same
    // Base64 form as in the body.
    request.setRawHeader(QByteArrayLiteral("d"), bytes.toBase64());
    // The file's own size, so the reported speed leaves out the Base64 growth and the header copy.
    m_postedBytes = bytes.size();
    m_manager->post(request, body);
    // Started once the request is handed over, so the time covers connecting, sending and the
    // service's answer.
    m_elapsed.start();
    return true;
}

QString PostDetection::speedText(double bytesPerSecond)
{
    // Each limit belongs to the larger unit: 1023 gives "1023.00bytes/sec", 1024 gives "1.00kB/s".
    if (bytesPerSecond < 1024)
        return QString::number(bytesPerSecond, 'f', 2) + QStringLiteral("bytes/sec");
    if (bytesPerSecond < 1048576)
        return QString::number(bytesPerSecond / 1024, 'f', 2) + QStringLiteral("kB/s");
    return QString::number(bytesPerSecond / 1048576, 'f', 2) + QStringLiteral("MB/s");
}

void PostDetection::replyFinished(QNetworkReply *reply)
{
    // Taken first, so parsing does not count as transfer time.
    const qint64 elapsedMs = m_elapsed.elapsed();
    const QByteArray answer = reply->readAll();
    // The manager leaves the reply to us, and it must not be deleted directly while its finished
    // signal is being handled.
    reply->deleteLater();

    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(answer, &error);
    if (error.error != QJsonParseError::NoError) {
        qDebug().noquote() << QStringLiteral("error: ") + error.errorString();
    } else if (!document.isObject()) {
        qDebug().noquote() << QStringLiteral("error: should be json object");
    } else {
        const QJsonObject object = document.object();
        if (object.contains(QLatin1String("error_code"))) {
            const QJsonValue code = object.value(QLatin1String("error_code"));
            // Only a JSON number counts as success; the string "0" falls through to the message
            // branch.
            if (code.isDouble() && code.toDouble() == 0) {
                if (object.contains(QLatin1String("url"))) {
                    const QString url = object.value(QLatin1String("url")).toString();
                    qDebug().noquote() << QStringLiteral("obj url = ") + url;
                    emit detectiveReplyMessage(0, url);
                    // 50000 bytes in 200 ms give 250000 bytes per second, shown as "244.14kB/s".
                    // Zero milliseconds give infinity instead of a division by zero.
                    const double speed = elapsedMs > 0 ? double(m_postedBytes) * 1000 / double(elapsedMs)
                                                       : std::numeric_limits<double>::infinity();
                    qDebug().noquote() << QStringLiteral("post 上传速率: ") + speedText(speed);
                }
            } else if (object.contains(QLatin1String("message"))) {
                const QString message = object.value(QLatin1String("message")).toString();
                qDebug().noquote() << QStringLiteral("obj message = ") + message;
                emit detectiveReplyMessage(1, message);
            }
        }
    }
    // Reached after a network or parse error too, since startPostCheck() relies on it to release
    // the object.
    emit finished();
}

} // namespace diag
