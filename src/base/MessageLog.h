#pragma once

#include "platform/Result.h"

#include <QString>
#include <QtGlobal>

namespace base {

// The process-wide message handler and the log file ("log.txt" in the data
// folder): a start stamp written by initLog, then one line per writeLog.
class MessageLog final
{
public:
    // Installs handler() as Qt's message handler.
    static void install();

    // Reformats every message onto standard error; critical and fatal ones
    // also go to the UI's receiveZtError and to the log file.
    //
    // Standard error is written in batches, in order, by a writer thread:
    // one write per batch, at the latest 20 ms after a line was logged, at
    // once for critical and fatal messages, and at exit.
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &message);

    // Writes every line still buffered for standard error now.
    static void flush();

    // The same for the crash path, before it writes its dump: async-signal-
    // safe (atomics and write(2) only, no lock, no allocation), so the lines
    // just before a crash are not lost. Best effort if the crash interrupted
    // a batch being written: a line may then appear twice. From then on every
    // line goes straight to standard error, unbatched.
    static void flushForCrash();

    // The text the handler prints for a message (before Qt quotes it).
    static QString formatMessage(QtMsgType type, const QMessageLogContext &context, const QString &message);

    // Truncates path and writes the current local date and time as its first
    // line. False when the folder cannot be created or the file not written.
    static bool initLog(const QString &path);
    // The same, with the cause of a failure.
    static platform::Status startLog(const QString &path);

    // Appends str and a line break to target on a pool thread and returns at
    // once. Appends never interleave: each line is one write under a lock.
    static void writeLogAsync(const QString &target, const QString &str);

    // The same append, done now on the calling thread. False when the file
    // could not be opened or written.
    static bool appendLine(const QString &target, const QString &str);

    // Blocks until every append started so far has finished (tests,
    // teardown), at most log/flushTimeoutSeconds (default 10 s); false, with
    // a line saying so, when appends were still pending then.
    static bool waitForPendingWrites();
};

} // namespace base
