#pragma once

#include <QByteArray>
#include <QString>

#include <vector>

namespace files {

// Makes many just-written files and folders durable, on a few threads, in
// two passes: first every file's write-back is started (sync_file_range),
// so the file system allocates and writes them together, then each file and
// folder is flushed (fsync), which by then mostly waits for writes that are
// under way and lets the file system commit its journal once for many of
// them. (Flushing each file on its own makes the file system commit once per
// file, several times slower; starting write-back while still writing slows
// the writing down by as much.) Only what is handed in is flushed: unlike
// syncfs(2) it never waits for other programs' writes.
class FileFlusher final
{
public:
    explicit FileFlusher(int threads);

    // Flushes the files and folders at these paths (opened again, never
    // through a link; a folder that is gone is passed over). An empty string
    // on success, else the first failure with its cause.
    QString flush(const std::vector<QByteArray> &files, const std::vector<QByteArray> &folders) const;

private:
    int m_threads;
};

} // namespace files
