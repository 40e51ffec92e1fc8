#include "net/FeishuNotifier.h"

#include <QDebug>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

namespace net {

QByteArray FeishuNotifier::textBody(const QString &text)
{
    // QJsonObject keeps its keys sorted, which gives the key order the chat
    // service documents; Compact leaves out every blank and line break.
    const QJsonObject content{{QStringLiteral("text"), text}};
    const QJsonObject body{{QStringLiteral("msg_type"), QStringLiteral("text")},
                           {QStringLiteral("content"), content}};
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

bool FeishuNotifier::sendText(const QString &webhookUrl, const QString &text)
{
    const QUrl url(webhookUrl, QUrl::TolerantMode);
    if (!url.isValid() || url.isEmpty()) {
        qDebug() << "sendFeishuText: Invalid webhook URL";
        return false;
    }

    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));

    // Loop, manager and timer belong to this call and to the calling thread.
    // The loop comes first: it gives a plain thread the event dispatcher that
    // the manager's notifications and the timer need.
    QEventLoop loop;
    QNetworkAccessManager manager;
    QNetworkReply *reply = manager.post(request, textBody(text));
    if (!reply) {
        qDebug() << "sendFeishuText: Failed to create network reply";
        return false;
    }

    QTimer timer;
    timer.setSingleShot(true);
    // A coarse timer may fire up to 5% early; the limit is 5 seconds.
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(TimeoutMs);
    // The reply may already be finished (an early local failure); then the
    // finished signal went out before it could quit the loop.
    if (!reply->isFinished())
        loop.exec();

    bool accepted = false;
    if (timer.isActive() || reply->isFinished()) {
        timer.stop();
        if (reply->error() != QNetworkReply::NoError) {
            // Qt's error text for an HTTP error status names the address, and
            // the address carries the bot's token: strip it out.
            QString reason = reply->errorString();
            for (const QString &address : {webhookUrl, url.toString(), reply->url().toString()})
                if (!address.isEmpty())
                    reason.replace(address, QStringLiteral("<webhook>"));
            qDebug().noquote() << "sendFeishuText: Network error:" << reason;
        } else {
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            accepted = status >= 200 && status <= 299;
        }
    } else {
        reply->abort();
        qDebug() << "sendFeishuText: Request timeout";
    }

    // The manager ends with this call and takes the reply with it; a plain
    // thread might never run a deferred deletion, so none is left pending.
    reply->disconnect();
    delete reply;
    return accepted;
}

} // namespace net
