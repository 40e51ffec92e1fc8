#include "AnalyticsTestServer.h"

#include <QJsonDocument>

#include <curl/curl.h>

AnalyticsTestServer::AnalyticsTestServer() = default;

AnalyticsTestServer::~AnalyticsTestServer()
{
    if (m_process && m_process->state() != QProcess::NotRunning) {
        m_process->closeWriteChannel();
        m_process->kill();
        m_process->waitForFinished(5000);
    }
}

bool AnalyticsTestServer::start(const QString &mode, const QStringList &arguments)
{
    m_tls = arguments.contains(QStringLiteral("--tls-cert"));
    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process->start(QStringLiteral("python3"),
                     QStringList{QStringLiteral(KESTRIN_TOOLS_DIR "/analytics_server.py"), QStringLiteral("--mode"),
                                 mode, QStringLiteral("--exit-on-stdin-eof")}
                         + arguments);
    if (!m_process->waitForStarted(10000))
        return false;
    while (m_process->waitForReadyRead(10000)) {
        while (m_process->canReadLine()) {
            const QByteArray line = m_process->readLine().trimmed();
            if (line.startsWith("PORT ")) {
                m_port = static_cast<quint16>(line.mid(5).toUInt());
                return m_port != 0;
            }
        }
    }
    return false;
}

QString AnalyticsTestServer::url() const
{
    return QStringLiteral("%1://127.0.0.1:%2/sa?project=default")
        .arg(m_tls ? QStringLiteral("https") : QStringLiteral("http"))
        .arg(m_port);
}

// Blocking requests with libcurl: no event loop, no threads of Qt's own,
// so that thread-sanitizer runs see only the code under test.
QByteArray AnalyticsTestServer::request(const QByteArray &verb, const QString &path, const QByteArray &body)
{
    CURL *curl = curl_easy_init();
    if (!curl)
        return QByteArray();
    const QByteArray url = QStringLiteral("%1://127.0.0.1:%2%3")
                               .arg(m_tls ? QStringLiteral("https") : QStringLiteral("http"))
                               .arg(m_port)
                               .arg(path)
                               .toUtf8();
    QByteArray answer;
    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // The control requests trust the test's own certificate blindly; only
    // the client under test is meant to check it.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
    if (verb == "POST") {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.constData());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char *data, size_t size, size_t count, void *target) {
        static_cast<QByteArray *>(target)->append(data, static_cast<int>(size * count));
        return size * count;
    });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    const CURLcode code = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    return code == CURLE_OK ? answer : QByteArray();
}

bool AnalyticsTestServer::setMode(const QString &mode)
{
    return request("POST", QStringLiteral("/__control/mode"), mode.toLatin1()) == "ok";
}

bool AnalyticsTestServer::setDelay(int milliseconds)
{
    return request("POST", QStringLiteral("/__control/delay"), QByteArray::number(milliseconds)) == "ok";
}

bool AnalyticsTestServer::reset()
{
    return request("POST", QStringLiteral("/__control/reset")) == "ok";
}

QJsonArray AnalyticsTestServer::batches()
{
    return QJsonDocument::fromJson(request("GET", QStringLiteral("/__control/batches"))).array();
}

QList<QJsonObject> AnalyticsTestServer::deliveredRecords()
{
    QList<QJsonObject> records;
    const QJsonArray all = batches();
    for (const QJsonValue &batch : all) {
        if (batch.toObject().value(QStringLiteral("status")).toInt() != 200)
            continue;
        const QJsonArray items = batch.toObject().value(QStringLiteral("records")).toArray();
        for (const QJsonValue &record : items)
            records.append(record.toObject());
    }
    return records;
}

QJsonObject AnalyticsTestServer::stats()
{
    return QJsonDocument::fromJson(request("GET", QStringLiteral("/__control/stats"))).object();
}
