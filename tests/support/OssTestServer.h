#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>

// Runs the local object store (tests/tools/oss_server.py) on 127.0.0.1 for one
// test: it checks signatures made with keyId and secret, knows the buckets
// given, and is stopped with the object.
class OssTestServer
{
public:
    OssTestServer(const QString &keyId, const QString &secret, const QStringList &buckets,
                  const QStringList &readonlyBuckets = {});
    ~OssTestServer();

    bool start();
    QString endpoint() const; // "127.0.0.1:<port>"

    // Moves the server's clock, to make presigned addresses expire or a
    // request's Date fall out of the allowed skew.
    bool setClockOffset(int seconds);
    QJsonObject stats() const; // {"requests", "puts", "gets"}
    QByteArray errorOutput();  // the server's standard error so far

    // A plain GET on the calling thread (which must run no event loop of its
    // own at the time). status is 0 when no answer came.
    static QByteArray get(const QString &url, int *status);
    static int post(const QString &url);

    // A port on 127.0.0.1 that nothing listens on.
    static quint16 unusedPort();

private:
    QString m_keyId;
    QString m_secret;
    QStringList m_buckets;
    QStringList m_readonlyBuckets;
    QProcess m_process;
    quint16 m_port = 0;
};
