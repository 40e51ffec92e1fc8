#pragma once

#include <QString>

namespace base {

// Where the host's own error notices for the UI go. The script bridge
// implements it (it calls the UI's error function) and installs itself for
// its lifetime; the layers below the bridge see only this interface, so the
// message log reaches the UI without depending on the bridge.
class UiNotices
{
public:
    virtual ~UiNotices() = default;

    // Shows an error text to the UI. Called on the thread that produced the
    // error; implementations decide what to do off their own thread.
    virtual void reportError(const QString &text) = 0;

    // The installed sink, or null before the bridge exists and after it has
    // gone. Safe from any thread.
    static UiNotices *current();
    // Installs sink (null removes it). Removing succeeds only for the sink
    // that is installed, so an older sink's removal cannot drop a newer one.
    static void install(UiNotices *sink);
    static void remove(UiNotices *sink);
};

} // namespace base
