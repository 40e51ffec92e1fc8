#pragma once

#include <QRunnable>
#include <QThreadPool>

#include <atomic>
#include <utility>

namespace base {

// A piece of work for Qt's global thread pool. Unlike a QFuture from
// QtConcurrent, nobody can wait for it, so it never runs on the thread that
// started it. The pool hands tasks to its threads under Qt's own locks, which
// the thread sanitizer does not see (Qt is not built with it); the flag makes
// the hand-over of the captured values visible to it.
template<typename Work>
class PoolTask final : public QRunnable
{
public:
    explicit PoolTask(Work work)
        : m_work(std::move(work))
    {
        m_handedOver.store(true, std::memory_order_release);
    }

    void run() override
    {
        while (!m_handedOver.load(std::memory_order_acquire)) {
        }
        m_work();
    }

private:
    Work m_work;
    std::atomic<bool> m_handedOver{false};
};

template<typename Work>
void startOnPool(Work work)
{
    QThreadPool::globalInstance()->start(new PoolTask<Work>(std::move(work)));
}

} // namespace base
