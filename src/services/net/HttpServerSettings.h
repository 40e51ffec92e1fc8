#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace net {

// The local server's limits and exposure, from the "[server]" section of the
// deployment settings. Every limit has a default that serves a lesson well
// and keeps a hostile peer from exhausting the host.
struct HttpServerSettings
{
    // Open connections at most; also held below half the process's
    // descriptor limit, so the host keeps descriptors for everything else.
    int maxConnections = 256;
    // Request line and headers must arrive within this time of the first byte.
    int headerTimeoutMs = 15 * 1000;
    // An answered keep-alive connection with no new request is closed after this.
    int idleTimeoutMs = 60 * 1000;
    // A body that makes no progress for this long ends its connection.
    int bodyTimeoutMs = 30 * 1000;
    // All request bodies being received, together.
    qint64 bodyBudgetBytes = 64LL * 1024 * 1024;
    // One request's body at most (413 beyond). The owner parses a /live
    // body on the GUI thread and hands it to the scripts: the worst JSON
    // (tiny keys) costs that about 65 ms at 512 KiB, and 16 MiB took
    // seconds. At 64 KiB two senders posting such bodies back to back
    // leave a normal client's p99 under 50 ms; a lesson's message is a few
    // kB.
    qint64 maxBodyBytes = 64 * 1024;
    // After the first bodyGraceMs of a body, it must have come at least at
    // this average rate (408 otherwise), so slow senders cannot hold the
    // budget or the connections for long.
    qint64 minBodyBytesPerSecond = 4096;
    int bodyGraceMs = 5000;
    // At the connection cap only a connection that has been in its state
    // this long is closed for a newcomer; while none has, new connections
    // wait. A flood of connections that reconnect at once cannot make the
    // server spend itself accepting and closing them.
    int evictionAgeMs = 1000;
    // Requests handed on and not yet answered, all connections together;
    // one more is answered 503 at once.
    int maxWaiting = 64;
    // A request handed on and not answered in this time gets 504.
    int waitTimeoutMs = 60 * 1000;
    // Empty: every local address, IPv4 and IPv6.
    QString bindAddress;
    // "*": any origin. Otherwise a request with an Origin not listed is refused.
    QStringList allowedOrigins{QStringLiteral("*")};
    // Refuse Host headers other than loopback names and this machine's
    // addresses (protects /live against DNS rebinding).
    bool checkHost = false;

    bool anyOrigin() const { return allowedOrigins.contains(QStringLiteral("*")); }

    // The values of "server/..." in the deployment settings; a key that is
    // missing or not a sound number keeps its default.
    static HttpServerSettings fromDeployment();
};

} // namespace net
