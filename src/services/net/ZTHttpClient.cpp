#include "services/net/ZTHttpClient.h"

#include "base/DeploymentSettings.h"
#include "services/net/LogMask.h"
#include "services/net/NoCookieJar.h"

#include <QCoreApplication>
#include <QDebug>
#include <QList>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QUrl>

namespace net {

namespace {

// Only touched on the GUI thread, where every script call arrives.
int g_nextRequestId = 0;
int g_inFlight = 0;
QList<QPointer<ZTHttpClient>> g_queue;

// What the reply may hold before the network thread stops reading the
// socket, so a busy GUI thread never lets an answer pile up in memory.
constexpr qint64 ReplyBufferBytes = 1024 * 1024;

qint64 positiveSetting(const QString &key, qint64 fallback, qint64 most)
{
    bool ok = false;
    const qint64 value = base::DeploymentSettings::value(key).trimmed().toLongLong(&ok);
    return ok && value > 0 ? qMin(value, most) : fallback;
}

// Zero is a sound value here: no limit.
qint64 nonNegativeSetting(const QString &key, qint64 fallback, qint64 most)
{
    bool ok = false;
    const qint64 value = base::DeploymentSettings::value(key).trimmed().toLongLong(&ok);
    return ok && value >= 0 ? qMin(value, most) : fallback;
}

int maxInFlight()
{
    return int(positiveSetting(QStringLiteral("http/maxRequestsInFlight"), 32, 1024));
}

int maxQueued()
{
    return int(positiveSetting(QStringLiteral("http/maxQueuedRequests"), 1000, 1 << 20));
}

QNetworkAccessManager *sharedManager()
{
    static QPointer<QNetworkAccessManager> manager;
    if (!manager) {
        // Goes with the application, before the network thread's owner.
        manager = new QNetworkAccessManager(QCoreApplication::instance());
        manager->setStrictTransportSecurityEnabled(false);
        // Each script request stands alone: none sends a cookie another was given.
        manager->setCookieJar(new NoCookieJar(manager));
    }
    return manager;
}

} // namespace

void ZTHttpClient::startWaiting()
{
    while (g_inFlight < maxInFlight() && !g_queue.isEmpty()) {
        const QPointer<ZTHttpClient> next = g_queue.takeFirst();
        if (next)
            next->start();
    }
}

ZTHttpClient::ZTHttpClient(QObject *parent)
    : QObject(parent)
    , m_requestId(g_nextRequestId++)
{
    m_maxBodyBytes = positiveSetting(QStringLiteral("http/maxBodyMiB"), 64, 1 << 20) * 1024 * 1024;
    m_idleTimeoutMs = int(positiveSetting(QStringLiteral("http/idleTimeoutSeconds"), 60, 86400) * 1000);
    m_transferTimeoutMs = int(nonNegativeSetting(QStringLiteral("http/transferTimeoutSeconds"), 0, 86400) * 1000);
    m_idleTimer.setSingleShot(true);
    m_transferTimer.setSingleShot(true);
    connect(&m_idleTimer, &QTimer::timeout, this, [this] {
        fail(QStringLiteral("no byte moved for %1 s (idle timeout)").arg(m_idleTimeoutMs / 1000.0));
    });
    connect(&m_transferTimer, &QTimer::timeout, this, [this] {
        fail(QStringLiteral("not complete within %1 s (transfer timeout)").arg(m_transferTimeoutMs / 1000.0));
    });
}

void ZTHttpClient::setLimits(qint64 maxBodyBytes, int idleTimeoutMs, int transferTimeoutMs)
{
    m_maxBodyBytes = maxBodyBytes;
    m_idleTimeoutMs = idleTimeoutMs;
    m_transferTimeoutMs = transferTimeoutMs;
}

ZTHttpClient::~ZTHttpClient()
{
    // A waiting request starts on the next turn, not from inside a teardown
    // (the owner may be deleting every client it has).
    m_deferStart = true;
    finish();
}

int ZTHttpClient::requestId() const
{
    return m_requestId;
}

int ZTHttpClient::inFlight()
{
    return g_inFlight;
}

int ZTHttpClient::queued()
{
    int count = 0;
    for (const QPointer<ZTHttpClient> &client : qAsConst(g_queue))
        count += client ? 1 : 0;
    return count;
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
    if (body) {
        m_request.setAttribute(QNetworkRequest::HttpPipeliningAllowedAttribute, true);
        m_postBody = *body;
    }
    applyHeaders(&m_request, headers);
    // Without a coding of the script's own choice, none is asked for: the
    // network stack would inflate a compressed answer a whole segment at a
    // time, before any size cap could see it (1 MB of gzip is 1 GB of
    // zeros). A coding the script asks for reaches it as sent, and the cap
    // counts those bytes.
    if (!m_request.hasRawHeader("Accept-Encoding"))
        m_request.setRawHeader("Accept-Encoding", "identity");
    m_request.setUrl(QUrl(url, QUrl::TolerantMode));
    if (g_inFlight < maxInFlight()) {
        start();
    } else if (queued() < maxQueued()) {
        g_queue.append(this);
    } else {
        // Reported on the next turn: the caller gets the id before its answer.
        const QString reason = QStringLiteral("too many requests waiting (%1 on the network, %2 queued)")
                                   .arg(g_inFlight).arg(maxQueued());
        QMetaObject::invokeMethod(this, [this, reason] { fail(reason); }, Qt::QueuedConnection);
    }
    return m_requestId;
}

void ZTHttpClient::start()
{
    if (m_reported || m_holdsPlace)
        return;
    m_holdsPlace = true;
    ++g_inFlight;
    QNetworkAccessManager *manager = sharedManager();
    watch(m_postBody ? manager->post(m_request, *m_postBody) : manager->get(m_request));
    m_postBody.reset();
}

void ZTHttpClient::watch(QNetworkReply *reply)
{
    m_reply = reply;
    reply->setReadBufferSize(ReplyBufferBytes);
    connect(reply, &QNetworkReply::finished, this, &ZTHttpClient::requestFinished);
    connect(reply, &QNetworkReply::sslErrors, this, &ZTHttpClient::handleSslErrors);
    // The body is taken as it arrives, so its size is known at every step
    // and Qt never holds more than the cap.
    connect(reply, &QNetworkReply::readyRead, this, &ZTHttpClient::readBody);
    // Any byte moving either way proves the peer is still there.
    connect(reply, &QNetworkReply::uploadProgress, this, &ZTHttpClient::progressed);
    connect(reply, &QNetworkReply::downloadProgress, this, &ZTHttpClient::progressed);
    connect(reply, &QNetworkReply::metaDataChanged, this, [this] {
        progressed();
        if (!m_reply)
            return;
        bool announced = false;
        const qint64 length = m_reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&announced);
        if (announced && length > m_maxBodyBytes)
            fail(QStringLiteral("answer of %1 bytes is larger than the %2 bytes allowed").arg(length).arg(m_maxBodyBytes));
    });
    m_idleTimer.start(m_idleTimeoutMs);
    if (m_transferTimeoutMs > 0)
        m_transferTimer.start(m_transferTimeoutMs);
}

void ZTHttpClient::progressed()
{
    if (!m_reported)
        m_idleTimer.start(m_idleTimeoutMs);
}

void ZTHttpClient::readBody()
{
    if (m_reported || !m_reply)
        return;
    progressed();
    m_body += m_reply->readAll();
    if (m_body.size() > m_maxBodyBytes)
        fail(QStringLiteral("answer is larger than the %1 bytes allowed").arg(m_maxBodyBytes));
}

void ZTHttpClient::finish()
{
    m_idleTimer.stop();
    m_transferTimer.stop();
    if (m_reply) {
        QNetworkReply *reply = std::exchange(m_reply, nullptr);
        reply->disconnect(this);
        if (!reply->isFinished())
            reply->abort();
        // The shared manager owns its replies: each goes as soon as it is done.
        reply->deleteLater();
    }
    if (m_holdsPlace) {
        m_holdsPlace = false;
        --g_inFlight;
        if (!m_deferStart)
            startWaiting();
        else if (QCoreApplication *application = QCoreApplication::instance())
            QMetaObject::invokeMethod(application, &ZTHttpClient::startWaiting, Qt::QueuedConnection);
    }
}

void ZTHttpClient::fail(const QString &reason)
{
    if (m_reported)
        return;
    m_reported = true;
    m_body.clear();
    m_body.squeeze();
    const QString where = LogMask::url(m_reply ? m_reply->url() : m_request.url());
    finish();
    qWarning().noquote() << "HTTP request" << m_requestId << "failed:" << reason << "-" << where;
    emit failed(m_requestId, QStringLiteral("limit"), reason);
    emit responded(m_requestId, reason, 0);
}

void ZTHttpClient::silence()
{
    m_reported = true;
    finish();
}

void ZTHttpClient::requestFinished()
{
    if (m_reported || !m_reply)
        return;
    readBody();
    if (m_reported)
        return;
    m_reported = true;
    const QString text = bodyText(m_body);
    m_body.clear();
    const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool failedWithoutAnswer = status == 0 && m_reply->error() != QNetworkReply::NoError;
    const QString failureCode =
        failedWithoutAnswer
            ? QString::fromLatin1(QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(m_reply->error()))
            : QString();
    const QString failureText = failedWithoutAnswer ? LogMask::errorText(m_reply->errorString(), m_reply->url()) : QString();
    finish();
    if (failedWithoutAnswer)
        emit failed(m_requestId, failureCode, failureText);
    emit responded(m_requestId, text, status);
}

void ZTHttpClient::handleSslErrors(const QList<QSslError> &errors)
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
    if (m_reply)
        status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    finish();
    emit responded(m_requestId, text, status);
}

} // namespace net
