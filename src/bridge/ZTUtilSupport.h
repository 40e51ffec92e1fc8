#pragma once

// What the bridge's source files share: the guard every member runs its
// work in, and small helpers. Only the bridge's own sources include this.

#include "bridge/ZTUtil.h"

#include "platform/Result.h"

#include <QCoreApplication>
#include <QDebug>
#include <QThread>

#include <exception>

namespace bridge {

namespace support {

// The dynamic property that marks a root object restart() has retired.
inline constexpr char kRetiredRoot[] = "_kestrinRetiredRoot";

inline bool onGuiThread()
{
    const QCoreApplication *application = QCoreApplication::instance();
    return application && QThread::currentThread() == application->thread();
}

// The scripts get a file operation's outcome only; its cause goes to the log.
inline bool reported(const char *operation, const platform::Status &status)
{
    if (!status)
        qWarning().noquote() << operation << "failed:" << status.errorText();
    return status.ok();
}

} // namespace support

template<typename Result, typename Operation>
Result ZTUtil::guarded(Result fallback, Operation &&operation)
{
    try {
        return operation();
    } catch (const std::exception &error) {
        // QException too: no exception of any kind leaves a bridge operation.
        invokeRootOnZtError(QString::fromLocal8Bit(error.what()));
        return fallback;
    } catch (...) {
        invokeRootOnZtError(QStringLiteral("unknown exception"));
        return fallback;
    }
}

} // namespace bridge
