#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>

#include <memory>

// The local analytics server of tests/tools/analytics_server.py, run for one
// test program: it decodes every batch it gets and answers 200, 500 or not
// at all ("hang"), as setMode() says.
class AnalyticsTestServer
{
public:
    AnalyticsTestServer();
    ~AnalyticsTestServer();

    // arguments go to the script as they are (e.g. --tls-cert/--tls-key for
    // an HTTPS server).
    bool start(const QString &mode = QStringLiteral("200"), const QStringList &arguments = {});
    quint16 port() const { return m_port; }
    // The address the client posts to.
    QString url() const;

    bool setMode(const QString &mode);
    // Milliseconds the server waits before each answer.
    bool setDelay(int milliseconds);
    bool reset();
    // Every batch received, oldest first (see the script for the fields).
    QJsonArray batches();
    // The records of the batches answered 200, in the order they arrived.
    QList<QJsonObject> deliveredRecords();
    QJsonObject stats();

private:
    QByteArray request(const QByteArray &verb, const QString &path, const QByteArray &body = QByteArray());

    std::unique_ptr<QProcess> m_process;
    quint16 m_port = 0;
    bool m_tls = false;
};
