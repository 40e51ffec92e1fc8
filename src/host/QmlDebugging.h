#pragma once

#include <QString>
#include <QStringList>

namespace host {

// Qt's QML debugging and profiling services (what Qt Creator's QML debugger
// and profiler attach to), off unless asked for on the command line:
//   --qml-debug[=port]               listen on 127.0.0.1:port (default 3768)
//   -qmljsdebugger=port:N[,block]    Qt's own form, also kept to loopback
// "block" makes the UI wait for the debugger before it runs. The services
// can change what scripts do, so they listen on the loopback address only,
// and are refused when the deployment requires signed content.
class QmlDebugging final
{
public:
    static constexpr int kDefaultPort = 3768;

    struct Request
    {
        bool wanted = false;
        int port = kDefaultPort;
        bool block = false;
        QString error;  // a usage error; empty when none
    };

    static Request parse(const QStringList &arguments);
    // Whether an argument is Qt's -qmljsdebugger option, which the host
    // handles itself rather than leaving it to Qt (which would listen on
    // every address).
    static bool isQtOption(const QString &argument);
    // Why the request cannot be honoured here (signed content required);
    // empty when it can.
    static QString refusal();
    // Enables debugging for the engines created from now on and starts the
    // server; call after the application object exists. False when Qt could
    // not start it (its own warning says why).
    static bool start(const Request &request);
};

} // namespace host
