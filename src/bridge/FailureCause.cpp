#include "bridge/FailureCause.h"

#include <QDebug>
#include <QJSEngine>
#include <QQmlEngine>
#include <QThread>

namespace bridge {

namespace {

struct Summary
{
    const char *code;
    const char *zh;
};

// Exact codes first; an area alone stands for every other code of it.
const Summary kSummaries[] = {
    {"download.ContentNotFoundError", "下载失败：服务器上没有这个文件（404）"},
    {"download.ConnectionRefusedError", "下载失败：服务器拒绝连接"},
    {"download.HostNotFoundError", "下载失败：找不到服务器"},
    {"download.OperationCanceledError", "下载失败：传输中断或超时"},
    {"download.file", "下载失败：无法写入目标文件"},
    {"download", "下载失败"},
    {"http.ConnectionRefusedError", "请求失败：服务器拒绝连接"},
    {"http.ProtocolUnknownError", "请求失败：不是有效的网址"},
    {"http.HostNotFoundError", "请求失败：找不到服务器"},
    {"http.limit", "请求失败：超时或回答过大"},
    {"http", "请求失败"},
    {"server.AddressInUseError", "本地服务无法启动：端口已被占用"},
    {"server.SocketAccessError", "本地服务无法启动：没有权限使用该端口"},
    {"server", "本地服务无法启动"},
    {"speech.initFailed", "语音识别服务无法启动"},
    {"speech", "语音识别失败"},
    {"argument", "参数无效"},
};

} // namespace

void FailureCause::set(const QString &code, const QString &text)
{
    m_code = code;
    m_text = text;
}

QString FailureCause::code() const
{
    return m_code;
}

QVariantMap FailureCause::toVariant() const
{
    return QVariantMap{{QStringLiteral("code"), m_code},
                       {QStringLiteral("text"), m_text},
                       {QStringLiteral("zh"), m_code.isEmpty() ? QString() : chineseSummary(m_code)}};
}

QString FailureCause::chineseSummary(const QString &code)
{
    const QString area = code.section(QLatin1Char('.'), 0, 0);
    for (const Summary &summary : kSummaries) {
        if (code == QLatin1String(summary.code))
            return QString::fromUtf8(summary.zh);
    }
    for (const Summary &summary : kSummaries) {
        if (area == QLatin1String(summary.code))
            return QString::fromUtf8(summary.zh);
    }
    return QStringLiteral("操作失败");
}

bool FailureCause::refuse(const QObject *bridge, const char *member, const char *argument, const QString &value,
                          const QString &why, FailureCause *cause)
{
    QString where;
    // Scripts call on the bridge's thread; a call from a pool task (the
    // upload-speed check) neither asks the engine nor touches the cause.
    const bool onBridgeThread = bridge && QThread::currentThread() == bridge->thread();
    // The engine that runs the calling script knows the caller's place.
    if (QJSEngine *engine = onBridgeThread ? qjsEngine(bridge) : nullptr) {
        const QJSValue stack = engine->evaluate(QStringLiteral("new Error().stack"));
        // The stack's first line is the evaluation itself; the next is the
        // script that called the bridge: "function@file:line".
        const QStringList frames = stack.toString().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        for (const QString &frame : frames) {
            if (frame.contains(QLatin1String("@file:")) || frame.contains(QLatin1String("@qrc:"))) {
                where = QStringLiteral(" at ") + frame.section(QLatin1Char('@'), 1);
                break;
            }
        }
    }
    const QString text = QStringLiteral("%1: argument %2 %3 (%4)%5")
                             .arg(QLatin1String(member), QLatin1String(argument), why, value, where);
    qWarning().noquote() << text;
    if (cause && onBridgeThread)
        cause->set(QStringLiteral("argument"), text);
    return false;
}

bool FailureCause::checkPort(const QObject *bridge, const char *member, int port, bool zeroAllowed,
                             FailureCause *cause)
{
    if ((port >= 1 && port <= 65535) || (zeroAllowed && port == 0))
        return true;
    return refuse(bridge, member, "port",
                  QString::number(port),
                  zeroAllowed ? QStringLiteral("is not 0 or a port from 1 to 65535")
                              : QStringLiteral("is not a port from 1 to 65535"),
                  cause);
}

bool FailureCause::checkPath(const QObject *bridge, const char *member, const char *argument, const QString &path,
                             FailureCause *cause)
{
    if (path.trimmed().isEmpty())
        return refuse(bridge, member, argument, QStringLiteral("\"%1\"").arg(path), QStringLiteral("is empty"), cause);
    // What QML makes of an object passed where a text is expected.
    if (path.startsWith(QLatin1String("[object ")))
        return refuse(bridge, member, argument, QStringLiteral("\"%1\"").arg(path),
                      QStringLiteral("is a script object, not a path"), cause);
    return true;
}

bool FailureCause::checkText(const QObject *bridge, const char *member, const char *argument, const QString &text,
                             FailureCause *cause)
{
    if (text != QLatin1String("[object Object]"))
        return true;
    return refuse(bridge, member, argument, QStringLiteral("\"%1\"").arg(text),
                  QStringLiteral("is a script object, not a text"), cause);
}

bool FailureCause::checkPositive(const QObject *bridge, const char *member, const char *argument, qint64 value,
                                 FailureCause *cause)
{
    if (value > 0)
        return true;
    return refuse(bridge, member, argument, QString::number(value), QStringLiteral("is not above 0"), cause);
}

} // namespace bridge
