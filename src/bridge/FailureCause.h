#pragma once

#include <QString>
#include <QVariantMap>

class QObject;

namespace bridge {

// The cause of the bridge's latest failure, as the scripts read it from
// ztutil.lastError: {"code": "<area>.<reason>", "text": English detail,
// "zh": Chinese summary}. It is set just before the failing call returns or
// its failure notice is emitted, so a handler of that notice reads the cause
// of its own failure; a success does not clear it.
//
// Codes: the area is "download", "http", "server", "speech" or "argument";
// for network failures the reason is the name of Qt's error value
// (QNetworkReply::NetworkError, QAbstractSocket::SocketError), e.g.
// "download.ContentNotFoundError" (HTTP 404), "http.ConnectionRefusedError",
// "http.ProtocolUnknownError" (not a URL), "server.AddressInUseError".
class FailureCause final
{
public:
    void set(const QString &code, const QString &text);
    QVariantMap toVariant() const;
    QString code() const;

    // The Chinese summary shown with a code.
    static QString chineseSummary(const QString &code);

    // Checks of arguments no caller can mean. Each returns false after a
    // warning naming the member, the argument, the value and (when the
    // engine knows it) the calling QML file and line; the caller then gives
    // its documented failure result. Safe on any thread; the cause is set
    // only on the bridge's own thread, where scripts read it.
    static bool checkPort(const QObject *bridge, const char *member, int port, bool zeroAllowed, FailureCause *cause);
    static bool checkPath(const QObject *bridge, const char *member, const char *argument, const QString &path,
                          FailureCause *cause);
    // A text that is a script object's string form ("[object Object]").
    static bool checkText(const QObject *bridge, const char *member, const char *argument, const QString &text,
                          FailureCause *cause);
    static bool checkPositive(const QObject *bridge, const char *member, const char *argument, qint64 value,
                              FailureCause *cause);

private:
    static bool refuse(const QObject *bridge, const char *member, const char *argument, const QString &value,
                       const QString &why, FailureCause *cause);

    QString m_code;
    QString m_text;
};

} // namespace bridge
