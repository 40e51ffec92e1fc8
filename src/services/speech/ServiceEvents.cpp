/*
 * Passes events between threads as flags under one mutex, with a condition variable to wake
 * waiters.
 */
#include "services/speech/ServiceEvents.h"

namespace speech {

void ServiceEvents::signal(Event event)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_set[event] = true;
    }
    m_signalled.notify_all();
}

ServiceEvents::Event ServiceEvents::waitAny()
{
    std::unique_lock<std::mutex> guard(m_lock);
    m_signalled.wait(guard, [this] { return m_set[Start] || m_set[Stop] || m_set[Quit]; });
    // With Start and Quit both set, returns Start and leaves Quit set.
    for (const Event event : {Start, Stop, Quit}) {
        if (m_set[event]) {
            m_set[event] = false;
            return event;
        }
    }
    // Not reached: the wait ends only with a flag set.
    return Quit;
}

} // namespace speech
