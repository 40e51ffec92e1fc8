#pragma once

#include <QByteArray>
#include <QString>

namespace net {

// Posts a text message to a chat-bot webhook and waits for the answer.
// The wait runs a local event loop, so it works on the GUI thread (other
// events keep being handled meanwhile) and equally on a plain thread that has
// no event loop of its own, such as the crash handler's. One call waits per
// thread at a time: a call made from inside another's wait (a timer of the
// same thread firing meanwhile) is refused at once, so every call returns
// within TimeoutMs.
class FeishuNotifier final
{
public:
    // How long the service has to answer before the request is aborted.
    static constexpr int TimeoutMs = 5000;
    // The most of an answer's body taken in (and thrown away); the service
    // answers a few hundred bytes.
    static constexpr qint64 MaxAnswerBytes = 64 * 1024;

    // True when the service answered with a 2xx status within TimeoutMs;
    // false at once when this thread is already waiting for another answer.
    // The webhook address carries the bot's access token and is never logged.
    static bool sendText(const QString &webhookUrl, const QString &text);

    // The compact request body: {"content":{"text":T},"msg_type":"text"}.
    static QByteArray textBody(const QString &text);
};

} // namespace net
