#include "platform/crashcapture/MinidumpWriter.h"

#include "platform/crashcapture/MapsCursor.h"
#include "platform/crashcapture/MinidumpFormat.h"

#include <cerrno>
#include <cpuid.h>
#include <cstring>
#include <ctime>
#include <elf.h>
#include <fcntl.h>
#include <initializer_list>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace platform {

namespace {

using namespace minidump;

// Scratch memory for one dump: mapped lazily, so only what is used costs.
constexpr size_t ArenaCapacity = size_t(96) << 20;
// Stack copied for the crashing thread (the whole stack of a default thread)
// and for every other thread.
constexpr uint64_t CrashingStackLimit = uint64_t(8) << 20;
constexpr uint64_t OtherStackLimit = uint64_t(256) << 10;
// How long a dump waits in all for threads that neither stopped nor wait
// anywhere /proc can show (a thread that blocks signals and is runnable).
constexpr int RunnableThreadBudgetMs = 200;
// Below the stack pointer: the red zone of the x86-64 calling convention.
constexpr uint64_t RedZone = 128;
// Code copied on each side of the crashing instruction.
constexpr uint64_t InstructionWindow = 256;
// A stack that overflowed leaves its pointer below the stack mapping, at most
// the guard gap and one frame away.
constexpr uint64_t OverflowReach = uint64_t(2) << 20;
constexpr size_t MaxModules = 4096;
constexpr size_t MaxStreams = 16;
constexpr size_t MaxBuildId = 64;

size_t alignUp(size_t value, size_t alignment)
{
    return (value + alignment - 1) & ~(alignment - 1);
}

class Arena final
{
public:
    Arena()
    {
        void *memory = mmap(nullptr, ArenaCapacity, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (memory != MAP_FAILED)
            m_base = static_cast<char *>(memory);
    }
    ~Arena()
    {
        if (m_base)
            munmap(m_base, ArenaCapacity);
    }
    Arena(const Arena &) = delete;
    Arena &operator=(const Arena &) = delete;

    bool isValid() const { return m_base != nullptr; }

    template<typename T>
    T *allocate(size_t count)
    {
        const size_t size = alignUp(sizeof(T) * count, 16);
        if (!m_base || ArenaCapacity - m_used < size)
            return nullptr;
        T *memory = reinterpret_cast<T *>(m_base + m_used);
        m_used += size;
        return memory; // zero-filled: fresh anonymous pages
    }

    char *top() const { return m_base + m_used; }
    size_t available() const { return m_base ? ArenaCapacity - m_used : 0; }
    void commit(size_t size) { m_used += alignUp(size, 16); }

private:
    char *m_base = nullptr;
    size_t m_used = 0;
};

int openFile(const char *path, int flags)
{
    int fd;
    do {
        fd = open(path, flags | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

void closeFile(int fd)
{
    if (fd >= 0)
        close(fd);
}

struct Text
{
    const char *data = nullptr;
    size_t size = 0;
};

// The whole content of a (/proc) file, which reports no size in advance.
Text readWholeFile(const char *path, Arena &arena)
{
    Text text;
    const int fd = openFile(path, O_RDONLY);
    if (fd < 0)
        return text;
    char *buffer = arena.top();
    size_t size = 0;
    const size_t capacity = arena.available() / 2; // leave room for the rest
    while (size < capacity) {
        const ssize_t got = read(fd, buffer + size, capacity - size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        size += size_t(got);
    }
    closeFile(fd);
    arena.commit(size);
    text.data = buffer;
    text.size = size;
    return text;
}

// Reads this process's memory without touching it directly, so an address
// that turned out to be unmapped fails the read instead of faulting.
class ProcessMemory final
{
public:
    ProcessMemory()
        : m_fd(openFile("/proc/self/mem", O_RDONLY))
    {
    }
    ~ProcessMemory() { closeFile(m_fd); }
    ProcessMemory(const ProcessMemory &) = delete;
    ProcessMemory &operator=(const ProcessMemory &) = delete;

    bool read(uint64_t address, void *buffer, size_t size) const
    {
        char *out = static_cast<char *>(buffer);
        while (size > 0) {
            ssize_t got;
            if (m_fd >= 0) {
                got = pread(m_fd, out, size, off_t(address));
            } else {
                iovec local{out, size};
                iovec remote{reinterpret_cast<void *>(address), size};
                got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
            }
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            out += got;
            address += uint64_t(got);
            size -= size_t(got);
        }
        return true;
    }

private:
    int m_fd;
};

// The dump file, filled front to back; the header and the stream directory
// go in last, into the room kept for them at the start.
class DumpFile final
{
public:
    explicit DumpFile(int fd)
        : m_fd(fd)
    {
    }

    bool isGood() const { return m_good; }
    uint32_t position() const { return uint32_t(m_offset); }

    bool writeAt(uint64_t offset, const void *data, size_t size)
    {
        const char *in = static_cast<const char *>(data);
        while (size > 0 && m_good) {
            const ssize_t done = pwrite(m_fd, in, size, off_t(offset));
            if (done < 0 && errno == EINTR)
                continue;
            if (done <= 0) {
                m_good = false;
                break;
            }
            in += done;
            offset += uint64_t(done);
            size -= size_t(done);
        }
        return m_good;
    }

    LocationDescriptor append(const void *data, size_t size)
    {
        alignTo(8);
        LocationDescriptor location{uint32_t(size), uint32_t(m_offset)};
        if (m_offset + size > UINT32_MAX)
            m_good = false;
        if (writeAt(m_offset, data, size))
            m_offset += size;
        return location;
    }

    LocationDescriptor reserve(size_t size)
    {
        alignTo(8);
        LocationDescriptor location{uint32_t(size), uint32_t(m_offset)};
        m_offset += size;
        return location;
    }

    // A MINIDUMP_STRING: its length in bytes, UTF-16 text, a zero unit.
    uint32_t appendString(const char *utf8, size_t length, Arena &arena)
    {
        uint16_t *units = arena.allocate<uint16_t>(2 + length + 1);
        if (!units) {
            m_good = false;
            return 0;
        }
        const size_t count = toUtf16(utf8, length, units + 2);
        const uint32_t bytes = uint32_t(count * 2);
        std::memcpy(units, &bytes, sizeof bytes);
        units[2 + count] = 0;
        return append(units, 4 + (count + 1) * 2).rva;
    }

private:
    void alignTo(size_t alignment)
    {
        static const char zeros[16] = {};
        const size_t aligned = alignUp(m_offset, alignment);
        if (aligned != m_offset && writeAt(m_offset, zeros, aligned - m_offset))
            m_offset = aligned;
    }

    static size_t toUtf16(const char *in, size_t length, uint16_t *out)
    {
        const auto *s = reinterpret_cast<const unsigned char *>(in);
        size_t count = 0;
        for (size_t i = 0; i < length;) {
            uint32_t code = s[i];
            size_t extra = 0;
            if (code >= 0xf0 && code < 0xf8) {
                code &= 0x07;
                extra = 3;
            } else if (code >= 0xe0) {
                code &= 0x0f;
                extra = 2;
            } else if (code >= 0xc0) {
                code &= 0x1f;
                extra = 1;
            } else if (code >= 0x80) {
                code = 0xfffd;
            }
            ++i;
            for (size_t k = 0; k < extra; ++k, ++i) {
                if (i >= length || (s[i] & 0xc0) != 0x80) {
                    code = 0xfffd;
                    break;
                }
                code = (code << 6) | (s[i] & 0x3f);
            }
            if (code >= 0x10000 && code <= 0x10ffff) {
                code -= 0x10000;
                out[count++] = uint16_t(0xd800 + (code >> 10));
                out[count++] = uint16_t(0xdc00 + (code & 0x3ff));
            } else {
                out[count++] = uint16_t(code > 0x10ffff ? 0xfffd : code);
            }
        }
        return count;
    }

    int m_fd;
    uint64_t m_offset = 0;
    bool m_good = true;
};

// Copies memory of this process into the dump through a small buffer; what
// cannot be read is written as zeros so the ranges keep their size.
LocationDescriptor appendMemory(DumpFile &file, const ProcessMemory &memory, uint64_t address, uint64_t size,
                                char *buffer, size_t bufferSize)
{
    const LocationDescriptor location = file.reserve(size_t(size));
    uint64_t done = 0;
    while (done < size && file.isGood()) {
        const size_t chunk = size_t(size - done < bufferSize ? size - done : bufferSize);
        if (!memory.read(address + done, buffer, chunk))
            std::memset(buffer, 0, chunk);
        file.writeAt(location.rva + done, buffer, chunk);
        done += chunk;
    }
    return location;
}

bool findMapping(const Text &maps, uint64_t address, MapsEntry &found)
{
    MapsCursor cursor(maps.data, maps.size);
    MapsEntry entry;
    while (cursor.next(entry)) {
        if (entry.start <= address && address < entry.end) {
            found = entry;
            return true;
        }
    }
    return false;
}

// The part of a thread's stack to keep: from just below its stack pointer to
// the top of the stack mapping. When the stack overflowed, the pointer lies
// below the mapping and the stack starts at the mapping above it.
bool stackRange(const Text &maps, uint64_t sp, uint64_t limit, uint64_t &start, uint64_t &size)
{
    MapsEntry entry;
    // A pointer in a guard page (no access) is an overflow as well.
    if (findMapping(maps, sp, entry) && entry.perms[0] == 'r') {
        start = sp >= entry.start + RedZone ? sp - RedZone : entry.start;
    } else {
        MapsCursor cursor(maps.data, maps.size);
        bool above = false;
        while (cursor.next(entry)) {
            if (entry.start > sp) {
                above = entry.start - sp <= OverflowReach && entry.perms[1] == 'w';
                break;
            }
        }
        if (!above)
            return false;
        start = entry.start;
    }
    const uint64_t end = entry.end - start > limit ? start + limit : entry.end;
    size = end - start;
    return size > 0;
}

void copyContext(const greg_t *g, const unsigned char *fpState, ContextAmd64Record &context)
{
    context.contextFlags = ContextControl | ContextInteger | ContextSegments;
    context.rax = uint64_t(g[REG_RAX]);
    context.rcx = uint64_t(g[REG_RCX]);
    context.rdx = uint64_t(g[REG_RDX]);
    context.rbx = uint64_t(g[REG_RBX]);
    context.rsp = uint64_t(g[REG_RSP]);
    context.rbp = uint64_t(g[REG_RBP]);
    context.rsi = uint64_t(g[REG_RSI]);
    context.rdi = uint64_t(g[REG_RDI]);
    context.r8 = uint64_t(g[REG_R8]);
    context.r9 = uint64_t(g[REG_R9]);
    context.r10 = uint64_t(g[REG_R10]);
    context.r11 = uint64_t(g[REG_R11]);
    context.r12 = uint64_t(g[REG_R12]);
    context.r13 = uint64_t(g[REG_R13]);
    context.r14 = uint64_t(g[REG_R14]);
    context.r15 = uint64_t(g[REG_R15]);
    context.rip = uint64_t(g[REG_RIP]);
    context.eFlags = uint32_t(g[REG_EFL]);
    // cs, gs, fs and (since Linux 4.6) ss, 16 bits each.
    const uint64_t selectors = uint64_t(g[REG_CSGSFS]);
    context.segCs = uint16_t(selectors);
    context.segGs = uint16_t(selectors >> 16);
    context.segFs = uint16_t(selectors >> 32);
    context.segSs = uint16_t(selectors >> 48);
    if (fpState) {
        context.contextFlags |= ContextFloatingPoint;
        std::memcpy(context.fltSave, fpState, sizeof context.fltSave);
        std::memcpy(&context.mxCsr, fpState + 24, sizeof context.mxCsr);
    }
}

// "a.b.c" -> a, b, c (missing parts stay 0).
void parseRelease(const char *release, uint32_t parts[3])
{
    size_t index = 0;
    for (const char *p = release; *p && index < 3; ++p) {
        if (*p >= '0' && *p <= '9') {
            parts[index] = parts[index] * 10 + uint32_t(*p - '0');
        } else if (*p == '.') {
            ++index;
        } else {
            break;
        }
    }
}

size_t countProcessors(const Text &cpuinfo)
{
    static const char key[] = "processor";
    size_t count = 0;
    for (size_t i = 0; i + sizeof key - 1 <= cpuinfo.size; ++i) {
        if ((i == 0 || cpuinfo.data[i - 1] == '\n') && std::memcmp(cpuinfo.data + i, key, sizeof key - 1) == 0)
            ++count;
    }
    return count;
}

void appendText(char *out, size_t capacity, size_t &length, const char *text)
{
    while (*text && length + 1 < capacity)
        out[length++] = *text++;
    out[length] = '\0';
}

LocationDescriptor writeSystemInfo(DumpFile &file, Arena &arena, const Text &cpuinfo)
{
    SystemInfo info{};
    info.processorArchitecture = ProcessorArchitectureAmd64;
    info.platformId = PlatformIdLinux;
    const size_t processors = countProcessors(cpuinfo);
    info.numberOfProcessors = uint8_t(processors > 255 ? 255 : processors);

    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx)) {
        info.vendorId[0] = ebx;
        info.vendorId[1] = edx;
        info.vendorId[2] = ecx;
    }
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        uint32_t family = (eax >> 8) & 0xf;
        uint32_t model = (eax >> 4) & 0xf;
        if (family == 0xf)
            family += (eax >> 20) & 0xff;
        if (family == 0x6 || family >= 0xf)
            model += ((eax >> 16) & 0xf) << 4;
        info.processorLevel = uint16_t(family);
        info.processorRevision = uint16_t((model << 8) | (eax & 0xf));
        info.versionInformation = eax;
        info.featureInformation = edx;
    }
    if (__get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx))
        info.amdExtendedCpuFeatures = ecx;

    // The kernel's description, without the machine's network name.
    char description[4 * sizeof(utsname{}.release)] = {};
    utsname names{};
    if (uname(&names) == 0) {
        uint32_t release[3] = {};
        parseRelease(names.release, release);
        info.majorVersion = release[0];
        info.minorVersion = release[1];
        info.buildNumber = release[2];
        size_t length = 0;
        for (const char *part : {static_cast<const char *>(names.sysname), " ",
                                 static_cast<const char *>(names.release), " ",
                                 static_cast<const char *>(names.version), " ",
                                 static_cast<const char *>(names.machine)})
            appendText(description, sizeof description, length, part);
    }
    info.csdVersionRva = file.appendString(description, strlen(description), arena);
    return file.append(&info, sizeof info);
}

LocationDescriptor writeMiscInfo(DumpFile &file, pid_t pid)
{
    MiscInfo info{};
    info.sizeOfInfo = sizeof info;
    info.flags1 = MiscProcessIdValid;
    info.processId = uint32_t(pid);
    return file.append(&info, sizeof info);
}

// The GNU build id of the ELF image mapped at base, read from its notes.
size_t readBuildId(const ProcessMemory &memory, uint64_t base, unsigned char *out)
{
    Elf64_Ehdr header;
    if (!memory.read(base, &header, sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0
        || header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(Elf64_Phdr)
        || header.e_phnum == 0 || header.e_phnum > 64)
        return 0;
    Elf64_Phdr segments[64];
    if (!memory.read(base + header.e_phoff, segments, sizeof(Elf64_Phdr) * header.e_phnum))
        return 0;
    // The mapping at base holds file offset 0; the first loadable segment
    // tells which address the image was linked for there.
    uint64_t bias = 0;
    bool haveBias = false;
    for (size_t i = 0; i < header.e_phnum && !haveBias; ++i) {
        if (segments[i].p_type == PT_LOAD) {
            bias = base - (segments[i].p_vaddr - segments[i].p_offset);
            haveBias = true;
        }
    }
    if (!haveBias)
        return 0;
    for (size_t i = 0; i < header.e_phnum; ++i) {
        if (segments[i].p_type != PT_NOTE)
            continue;
        unsigned char notes[4096];
        const size_t size = segments[i].p_memsz < sizeof notes ? size_t(segments[i].p_memsz) : sizeof notes;
        if (!memory.read(bias + segments[i].p_vaddr, notes, size))
            continue;
        size_t at = 0;
        while (at + sizeof(Elf64_Nhdr) <= size) {
            Elf64_Nhdr note;
            std::memcpy(&note, notes + at, sizeof note);
            const size_t nameAt = at + sizeof note;
            const size_t descAt = nameAt + alignUp(note.n_namesz, 4);
            const size_t next = descAt + alignUp(note.n_descsz, 4);
            if (next > size)
                break;
            if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4
                && std::memcmp(notes + nameAt, "GNU", 4) == 0 && note.n_descsz > 0
                && note.n_descsz <= MaxBuildId) {
                std::memcpy(out, notes + descAt, note.n_descsz);
                return note.n_descsz;
            }
            at = next;
        }
    }
    return 0;
}

bool isLoadedImage(const MapsEntry &entry, void *context)
{
    if (entry.perms[0] != 'r')
        return false;
    char magic[SELFMAG];
    return static_cast<const ProcessMemory *>(context)->read(entry.start, magic, sizeof magic)
        && std::memcmp(magic, ELFMAG, SELFMAG) == 0;
}

LocationDescriptor writeModuleList(DumpFile &file, Arena &arena, const ProcessMemory &memory, const Text &maps)
{
    ModuleRange *ranges = arena.allocate<ModuleRange>(MaxModules);
    size_t count = ranges ? collectModules(maps.data, maps.size, ranges, MaxModules, &isLoadedImage,
                                           const_cast<ProcessMemory *>(&memory))
                          : 0;
    if (count > MaxModules)
        count = MaxModules;
    Module *modules = arena.allocate<Module>(count + 1);
    if (!modules)
        count = 0;
    for (size_t i = 0; i < count; ++i) {
        Module &module = modules[i];
        module.baseOfImage = ranges[i].start;
        module.sizeOfImage = uint32_t(ranges[i].end - ranges[i].start);
        module.moduleNameRva = file.appendString(ranges[i].path, ranges[i].pathLength, arena);
        unsigned char record[4 + MaxBuildId];
        const uint32_t signature = CvSignatureElfBuildId;
        std::memcpy(record, &signature, sizeof signature);
        const size_t idLength = readBuildId(memory, ranges[i].start, record + 4);
        if (idLength > 0)
            module.cvRecord = file.append(record, 4 + idLength);
    }
    // The list: its count, then the entries.
    const uint32_t count32 = uint32_t(count);
    const LocationDescriptor location = file.reserve(4 + sizeof(Module) * count);
    file.writeAt(location.rva, &count32, 4);
    if (count > 0)
        file.writeAt(location.rva + 4, modules, sizeof(Module) * count);
    return location;
}

struct ThreadRegisters
{
    uint64_t sp;
    uint64_t pc;
};

uint64_t parseNumber(const char *&p, const char *end)
{
    while (p < end && *p == ' ')
        ++p;
    int base = 10;
    if (end - p > 2 && p[0] == '0' && p[1] == 'x') {
        base = 16;
        p += 2;
    }
    uint64_t value = 0;
    for (; p < end; ++p) {
        const char c = *p;
        uint64_t digit;
        if (c >= '0' && c <= '9')
            digit = uint64_t(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = uint64_t(c - 'a' + 10);
        else
            break;
        value = value * uint64_t(base) + digit;
    }
    return value;
}

enum class ThreadRead { Read, Running, Gone };

// Stack and instruction pointers of another thread of this process, from
// /proc/self/task/<tid>/syscall: "nr args... sp pc" while it waits in a
// system call, "-1 sp pc" when blocked outside one, "running" while it is
// runnable (on a processor, or waiting for one on a loaded machine).
ThreadRead readThreadRegistersOnce(pid_t tid, ThreadRegisters &registers)
{
    char path[64] = "/proc/self/task/";
    size_t length = 16;
    appendDecimal(path, sizeof path, length, uint32_t(tid));
    appendText(path, sizeof path, length, "/syscall");

    char text[256];
    const int fd = openFile(path, O_RDONLY);
    if (fd < 0)
        return ThreadRead::Gone;
    ssize_t got;
    do {
        got = read(fd, text, sizeof text - 1);
    } while (got < 0 && errno == EINTR);
    closeFile(fd);
    if (got <= 0)
        return ThreadRead::Gone;
    if (text[0] == 'r')
        return ThreadRead::Running;
    const char *end = text + got;
    // The last two fields.
    const char *fields[2] = {nullptr, nullptr};
    for (const char *p = text; p < end; ++p) {
        if (*p == ' ') {
            fields[0] = fields[1];
            fields[1] = p + 1;
        }
    }
    if (!fields[0])
        return ThreadRead::Running;
    registers.sp = parseNumber(fields[0], end);
    registers.pc = parseNumber(fields[1], end);
    return registers.sp != 0 && registers.pc != 0 ? ThreadRead::Read : ThreadRead::Running;
}

// A runnable thread has no registers to tell until it leaves the processor
// or its run queue, which on a busy machine can take a few scheduling
// periods: it is asked again, within a budget shared by every such thread
// of the dump (milliseconds left, spent here).
ThreadRead readThreadRegisters(pid_t tid, ThreadRegisters &registers, int &budgetMs)
{
    for (;;) {
        const ThreadRead result = readThreadRegistersOnce(tid, registers);
        if (result != ThreadRead::Running || budgetMs <= 0)
            return result;
        const timespec pause{0, 2 * 1000 * 1000};
        nanosleep(&pause, nullptr);
        budgetMs -= 2;
    }
}

} // namespace

void formatUuid(const unsigned char bytes[16], char out[37])
{
    static const char digits[] = "0123456789abcdef";
    unsigned char value[16];
    std::memcpy(value, bytes, sizeof value);
    value[6] = uint8_t((value[6] & 0x0f) | 0x40); // version 4: random
    value[8] = uint8_t((value[8] & 0x3f) | 0x80); // the RFC 4122 variant
    size_t at = 0;
    for (size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out[at++] = '-';
        out[at++] = digits[value[i] >> 4];
        out[at++] = digits[value[i] & 0xf];
    }
    out[at] = '\0';
}

bool MinidumpWriter::write(int fd, const CrashSnapshot &snapshot)
{
    Arena arena;
    if (!arena.isValid())
        return false;
    DumpFile file(fd);
    const ProcessMemory memory;
    constexpr size_t bufferSize = 64 * 1024;
    char *buffer = arena.allocate<char>(bufferSize);

    Directory directory[MaxStreams] = {};
    uint32_t streams = 0;
    auto addStream = [&](uint32_t type, LocationDescriptor location) {
        if (streams < MaxStreams)
            directory[streams++] = Directory{type, location};
    };
    const LocationDescriptor front = file.reserve(sizeof(Header) + sizeof directory);

    const Text maps = readWholeFile("/proc/self/maps", arena);
    const Text cpuinfo = readWholeFile("/proc/cpuinfo", arena);
    addStream(SystemInfoStream, writeSystemInfo(file, arena, cpuinfo));
    addStream(MiscInfoStream, writeMiscInfo(file, snapshot.processId));

    // Threads: the crashing one, then the others, each with the full context
    // it saved when it was stopped, or else the two registers the kernel
    // tells about a waiting thread. A thread with neither is left out.
    const size_t otherCount = snapshot.others ? snapshot.otherCount : 0;
    Thread *threads = arena.allocate<Thread>(otherCount + 1);
    MemoryDescriptor *ranges = arena.allocate<MemoryDescriptor>(otherCount + 2);
    if (!buffer || !threads || !ranges)
        return false;
    size_t threadCount = 0;
    size_t rangeCount = 0;
    // Time spent at most waiting for runnable threads that could not be
    // stopped to show their registers (see readThreadRegisters).
    int runnableBudgetMs = RunnableThreadBudgetMs;

    ContextAmd64Record crashContext{};
    copyContext(snapshot.context.uc_mcontext.gregs, snapshot.hasFpState ? snapshot.fpState : nullptr, crashContext);
    const LocationDescriptor crashContextLocation = file.append(&crashContext, sizeof crashContext);
    {
        Thread &thread = threads[threadCount++];
        thread.threadId = uint32_t(snapshot.threadId);
        thread.threadContext = crashContextLocation;
        uint64_t start = 0, size = 0;
        if (stackRange(maps, crashContext.rsp, CrashingStackLimit, start, size)) {
            thread.stack.startOfMemoryRange = start;
            thread.stack.memory = appendMemory(file, memory, start, size, buffer, bufferSize);
            ranges[rangeCount++] = thread.stack;
        }
        // The code around the crashing instruction, for disassembly.
        MapsEntry code;
        if (findMapping(maps, crashContext.rip, code) && code.perms[0] == 'r') {
            const uint64_t low = crashContext.rip - code.start > InstructionWindow ? crashContext.rip - InstructionWindow
                                                                                   : code.start;
            const uint64_t high = code.end - crashContext.rip > InstructionWindow ? crashContext.rip + InstructionWindow
                                                                                  : code.end;
            MemoryDescriptor &window = ranges[rangeCount++];
            window.startOfMemoryRange = low;
            window.memory = appendMemory(file, memory, low, high - low, buffer, bufferSize);
        }
    }
    for (size_t i = 0; i < otherCount; ++i) {
        const ThreadState &other = snapshot.others[i];
        if (other.threadId <= 0 || other.threadId == snapshot.threadId)
            continue;
        ContextAmd64Record context{};
        if (other.hasContext) {
            copyContext(other.registers, other.hasFpState ? other.fpState : nullptr, context);
        } else {
            ThreadRegisters registers{};
            const ThreadRead read = readThreadRegisters(other.threadId, registers, runnableBudgetMs);
            if (read == ThreadRead::Gone)
                continue; // it ended while the dump was taken
            if (read == ThreadRead::Read) {
                context.contextFlags = ContextControl;
                context.segCs = crashContext.segCs;
                context.segSs = crashContext.segSs;
                context.rsp = registers.sp;
                context.rip = registers.pc;
            } else {
                // Still runnable and unable to stop: listed with no
                // registers and no stack, so that the dump still shows
                // every thread the process had.
                context.contextFlags = ContextAmd64;
            }
        }
        Thread &thread = threads[threadCount++];
        thread.threadId = uint32_t(other.threadId);
        thread.threadContext = file.append(&context, sizeof context);
        uint64_t start = 0, size = 0;
        if (context.contextFlags != ContextAmd64 && stackRange(maps, context.rsp, OtherStackLimit, start, size)) {
            thread.stack.startOfMemoryRange = start;
            thread.stack.memory = appendMemory(file, memory, start, size, buffer, bufferSize);
            ranges[rangeCount++] = thread.stack;
        }
    }
    {
        const uint32_t count = uint32_t(threadCount);
        const LocationDescriptor location = file.reserve(4 + sizeof(Thread) * threadCount);
        file.writeAt(location.rva, &count, 4);
        file.writeAt(location.rva + 4, threads, sizeof(Thread) * threadCount);
        addStream(ThreadListStream, location);
    }

    ExceptionStreamRecord exception{};
    exception.threadId = uint32_t(snapshot.threadId);
    exception.exceptionRecord.exceptionCode = uint32_t(snapshot.info.si_signo);
    exception.exceptionRecord.exceptionFlags = uint32_t(snapshot.info.si_code);
    exception.exceptionRecord.exceptionAddress = reinterpret_cast<uint64_t>(snapshot.info.si_addr);
    exception.threadContext = crashContextLocation;
    addStream(ExceptionStream, file.append(&exception, sizeof exception));

    addStream(ModuleListStream, writeModuleList(file, arena, memory, maps));
    {
        const uint32_t count = uint32_t(rangeCount);
        const LocationDescriptor location = file.reserve(4 + sizeof(MemoryDescriptor) * rangeCount);
        file.writeAt(location.rva, &count, 4);
        file.writeAt(location.rva + 4, ranges, sizeof(MemoryDescriptor) * rangeCount);
        addStream(MemoryListStream, location);
    }

    addStream(LinuxMapsStream, file.append(maps.data, maps.size));
    const Text status = readWholeFile("/proc/self/status", arena);
    addStream(LinuxProcStatusStream, file.append(status.data, status.size));
    const Text commandLine = readWholeFile("/proc/self/cmdline", arena);
    addStream(LinuxCmdLineStream, file.append(commandLine.data, commandLine.size));
    const Text auxv = readWholeFile("/proc/self/auxv", arena);
    addStream(LinuxAuxvStream, file.append(auxv.data, auxv.size));
    addStream(LinuxCpuInfoStream, file.append(cpuinfo.data, cpuinfo.size));
    Text release = readWholeFile("/etc/lsb-release", arena);
    if (release.size == 0)
        release = readWholeFile("/etc/os-release", arena);
    if (release.size > 0)
        addStream(LinuxLsbReleaseStream, file.append(release.data, release.size));
    // The environment stays out: deployment secrets can be set there.

    Header header{};
    header.signature = Signature;
    header.version = Version;
    header.numberOfStreams = streams;
    header.streamDirectoryRva = front.rva + uint32_t(sizeof(Header));
    header.timeDateStamp = uint32_t(time(nullptr));
    file.writeAt(front.rva, &header, sizeof header);
    file.writeAt(header.streamDirectoryRva, directory, sizeof(Directory) * streams);
    return file.isGood();
}

void appendDecimal(char *out, size_t capacity, size_t &length, uint32_t value)
{
    char digits[16];
    size_t count = 0;
    do {
        digits[count++] = char('0' + value % 10);
        value /= 10;
    } while (value > 0);
    while (count > 0 && length + 1 < capacity)
        out[length++] = digits[--count];
    out[length] = '\0';
}

} // namespace platform
