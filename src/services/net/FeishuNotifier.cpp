#include "services/net/FeishuNotifier.h"

#include "services/net/NoCookieJar.h"

#include <QCoreApplication>

#include <QDebug>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <memory>

namespace net {

namespace {

// Whether this thread is inside a call already. A UI timer that calls faster
// than the service answers would otherwise stack one nested wait on another
// without limit, each holding its caller past the limit and eating stack.
thread_local bool t_waiting = false;

// One manager per calling thread, kept between calls: making and ending one
// for every call costs the calling thread the start and the end of the
// manager's network thread each time, long enough to stall the GUI thread
// for a second when a timer calls often. The one of the application's
// thread goes with the application, a plain thread's at its end.
QNetworkAccessManager *threadManager()
{
    thread_local QNetworkAccessManager *manager = nullptr;
    thread_local std::unique_ptr<QNetworkAccessManager> owned;
    if (!manager) {
        QCoreApplication *application = QCoreApplication::instance();
        if (application && application->thread() == QThread::currentThread()) {
            manager = new QNetworkAccessManager(application);
            QObject::connect(manager, &QObject::destroyed, [] { manager = nullptr; });
        } else {
            owned = std::make_unique<QNetworkAccessManager>();
            manager = owned.get();
        }
        manager->setStrictTransportSecurityEnabled(false);
        // Nothing a chat service sets is sent back with the next message.
        manager->setCookieJar(new NoCookieJar(manager));
    }
    return manager;
}

} // namespace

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

    if (t_waiting) {
        qDebug() << "sendFeishuText: Refused: another message is still waiting for its answer";
        return false;
    }
    t_waiting = true;
    const auto waitEnds = qScopeGuard([] { t_waiting = false; });

    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    // Asking for no content coding: the network stack would otherwise
    // inflate a compressed answer whole, however large it decodes to.
    request.setRawHeader("Accept-Encoding", "identity");

    // Loop and timer belong to this call, the manager to the calling thread.
    // The loop comes first: it gives a plain thread the event dispatcher that
    // the manager's notifications and the timer need.
    QEventLoop loop;
    QNetworkReply *reply = threadManager()->post(request, textBody(text));
    if (!reply) {
        qDebug() << "sendFeishuText: Failed to create network reply";
        return false;
    }

    // The body is not looked at; it is drained as it arrives so that no more
    // than MaxAnswerBytes is ever held, and a larger answer ends the wait.
    reply->setReadBufferSize(MaxAnswerBytes);
    qint64 answered = 0;
    bool tooLarge = false;
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&] {
        answered += reply->skip(reply->bytesAvailable());
        if (answered > MaxAnswerBytes && !tooLarge) {
            tooLarge = true;
            loop.quit();
        }
    });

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
    if (tooLarge) {
        timer.stop();
        reply->abort();
        qDebug().noquote() << "sendFeishuText: Network error: answer larger than" << MaxAnswerBytes << "bytes";
    } else if (timer.isActive() || reply->isFinished()) {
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

    // A plain thread might never run a deferred deletion, so none is left
    // pending.
    reply->disconnect();
    delete reply;
    return accepted;
}

} // namespace net
