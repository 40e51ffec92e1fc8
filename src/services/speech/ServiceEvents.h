#pragma once

#include <condition_variable>
#include <mutex>

namespace speech {

// The recognition service's three auto-reset events: each stays signalled
// until one wait takes it, and a wait takes the lowest-numbered signalled
// event first. Two signals of one event before a wait merge into one.
class ServiceEvents final
{
public:
    enum Event { Start = 0, Stop = 1, Quit = 2 };

    void signal(Event event);
    // Waits, without a time limit, until any event is signalled; resets and
    // returns it.
    Event waitAny();

private:
    std::mutex m_lock;
    std::condition_variable m_signalled;
    bool m_set[3] = {false, false, false};
};

} // namespace speech
