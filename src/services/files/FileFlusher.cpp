#include "services/files/FileFlusher.h"

#include <QFile>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace files {

namespace {

// Runs job(i) for every i below count on up to threads threads (the caller's
// among them), each taking the next index as it is done, until stop is set.
void forEachIndex(int threads, std::size_t count, std::size_t perThread, const std::atomic<bool> &stop,
                  const std::function<void(std::size_t)> &job)
{
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t i = next++; i < count && !stop.load(std::memory_order_relaxed); i = next++)
            job(i);
    };
    const std::size_t helpers = count == 0 ? 0 : std::min<std::size_t>(std::size_t(threads), (count + perThread - 1) / perThread) - 1;
    std::vector<std::thread> running;
    running.reserve(helpers);
    for (std::size_t i = 0; i < helpers; ++i)
        running.emplace_back(work);
    work();
    for (std::thread &thread : running)
        thread.join();
}

} // namespace

FileFlusher::FileFlusher(int threads)
    : m_threads(std::max(1, threads))
{
}

QString FileFlusher::flush(const std::vector<QByteArray> &files, const std::vector<QByteArray> &folders) const
{
    std::atomic<bool> stop{false};
    std::mutex failureLock;
    QString failure;
    const auto fail = [&](const QByteArray &path, int error) {
        const std::lock_guard<std::mutex> hold(failureLock);
        if (failure.isEmpty())
            failure = QStringLiteral("cannot flush %1 to disk: %2")
                          .arg(QFile::decodeName(path), QString::fromLocal8Bit(std::strerror(error)));
        stop = true;
    };

    // 1. Start write-back; only a hint, so failures show at the flush. Most
    // of this is work for the processor: a thread pays for itself from a
    // few dozen files on.
    forEachIndex(m_threads, files.size(), 64, stop, [&](std::size_t i) {
        const int fd = ::open(files[i].constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
            ::close(fd);
        }
    });
    // 2. Flush files, then the folders that hold their names. Each flush
    // mostly waits for the disk, and flushes waiting together share the
    // file system's journal commit: even a few files get a thread each.
    const std::size_t total = files.size() + folders.size();
    forEachIndex(m_threads, total, 1, stop, [&](std::size_t i) {
        const bool folder = i >= files.size();
        const QByteArray &path = folder ? folders[i - files.size()] : files[i];
        const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
        // Folders on some file systems cannot be flushed (EINVAL), and a
        // folder removed meanwhile (an undone extraction's) holds nothing:
        // there is nothing to wait for then.
        if (fd < 0 ? !(folder && errno == ENOENT) : (::fsync(fd) != 0 && !(folder && errno == EINVAL)))
            fail(path, errno);
        if (fd >= 0)
            ::close(fd);
    });
    return failure;
}

} // namespace files
