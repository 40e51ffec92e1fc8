#include "net/ZTHttpClient.h"

#include <QDebug>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

namespace net {

namespace {

// Only touched on the GUI thread, where every script call arrives.
int g_nextRequestId = 0;

} // namespace

ZTHttpClient::ZTHttpClient(QObject *parent)
    : QObject(parent)
    , m_requestId(g_nextRequestId++)
{
    m_manager.setStrictTransportSecurityEnabled(false);
    connect(&m_manager, &QNetworkAccessManager::sslErrors, this, &ZTHttpClient::handleSslErrors);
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
    QNetworkRequest request;
    applyHeaders(&request, headers);
    request.setUrl(QUrl(url, QUrl::TolerantMode));
    watch(m_manager.get(request));
    return m_requestId;
}

int ZTHttpClient::post(const QString &url, const QVariantList &headers, const QByteArray &data,
                       const QString &hostname)
{
    Q_UNUSED(hostname)
    QNetworkRequest request;
    request.setAttribute(QNetworkRequest::HttpPipeliningAllowedAttribute, true);
    applyHeaders(&request, headers);
    request.setUrl(QUrl(url, QUrl::TolerantMode));
    watch(m_manager.post(request, data));
    return m_requestId;
}

void ZTHttpClient::watch(QNetworkReply *reply)
{
    m_reply = reply;
    connect(reply, &QNetworkReply::finished, this, &ZTHttpClient::requestFinished);
}

void ZTHttpClient::silence()
{
    if (m_reply)
        m_reply->disconnect(this);
    m_manager.disconnect(this);
}

void ZTHttpClient::requestFinished()
{
    if (m_reported || !m_reply)
        return;
    m_reported = true;
    const QString text = bodyText(m_reply->readAll());
    const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    emit responded(m_requestId, text, status);
}

void ZTHttpClient::handleSslErrors(QNetworkReply *reply, const QList<QSslError> &errors)
{
    if (m_reported)
        return;
    m_reported = true;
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
