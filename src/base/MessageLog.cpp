#include "base/MessageLog.h"

#include "base/DeploymentSettings.h"
#include "base/LogLevels.h"
#include "base/PoolTask.h"
#include "base/Folders.h"
#include "base/UiNotices.h"
#include "platform/files/SafeFile.h"
#include "platform/process/ProcessFacts.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <unistd.h>


namespace base {

namespace {

constexpr qint64 kDefaultFlushTimeoutSeconds = 10;

// What a debug message's line starts with.
const QLatin1String kDebugPrefix("Warning: ");

// One lock for all log appends: an append is open, one write, close, so the
// lock is held for microseconds and lines from parallel tasks never mix.
QMutex &appendLock()
{
    static QMutex lock;
    return lock;
}

// Whether the last log write failed: a full disk is reported once, not once
// per line, and again only after the log took lines in between.
std::atomic<bool> g_logFailing{false};

void noteLogWrite(const QString &path, const platform::Status &written)
{
    if (written.ok()) {
        if (g_logFailing.exchange(false))
            qWarning().noquote() << QStringLiteral("log: %1 takes lines again; lines before this were lost").arg(path);
        return;
    }
    if (!g_logFailing.exchange(true))
        qWarning().noquote() << QStringLiteral("log: %1; later lines are lost until it can be written again")
                                    .arg(written.errorText());
}

// The appends still running, so that teardown and tests can wait for them.
QAtomicInt &pendingWrites()
{
    static QAtomicInt pending;
    return pending;
}

// Lines for standard error, gathered into batches. Two fixed buffers: lines
// go into the active one; a flush swaps them and writes the full one with a
// single write(2). Fixed storage and atomic lengths let the crash path write
// both without a lock or an allocation.
class StderrBatch
{
public:
    static constexpr size_t Capacity = 256 * 1024;
    static constexpr auto Interval = std::chrono::milliseconds(20);

    static StderrBatch &instance()
    {
        // Never destroyed: messages may come from static destructors.
        static StderrBatch *batch = new StderrBatch;
        return *batch;
    }

    void append(const QByteArray &line)
    {
        // After a crash every line goes straight out: the process may end at
        // any moment, and the faulting thread may hold the locks below.
        if (m_crashed.load(std::memory_order_acquire)) {
            writeAll(line.constData(), size_t(line.size()));
            return;
        }
        {
            std::lock_guard<std::mutex> lock(m_bufferLock);
            startWriter();
            Buffer &buffer = m_buffers[m_active];
            const size_t used = buffer.length.load(std::memory_order_relaxed);
            // After the writer has stopped (late in exit) every line goes
            // out at once, below.
            if (!m_stopping && used + size_t(line.size()) <= Capacity) {
                std::memcpy(buffer.data + used, line.constData(), size_t(line.size()));
                buffer.length.store(used + size_t(line.size()), std::memory_order_release);
                if (used == 0 || used + size_t(line.size()) > Capacity / 2)
                    m_wake.notify_one();
                return;
            }
        }
        // No room: write what is buffered, then this line, both in order.
        std::lock_guard<std::mutex> writing(m_writeLock);
        flushLocked();
        writeAll(line.constData(), size_t(line.size()));
    }

    // The quoted line of a printable ASCII message: '"' prefix text '"' and
    // a line break, with '"' and '\\' escaped as Qt's debug stream does,
    // narrowed straight into the batch. False, with nothing written, when
    // text holds a character that needs more than that.
    bool appendQuoted(QLatin1String prefix, const QString &text)
    {
        const qsizetype escaped = escapedLength(text);
        if (escaped < 0)
            return false;
        const size_t length = 1 + size_t(prefix.size()) + size_t(escaped) + 2;
        if (!m_crashed.load(std::memory_order_acquire)) {
            std::lock_guard<std::mutex> lock(m_bufferLock);
            startWriter();
            Buffer &buffer = m_buffers[m_active];
            const size_t used = buffer.length.load(std::memory_order_relaxed);
            if (!m_stopping && used + length <= Capacity) {
                writeQuoted(buffer.data + used, prefix, text);
                buffer.length.store(used + length, std::memory_order_release);
                if (used == 0 || used + length > Capacity / 2)
                    m_wake.notify_one();
                return true;
            }
        }
        // Crashed, stopping or full: the general path handles those.
        QByteArray line(int(length), Qt::Uninitialized);
        writeQuoted(line.data(), prefix, text);
        append(line);
        return true;
    }

    // The length of text's quoted form without its quotes, if text is
    // printable ASCII; -1 otherwise.
    static qsizetype escapedLength(const QString &text)
    {
        qsizetype length = text.size();
        const QChar *chars = text.constData();
        for (qsizetype i = 0, n = text.size(); i < n; ++i) {
            const ushort u = chars[i].unicode();
            if (u < 0x20 || u >= 0x7f)
                return -1;
            if (u == '"' || u == '\\')
                ++length;
        }
        return length;
    }

    // Writes '"' prefix text '"' and a line break at out, text escaped;
    // text must be printable ASCII (escapedLength >= 0), and out must have
    // room for the prefix, the escaped length and three more bytes.
    static void writeQuoted(char *out, QLatin1String prefix, const QString &text)
    {
        *out++ = '"';
        if (prefix.size() > 0)
            std::memcpy(out, prefix.data(), size_t(prefix.size()));
        out += prefix.size();
        const QChar *chars = text.constData();
        for (qsizetype i = 0, n = text.size(); i < n; ++i) {
            const char c = char(chars[i].unicode());
            if (c == '"' || c == '\\')
                *out++ = '\\';
            *out++ = c;
        }
        *out++ = '"';
        *out = '\n';
    }

    void flush()
    {
        std::lock_guard<std::mutex> writing(m_writeLock);
        flushLocked();
    }

    void flushForCrash()
    {
        // Once only; later lines bypass the batches (see append).
        if (m_crashed.exchange(true, std::memory_order_acq_rel))
            return;
        // The older batch first (set while a flush is writing it), then the
        // lines gathered since.
        const int active = m_activeForCrash.load(std::memory_order_acquire);
        for (int index : {1 - active, active}) {
            Buffer &buffer = m_buffers[index];
            const size_t length = buffer.length.load(std::memory_order_acquire);
            if (length > 0 && length <= Capacity)
                writeAll(buffer.data, length);
        }
    }

    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(m_bufferLock);
            m_stopping = true;
            m_wake.notify_one();
        }
        if (m_writer.joinable())
            m_writer.join();
        flush();
    }

private:
    struct Buffer
    {
        char data[Capacity];
        std::atomic<size_t> length{0};
    };

    StderrBatch() = default;

    // Caller holds m_bufferLock.
    void startWriter()
    {
        if (m_started || m_stopping)
            return;
        m_started = true;
        m_writer = std::thread([this] { run(); });
        std::atexit([] { StderrBatch::instance().stop(); });
    }

    void run()
    {
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(m_bufferLock);
                m_wake.wait(lock, [this] {
                    return m_stopping || m_buffers[m_active].length.load(std::memory_order_relaxed) > 0;
                });
                if (m_stopping)
                    return;
                // Let a batch gather, unless it is filling up.
                m_wake.wait_for(lock, Interval, [this] {
                    return m_stopping
                        || m_buffers[m_active].length.load(std::memory_order_relaxed) > Capacity / 2;
                });
            }
            flush();
        }
    }

    // Caller holds m_writeLock.
    void flushLocked()
    {
        // The crash path has written the batches itself.
        if (m_crashed.load(std::memory_order_acquire))
            return;
        int full = 0;
        {
            std::lock_guard<std::mutex> lock(m_bufferLock);
            full = m_active;
            if (m_buffers[full].length.load(std::memory_order_relaxed) == 0)
                return;
            m_active = 1 - m_active;
            m_activeForCrash.store(m_active, std::memory_order_release);
        }
        Buffer &buffer = m_buffers[full];
        writeAll(buffer.data, buffer.length.load(std::memory_order_acquire));
        buffer.length.store(0, std::memory_order_release);
    }

    static void writeAll(const char *data, size_t length)
    {
        platform::writeStandardError(data, length);
    }

    Buffer m_buffers[2];
    int m_active = 0;
    std::atomic<int> m_activeForCrash{0};
    std::atomic<bool> m_crashed{false};
    std::mutex m_bufferLock;  // m_active and the active buffer
    std::mutex m_writeLock;   // one flush at a time, so batches stay in order
    std::condition_variable m_wake;
    std::thread m_writer;
    bool m_started = false;
    bool m_stopping = false;
};

// Qt prints a message raised inside an active handler as the quoted form of
// its debug stream; the handler gives its text the same form.
QByteArray quotedLine(const QString &text)
{
    // Most lines are printable ASCII, where only '"' and '\\' are escaped:
    // the same bytes in every 8-bit code page.
    const qsizetype escaped = StderrBatch::escapedLength(text);
    if (escaped >= 0) {
        QByteArray line(int(escaped + 3), Qt::Uninitialized);
        StderrBatch::writeQuoted(line.data(), QLatin1String(""), text);
        return line;
    }
    QString quoted;
    QDebug(&quoted).nospace() << text;
    return quoted.toLocal8Bit() + '\n';
}

} // namespace

void MessageLog::flush()
{
    StderrBatch::instance().flush();
}

void MessageLog::flushForCrash()
{
    StderrBatch::instance().flushForCrash();
}

void MessageLog::install()
{
    LogLevels::setCurrent(LogLevels::parse(DeploymentSettings::value(QStringLiteral("log/levels"))));
    qInstallMessageHandler(&MessageLog::handler);
}

// All markers are filled in one pass, so a "%1" inside the message or the
// function name stays as it is.
QString MessageLog::formatMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QString file = QString::fromUtf8(context.file);
    const QString function = QString::fromUtf8(context.function);
    const QString line = QString::number(context.line);
    switch (type) {
    case QtDebugMsg:
        return kDebugPrefix + message;
    case QtWarningMsg:
        return QStringLiteral("Warning: %1 from %2,%3,%4").arg(message, file, function, line);
    case QtCriticalMsg:
        return QStringLiteral("Critical: %1 from %2,%3,%4").arg(message, file, function, line);
    case QtFatalMsg:
        return QStringLiteral("Fatal: %1 from %2,%3,%4").arg(message, file, function, line);
    default:
        return message;
    }
}

void MessageLog::handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const LogLevels &levels = LogLevels::current();
    // Debug messages are most of the traffic (the local server writes
    // several per request): their line goes into the batch without the
    // formatted text being built first.
    if (type == QtDebugMsg && !levels.isTagging()) {
        const QLoggingCategory *category = QLoggingCategory::defaultCategory();
        if (category && !category->isDebugEnabled())
            return;
        if (!StderrBatch::instance().appendQuoted(kDebugPrefix, message))
            StderrBatch::instance().append(quotedLine(formatMessage(type, context, message)));
        return;
    }

    const QString text = formatMessage(type, context, message);

    // The line Qt would print for a nested debug message (the quoted form of
    // the text), written in batches rather than one write per message; with
    // the level switch set, tagged with its level and category, and only
    // for the levels it names.
    const QLoggingCategory *category = QLoggingCategory::defaultCategory();
    if (!levels.isTagging()) {
        if (!category || category->isDebugEnabled())
            StderrBatch::instance().append(quotedLine(text));
    } else if (levels.prints(type)) {
        StderrBatch::instance().append(LogLevels::tag(type, context.category).toLocal8Bit() + ' ' + quotedLine(text));
    }

    if (type != QtCriticalMsg && type != QtFatalMsg)
        return;
    // What led up to a critical or fatal message is on screen before it.
    flush();
    UiNotices *notices = UiNotices::current();
    if (!notices)
        return;
    notices->reportError(text);
    const QString logPath = Folders::writableDataFolder() + QStringLiteral("/log.txt");
    if (type == QtFatalMsg) {
        // Qt aborts as soon as the handler returns, before a pool task could
        // run, so the line is written here and now.
        appendLine(logPath, text);
        return;
    }
    writeLogAsync(logPath, text);
}

bool MessageLog::initLog(const QString &path)
{
    return startLog(path).ok();
}

platform::Status MessageLog::startLog(const QString &path)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder))
        return platform::failure(QStringLiteral("cannot create the folder %1").arg(folder));
    qDebug().noquote() << (QStringLiteral("write file:") + path);
    const QByteArray stamp = QDateTime::currentDateTime().toString(Qt::TextDate).toUtf8() + '\n';
    QMutexLocker locker(&appendLock());
    platform::SafeFile::Options options;
    options.directWriteFallback = true;
    options.durable = false;
    platform::Status written = platform::SafeFile::replace(path, stamp, options);
    if (!written && QFileInfo(path).isFile()) {
        // No room for a second copy beside the old log (a full disk): the
        // old lines give way, so that this start's lines have room.
        if (::truncate(QFile::encodeName(path).constData(), 0) == 0)
            written = platform::SafeFile::append(path, stamp);
    }
    noteLogWrite(path, written);
    return written;
}

bool MessageLog::appendLine(const QString &target, const QString &str)
{
    const QByteArray line = str.toUtf8() + '\n';
    QMutexLocker locker(&appendLock());
    const platform::Status written = platform::SafeFile::append(target, line);
    noteLogWrite(target, written);
    return written.ok();
}

void MessageLog::writeLogAsync(const QString &target, const QString &str)
{
    pendingWrites().ref();
    startOnPool([target, str] {
        appendLine(target, str);
        pendingWrites().deref();
    });
}

bool MessageLog::waitForPendingWrites()
{
    // An append is one open and one write; a log on a stalled disk or a hung
    // network share must still not keep the host from ending.
    bool ok = false;
    qint64 seconds = DeploymentSettings::value(QStringLiteral("log/flushTimeoutSeconds")).toLongLong(&ok);
    if (!ok || seconds <= 0)
        seconds = kDefaultFlushTimeoutSeconds;
    QElapsedTimer waited;
    waited.start();
    while (pendingWrites().loadAcquire() > 0) {
        if (waited.elapsed() >= seconds * 1000) {
            qWarning().noquote() << QStringLiteral("log: %1 appends still pending after %2 s")
                                        .arg(pendingWrites().loadAcquire())
                                        .arg(seconds);
            return false;
        }
        QThread::msleep(1);
    }
    return true;
}

} // namespace base
