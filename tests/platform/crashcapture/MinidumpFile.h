#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

// A strict reader of the minidump files the crash capture writes, written
// from the format's documentation for the tests: every location must lie
// inside the file, and each stream type may appear once.
class MinidumpFile
{
public:
    struct Thread
    {
        quint32 id = 0;
        quint64 stackStart = 0;
        quint32 stackSize = 0;
        QByteArray context;
    };
    struct Module
    {
        quint64 base = 0;
        quint32 size = 0;
        QString name;
        quint32 cvSignature = 0;
        QByteArray buildId;
    };
    struct Memory
    {
        quint64 start = 0;
        QByteArray bytes;
    };

    // False (with a reason in error()) when the file is not a sound minidump.
    bool load(const QString &path);
    // Wine's dump writer leaves out the zero unit that ends each string in
    // the format; its dumps are read with this set.
    bool unterminatedStrings = false;
    QString error() const { return m_error; }

    quint16 processorArchitecture = 0;
    quint32 platformId = 0;
    quint8 processorCount = 0;
    QString csdVersion;
    quint32 processId = 0;
    bool hasException = false;
    quint32 exceptionThreadId = 0;
    quint32 exceptionCode = 0;
    quint32 exceptionFlags = 0;
    quint64 exceptionAddress = 0;
    QByteArray exceptionContext;
    QList<Thread> threads;
    QList<Module> modules;
    QList<Memory> memory;
    QHash<quint32, QByteArray> streams; // raw bytes by stream type

    static quint64 rip(const QByteArray &context);
    static quint64 rsp(const QByteArray &context);
    static quint32 contextFlags(const QByteArray &context);

    // Whether the memory list holds the byte at address.
    bool covers(quint64 address) const;
    const Module *moduleAt(quint64 address) const;
    const Module *moduleNamed(const QString &path) const;

private:
    bool fail(const QString &reason);
    bool slice(quint32 rva, quint32 size, QByteArray &out);
    QString readString(quint32 rva, bool *ok);

    QByteArray m_data;
    QString m_error;
};

// The GNU build id of an ELF file on disk as readelf reports it (hex).
QByteArray buildIdOfFile(const QString &path);

// How many threads of lldb's "thread backtrace all" output have a frame in
// function (a name as lldb shows it, namespace included).
int threadsWithFrameIn(const QString &backtraces, const QString &function);

// Runs lldb on a dump with the given commands; the combined output.
QString runLldb(const QString &dump, const QString &executable, const QStringList &commands);
