#pragma once

// What the bridge's source files share: the guard every member runs its
// work in, and the thread check of the root calls. Only the bridge's own
// sources include this.

#include "bridge/ZTUtil.h"

#include <QCoreApplication>
#include <QThread>

#include <exception>

namespace bridge {

namespace support {

inline bool onGuiThread()
{
    const QCoreApplication *application = QCoreApplication::instance();
    return application && QThread::currentThread() == application->thread();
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
