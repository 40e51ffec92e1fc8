#include "base/UiNotices.h"

#include <atomic>

namespace base {

namespace {
std::atomic<UiNotices *> g_current{nullptr};
}

UiNotices *UiNotices::current()
{
    return g_current.load(std::memory_order_acquire);
}

void UiNotices::install(UiNotices *sink)
{
    g_current.store(sink, std::memory_order_release);
}

void UiNotices::remove(UiNotices *sink)
{
    UiNotices *expected = sink;
    g_current.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

} // namespace base
