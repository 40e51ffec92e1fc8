#pragma once

#include <QByteArray>
#include <QString>

namespace net {

// Posts a text message to a chat-bot webhook and waits for the answer.
// The wait runs a local event loop, so it works on the GUI thread (other
// events keep being handled meanwhile) and equally on a plain thread that has
// no event loop of its own, such as the crash handler's.
class FeishuNotifier final
{
public:
    // How long the service has to answer before the request is aborted.
    static constexpr int TimeoutMs = 5000;

    // True when the service answered with a 2xx status within TimeoutMs.
    // The webhook address carries the bot's access token and is never logged.
    static bool sendText(const QString &webhookUrl, const QString &text);

    // The compact request body: {"content":{"text":T},"msg_type":"text"}.
    static QByteArray textBody(const QString &text);
};

} // namespace net
