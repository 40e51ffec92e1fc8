/*
 * Reads a minidump into memory and picks its streams apart into plain fields that tests can
 * inspect, then offers lookups by address or name over the result. Loading copies the whole file
 * first, and the locations the dump gives are cut out through one bounds-checked helper, so a bad
 * offset becomes a failure with a reason rather than a stray read. The lookups work on the lists
 * filled by loading and mean nothing before it has succeeded. The free functions at the end run
 * readelf and lldb as child processes and search their text output, independently of the parser.
 */
#include "MinidumpFile.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QtEndian>

namespace {

// Checks no bounds: the caller must already know that offset + sizeof(T) bytes exist. The offset
// need not be aligned for T.
template<typename T>
T readAt(const QByteArray &data, qint64 offset)
{
    return qFromLittleEndian<T>(data.constData() + offset);
}

} // namespace

bool MinidumpFile::fail(const QString &reason)
{
    m_error = reason;
    return false;
}

// The sum is taken in 64 bits so it cannot wrap: rva 0xfffffff0 with size 0x20 gives 0x100000010
// and is refused, where 32 bits would give 0x10 and pass. A zero size is accepted up to the very
// end of the file. On failure out is left as it was.
bool MinidumpFile::slice(quint32 rva, quint32 size, QByteArray &out)
{
    if (quint64(rva) + size > quint64(m_data.size()))
        return false;
    out = m_data.mid(int(rva), int(size));
    return true;
}

// The length prefix counts bytes, not characters, and excludes the terminator. For "ab" it is 4:
// six bytes are taken from rva + 4, the unit at byte 4 must be zero, and two units are converted.
// An empty result can be a valid string, so callers must look at ok.
QString MinidumpFile::readString(quint32 rva, bool *ok)
{
    *ok = false;
    QByteArray lengthBytes;
    if (!slice(rva, 4, lengthBytes))
        return {};
    const quint32 length = readAt<quint32>(lengthBytes, 0);
    QByteArray units;
    // The text and its terminating zero unit.
    if (length % 2 != 0)
        return {};
    // Consulted while loading, so the flag has to be set before load() is called.
    if (unterminatedStrings) {
        if (!slice(rva + 4, length, units))
            return {};
    } else if (!slice(rva + 4, length + 2, units) || readAt<quint16>(units, length) != 0) {
        return {};
    }
    *ok = true;
    return QString::fromUtf16(reinterpret_cast<const char16_t *>(units.constData()), int(length / 2));
}

// Stops at the first problem and keeps what was filled in until then, so the fields count only
// after a true result. Nothing is reset at the start: use a new object per file, as stream types
// left from an earlier load would be reported as duplicates.
bool MinidumpFile::load(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot open ") + path);
    m_data = file.readAll();
    if (m_data.size() < 32)
        return fail(QStringLiteral("shorter than a header"));
    if (readAt<quint32>(m_data, 0) != 0x504d444d)
        return fail(QStringLiteral("no MDMP signature"));
    // Only the low 16 bits are the format's version; the high half is specific to the writer.
    if ((readAt<quint32>(m_data, 4) & 0xffff) != 0xa793)
        return fail(QStringLiteral("wrong version"));
    const quint32 count = readAt<quint32>(m_data, 8);
    const quint32 directoryRva = readAt<quint32>(m_data, 12);
    QByteArray directory;
    if (!slice(directoryRva, count * 12, directory))
        return fail(QStringLiteral("stream directory outside the file"));
    for (quint32 i = 0; i < count; ++i) {
        const quint32 type = readAt<quint32>(directory, i * 12);
        const quint32 size = readAt<quint32>(directory, i * 12 + 4);
        const quint32 rva = readAt<quint32>(directory, i * 12 + 8);
        QByteArray bytes;
        if (!slice(rva, size, bytes))
            return fail(QStringLiteral("stream %1 outside the file").arg(type));
        if (streams.contains(type))
            return fail(QStringLiteral("stream %1 twice").arg(type));
        streams.insert(type, bytes);
    }

    if (!streams.contains(7))
        return fail(QStringLiteral("no system information"));
    const QByteArray system = streams.value(7);
    if (system.size() < 56)
        return fail(QStringLiteral("system information too short"));
    processorArchitecture = readAt<quint16>(system, 0);
    processorCount = quint8(system.at(6));
    platformId = readAt<quint32>(system, 20);
    bool ok = false;
    csdVersion = readString(readAt<quint32>(system, 24), &ok);
    if (!ok)
        return fail(QStringLiteral("bad CSD version string"));

    // This stream is optional, and processId stays 0 without it. If present, bit 0 of its flags
    // must say that the process id is valid.
    if (streams.contains(15)) {
        const QByteArray misc = streams.value(15);
        if (misc.size() < 24 || (readAt<quint32>(misc, 4) & 1) == 0)
            return fail(QStringLiteral("misc info without process id"));
        processId = readAt<quint32>(misc, 8);
    }

    // A missing stream yields an empty array, which the size test rejects, so a thread list is
    // mandatory. Two threads need 4 + 2 * 48 = 100 bytes. This check is what makes the fixed
    // offsets in the loop below legal.
    const QByteArray threadList = streams.value(3);
    if (threadList.size() < 4 || quint64(threadList.size()) < 4 + quint64(readAt<quint32>(threadList, 0)) * 48)
        return fail(QStringLiteral("bad thread list"));
    for (quint32 i = 0; i < readAt<quint32>(threadList, 0); ++i) {
        const qint64 at = 4 + qint64(i) * 48;
        Thread thread;
        thread.id = readAt<quint32>(threadList, at);
        thread.stackStart = readAt<quint64>(threadList, at + 24);
        thread.stackSize = readAt<quint32>(threadList, at + 32);
        // The stack is cut out only to prove that it lies inside the file; its bytes are not kept
        // with the thread.
        QByteArray ignored;
        if (!slice(readAt<quint32>(threadList, at + 36), thread.stackSize, ignored))
            return fail(QStringLiteral("thread stack outside the file"));
        // 0xf8 + 8 is the end of the instruction pointer, the furthest field that the context
        // accessors read.
        if (!slice(readAt<quint32>(threadList, at + 44), readAt<quint32>(threadList, at + 40), thread.context)
            || thread.context.size() < 0xf8 + 8)
            return fail(QStringLiteral("bad thread context"));
        threads.append(thread);
    }

    if (streams.contains(6)) {
        const QByteArray exception = streams.value(6);
        if (exception.size() < 168)
            return fail(QStringLiteral("exception stream too short"));
        hasException = true;
        exceptionThreadId = readAt<quint32>(exception, 0);
        exceptionCode = readAt<quint32>(exception, 8);
        exceptionFlags = readAt<quint32>(exception, 12);
        exceptionAddress = readAt<quint64>(exception, 24);
        if (!slice(readAt<quint32>(exception, 164), readAt<quint32>(exception, 160), exceptionContext)
            || exceptionContext.size() < 0x100)
            return fail(QStringLiteral("bad exception context"));
    }

    const QByteArray moduleList = streams.value(4);
    if (moduleList.size() < 4 || quint64(moduleList.size()) < 4 + quint64(readAt<quint32>(moduleList, 0)) * 108)
        return fail(QStringLiteral("bad module list"));
    for (quint32 i = 0; i < readAt<quint32>(moduleList, 0); ++i) {
        const qint64 at = 4 + qint64(i) * 108;
        Module module;
        module.base = readAt<quint64>(moduleList, at);
        module.size = readAt<quint32>(moduleList, at + 8);
        module.name = readString(readAt<quint32>(moduleList, at + 20), &ok);
        if (!ok)
            return fail(QStringLiteral("bad module name"));
        QByteArray cv;
        if (!slice(readAt<quint32>(moduleList, at + 80), readAt<quint32>(moduleList, at + 76), cv))
            return fail(QStringLiteral("CodeView record outside the file"));
        // A record too short for a signature is tolerated and leaves both fields at their
        // defaults. Otherwise the id is everything after the signature, so a 24-byte record gives
        // 20 raw bytes, while buildIdOfFile() returns hex text.
        if (cv.size() >= 4) {
            module.cvSignature = readAt<quint32>(cv, 0);
            module.buildId = cv.mid(4);
        }
        modules.append(module);
    }

    const QByteArray memoryList = streams.value(5);
    if (memoryList.size() < 4 || quint64(memoryList.size()) < 4 + quint64(readAt<quint32>(memoryList, 0)) * 16)
        return fail(QStringLiteral("bad memory list"));
    for (quint32 i = 0; i < readAt<quint32>(memoryList, 0); ++i) {
        const qint64 at = 4 + qint64(i) * 16;
        Memory range;
        range.start = readAt<quint64>(memoryList, at);
        if (!slice(readAt<quint32>(memoryList, at + 12), readAt<quint32>(memoryList, at + 8), range.bytes))
            return fail(QStringLiteral("memory outside the file"));
        memory.append(range);
    }
    return true;
}

// The context must hold at least 0x100 bytes, which load() has checked for those it stores. The
// offsets in these three accessors are those of the x86-64 context record.
quint64 MinidumpFile::rip(const QByteArray &context)
{
    return readAt<quint64>(context, 0xf8);
}

quint64 MinidumpFile::rsp(const QByteArray &context)
{
    return readAt<quint64>(context, 0x98);
}

quint32 MinidumpFile::contextFlags(const QByteArray &context)
{
    return readAt<quint32>(context, 0x30);
}

// The end is exclusive: a range at 0x1000 with 16 bytes covers 0x100f but not 0x1010.
bool MinidumpFile::covers(quint64 address) const
{
    for (const Memory &range : memory) {
        if (range.start <= address && address < range.start + quint64(range.bytes.size()))
            return true;
    }
    return false;
}

// The pointer refers into modules, so it is valid only while this object lives and the list is
// unchanged.
const MinidumpFile::Module *MinidumpFile::moduleAt(quint64 address) const
{
    for (const Module &module : modules) {
        if (module.base <= address && address < module.base + module.size)
            return &module;
    }
    return nullptr;
}

const MinidumpFile::Module *MinidumpFile::moduleNamed(const QString &path) const
{
    for (const Module &module : modules) {
        if (module.name == path)
            return &module;
    }
    return nullptr;
}

// Empty when readelf cannot be run or prints no build id, so a caller should check for that before
// comparing.
QByteArray buildIdOfFile(const QString &path)
{
    QProcess readelf;
    readelf.start(QStringLiteral("readelf"), {QStringLiteral("-n"), path});
    readelf.waitForFinished(30000);
    const QRegularExpression id(QStringLiteral("Build ID: ([0-9a-f]+)"));
    return id.match(QString::fromLatin1(readelf.readAllStandardOutput())).captured(1).toLatin1();
}

// Splits the text at the thread headers and tests each piece once, so a recursive function with
// many frames still counts as one thread. The name must follow lldb's backtick directly, and the
// word boundary keeps "spin" from matching "spinOnCpu".
int threadsWithFrameIn(const QString &backtraces, const QString &function)
{
    const QRegularExpression start(QStringLiteral("^\\*?\\s*thread #\\d+"), QRegularExpression::MultilineOption);
    const QRegularExpression frame(QStringLiteral("^\\s*\\*?\\s*frame #\\d+: .*`%1\\b").arg(QRegularExpression::escape(function)),
                                   QRegularExpression::MultilineOption);
    int count = 0;
    const QStringList threads = backtraces.split(start);
    for (const QString &thread : threads) {
        if (frame.match(thread).hasMatch())
            ++count;
    }
    return count;
}

QString runLldb(const QString &dump, const QString &executable, const QStringList &commands)
{
    QProcess lldb;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Quiets the script interpreter's warning about its Python module.
    environment.insert(QStringLiteral("PYTHONPATH"), QStringLiteral("/usr/lib/llvm-14/lib/python3.11/dist-packages"));
    lldb.setProcessEnvironment(environment);
    lldb.setProcessChannelMode(QProcess::MergedChannels);
    QStringList arguments{QStringLiteral("--batch"), QStringLiteral("--no-lldbinit")};
    // Each command gets its own -o, and lldb runs them in the given order.
    for (const QString &command : commands)
        arguments << QStringLiteral("-o") << command;
    arguments << QStringLiteral("--core") << dump << executable;
    lldb.start(QStringLiteral("lldb"), arguments);
    // On a timeout the caller gets whatever output had arrived, with no other sign of the failure.
    if (!lldb.waitForFinished(120000))
        lldb.kill();
    return QString::fromUtf8(lldb.readAll());
}
