#include "host/QmlDebugging.h"

#include "base/ContentPolicy.h"

#include <QDebug>
#include <QQmlDebuggingEnabler>

namespace host {

namespace {

const char kLoopback[] = "127.0.0.1";

bool parsePort(const QString &text, int *port)
{
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok || value < 1 || value > 65535)
        return false;
    *port = value;
    return true;
}

} // namespace

bool QmlDebugging::isQtOption(const QString &argument)
{
    return argument.startsWith(QLatin1String("-qmljsdebugger")) || argument.startsWith(QLatin1String("--qmljsdebugger"));
}

QmlDebugging::Request QmlDebugging::parse(const QStringList &arguments)
{
    Request request;
    for (const QString &argument : arguments) {
        if (argument == QLatin1String("--qml-debug")) {
            request.wanted = true;
        } else if (argument.startsWith(QLatin1String("--qml-debug="))) {
            request.wanted = true;
            if (!parsePort(argument.section(QLatin1Char('='), 1), &request.port))
                request.error = QStringLiteral("--qml-debug: \"%1\" is not a port from 1 to 65535")
                                    .arg(argument.section(QLatin1Char('='), 1));
        } else if (isQtOption(argument)) {
            request.wanted = true;
            bool hasPort = false;
            for (const QString &part : argument.section(QLatin1Char('='), 1).split(QLatin1Char(','))) {
                if (part.startsWith(QLatin1String("port:")))
                    hasPort = parsePort(part.mid(5), &request.port);
                else if (part == QLatin1String("block"))
                    request.block = true;
                else if (part.startsWith(QLatin1String("host:")) && part.mid(5) != QLatin1String(kLoopback)
                         && part.mid(5) != QLatin1String("localhost"))
                    request.error = QStringLiteral("-qmljsdebugger: the host listens on 127.0.0.1 only, not %1")
                                        .arg(part.mid(5));
            }
            if (!hasPort && request.error.isEmpty())
                request.error = QStringLiteral("-qmljsdebugger: give port:<1-65535>, e.g. -qmljsdebugger=port:3768");
        }
    }
    return request;
}

QString QmlDebugging::refusal()
{
    if (base::ContentPolicy::Settings::fromDeployment().requireSignatures)
        return QStringLiteral("QML debugging is refused: this deployment requires signed content "
                              "(content/requireSignatures=true), and a debugger could change what it does");
    return QString();
}

bool QmlDebugging::start(const Request &request)
{
    // Constructing the enabler is what turns debugging on for the engines
    // made afterwards; it prints Qt's "only use this in a safe environment".
    const QQmlDebuggingEnabler enabler(true);
    const bool started = QQmlDebuggingEnabler::startTcpDebugServer(
        request.port,
        request.block ? QQmlDebuggingEnabler::WaitForClient : QQmlDebuggingEnabler::DoNotWaitForClient,
        QString::fromLatin1(kLoopback));
    if (started)
        qInfo().noquote() << QStringLiteral("QML debugging: listening on %1:%2%3")
                                 .arg(QLatin1String(kLoopback))
                                 .arg(request.port)
                                 .arg(request.block ? QStringLiteral(", waiting for the debugger") : QString());
    else
        qWarning().noquote() << QStringLiteral("QML debugging: could not listen on %1:%2")
                                    .arg(QLatin1String(kLoopback))
                                    .arg(request.port);
    return started;
}

} // namespace host
