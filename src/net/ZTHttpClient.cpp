#include "net/ZTHttpClient.h"

#include "app/DeploymentSettings.h"
#include "net/LogMask.h"

#include <QDebug>
#include <QMetaEnum>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

namespace net {

namespace {

// Only touched on the GUI thread, where every script call arrives.
int g_nextRequestId = 0;

qint64 positiveSetting(const QString &key, qint64 fallback, qint64 most)
{
    bool ok = false;
    const qint64 value = app::DeploymentSettings::value(key).trimmed().toLongLong(&ok);
    return ok && value > 0 ? qMin(value, most) : fallback;
}

} // namespace

ZTHttpClient::ZTHttpClient(QObject *parent)
    : QObject(parent)
    , m_requestId(g_nextRequestId++)
{
    m_manager.setStrictTransportSecurityEnabled(false);
    connect(&m_manager, &QNetworkAccessManager::sslErrors, this, &ZTHttpClient::handleSslErrors);
    m_maxBodyBytes = positiveSetting(QStringLiteral("http/maxBodyMiB"), 64, 1 << 20) * 1024 * 1024;
    m_connectTimeoutMs = int(positiveSetting(QStringLiteral("http/connectTimeoutSeconds"), 15, 86400) * 1000);
    m_transferTimeoutMs = int(positiveSetting(QStringLiteral("http/transferTimeoutSeconds"), 120, 86400) * 1000);
    m_connectTimer.setSingleShot(true);
    m_transferTimer.setSingleShot(true);
    connect(&m_connectTimer, &QTimer::timeout, this, [this] {
        fail(QStringLiteral("no answer within %1 s (connect timeout)").arg(m_connectTimeoutMs / 1000.0));
    });
    connect(&m_transferTimer, &QTimer::timeout, this, [this] {
        fail(QStringLiteral("not complete within %1 s (transfer timeout)").arg(m_transferTimeoutMs / 1000.0));
    });
}

void ZTHttpClient::setLimits(qint64 maxBodyBytes, int connectTimeoutMs, int transferTimeoutMs)
{
    m_maxBodyBytes = maxBodyBytes;
    m_connectTimeoutMs = connectTimeoutMs;
    m_transferTimeoutMs = transferTimeoutMs;
}

ZTHttpClient::~ZTHttpClient() = default;

int ZTHttpClient::requestId() const
{
    return m_requestId;
}

void ZTHttpClient::applyHeaders(QNetworkRequest *request, const QVariantList &headers)
{
    for (const QVariant &element : headers) {
        const QStringList parts = element.toString().split(QLatin1Char('|'), Qt::KeepEmptyParts,
                                                           Qt::CaseSensitive);
        if (parts.size() < 2)
            continue;
        const QByteArray name = parts.at(0).toLocal8Bit();
        const QByteArray value = parts.at(1).toLocal8Bit();
        // A line break would end the header and let the rest of the text
        // through as further headers or a second request.
        if (name.contains('\r') || name.contains('\n') || value.contains('\r') || value.contains('\n'))
            continue;
        request->setRawHeader(name, value);
    }
}

QString ZTHttpClient::bodyText(const QByteArray &body)
{
    const int zero = body.indexOf('\0');
    return QString::fromUtf8(body.constData(), zero < 0 ? body.size() : zero);
}

int ZTHttpClient::get(const QString &url, const QVariantList &headers, const QString &hostname)
{
    Q_UNUSED(hostname)
    return send(url, headers, nullptr);
}

int ZTHttpClient::post(const QString &url, const QVariantList &headers, const QByteArray &data,
                       const QString &hostname)
{
    Q_UNUSED(hostname)
    return send(url, headers, &data);
}

int ZTHttpClient::send(const QString &url, const QVariantList &headers, const QByteArray *body)
{
    QNetworkRequest request;
    if (body)
        request.setAttribute(QNetworkRequest::HttpPipeliningAllowedAttribute, true);
    applyHeaders(&request, headers);
    request.setUrl(QUrl(url, QUrl::TolerantMode));
    watch(body ? m_manager.post(request, *body) : m_manager.get(request));
    return m_requestId;
}

void ZTHttpClient::watch(QNetworkReply *reply)
{
    m_reply = reply;
    connect(reply, &QNetworkReply::finished, this, &ZTHttpClient::requestFinished);
    // The body is taken as it arrives, so its size is known at every step
    // and Qt never holds more than the cap.
    connect(reply, &QNetworkReply::readyRead, this, &ZTHttpClient::readBody);
    connect(reply, &QNetworkReply::metaDataChanged, this, [this] {
        m_connectTimer.stop();
        if (!m_reply)
            return;
        bool announced = false;
        const qint64 length = m_reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&announced);
        if (announced && length > m_maxBodyBytes)
            fail(QStringLiteral("answer of %1 bytes is larger than the %2 bytes allowed").arg(length).arg(m_maxBodyBytes));
    });
    m_connectTimer.start(m_connectTimeoutMs);
    m_transferTimer.start(m_transferTimeoutMs);
}

void ZTHttpClient::readBody()
{
    if (m_reported || !m_reply)
        return;
    m_body += m_reply->readAll();
    if (m_body.size() > m_maxBodyBytes)
        fail(QStringLiteral("answer is larger than the %1 bytes allowed").arg(m_maxBodyBytes));
}

void ZTHttpClient::fail(const QString &reason)
{
    if (m_reported)
        return;
    m_reported = true;
    m_connectTimer.stop();
    m_transferTimer.stop();
    m_body.clear();
    m_body.squeeze();
    QString where;
    if (m_reply) {
        where = LogMask::url(m_reply->url());
        m_reply->disconnect(this);
        m_reply->abort();
    }
    qWarning().noquote() << "HTTP request" << m_requestId << "failed:" << reason << "-" << where;
    emit failed(m_requestId, QStringLiteral("limit"), reason);
    emit responded(m_requestId, reason, 0);
}

void ZTHttpClient::silence()
{
    m_connectTimer.stop();
    m_transferTimer.stop();
    if (m_reply)
        m_reply->disconnect(this);
    m_manager.disconnect(this);
}

void ZTHttpClient::requestFinished()
{
    if (m_reported || !m_reply)
        return;
    m_connectTimer.stop();
    m_transferTimer.stop();
    readBody();
    if (m_reported)
        return;
    m_reported = true;
    const QString text = bodyText(m_body);
    m_body.clear();
    const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 0 && m_reply->error() != QNetworkReply::NoError) {
        emit failed(m_requestId,
                    QString::fromLatin1(QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(m_reply->error())),
                    LogMask::errorText(m_reply->errorString(), m_reply->url()));
    }
    emit responded(m_requestId, text, status);
}

void ZTHttpClient::handleSslErrors(QNetworkReply *reply, const QList<QSslError> &errors)
{
    if (m_reported)
        return;
    m_reported = true;
    m_connectTimer.stop();
    m_transferTimer.stop();
    // The errors are not ignored: the handshake fails and the request never
    // goes on; this is its one report.
    qDebug().noquote() << "network errors";
    QString text;
    for (const QSslError &error : errors) {
        qDebug().noquote() << error.errorString();
        text += error.errorString();
    }
    int status = 9000;
    if (reply)
        status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    emit responded(m_requestId, text, status);
}

} // namespace net
