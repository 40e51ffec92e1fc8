#pragma once

#include <cstdint>

// The minidump file format (MDMP) as documented for minidumpapiset.h, plus
// the stream types and record signature that Linux minidumps add. Every
// structure is little-endian and packed to four bytes like the documented
// ones; the sizes are checked below so a layout mistake cannot compile.
namespace platform::minidump {

constexpr uint32_t Signature = 0x504d444d; // "MDMP"
constexpr uint32_t Version = 0xa793;       // low word of the version field

enum StreamType : uint32_t {
    ThreadListStream = 3,
    ModuleListStream = 4,
    MemoryListStream = 5,
    ExceptionStream = 6,
    SystemInfoStream = 7,
    MiscInfoStream = 15,
    // Linux extensions: the raw text of the process's /proc files.
    LinuxCpuInfoStream = 0x47670003,
    LinuxProcStatusStream = 0x47670004,
    LinuxLsbReleaseStream = 0x47670005,
    LinuxCmdLineStream = 0x47670006,
    LinuxAuxvStream = 0x47670008,
    LinuxMapsStream = 0x47670009,
};

constexpr uint16_t ProcessorArchitectureAmd64 = 9;
constexpr uint32_t PlatformIdLinux = 0x8201;
constexpr uint32_t MiscProcessIdValid = 0x1;
// CodeView record of an ELF module: this signature, then the GNU build id.
constexpr uint32_t CvSignatureElfBuildId = 0x4270454c; // "BpEL"

// Context flags of an x86-64 thread context.
constexpr uint32_t ContextAmd64 = 0x00100000;
constexpr uint32_t ContextControl = ContextAmd64 | 0x1;
constexpr uint32_t ContextInteger = ContextAmd64 | 0x2;
constexpr uint32_t ContextSegments = ContextAmd64 | 0x4;
constexpr uint32_t ContextFloatingPoint = ContextAmd64 | 0x8;

#pragma pack(push, 4)

struct LocationDescriptor
{
    uint32_t dataSize;
    uint32_t rva;
};

struct Header
{
    uint32_t signature;
    uint32_t version;
    uint32_t numberOfStreams;
    uint32_t streamDirectoryRva;
    uint32_t checkSum;
    uint32_t timeDateStamp;
    uint64_t flags;
};

struct Directory
{
    uint32_t streamType;
    LocationDescriptor location;
};

struct MemoryDescriptor
{
    uint64_t startOfMemoryRange;
    LocationDescriptor memory;
};

struct Thread
{
    uint32_t threadId;
    uint32_t suspendCount;
    uint32_t priorityClass;
    uint32_t priority;
    uint64_t teb;
    MemoryDescriptor stack;
    LocationDescriptor threadContext;
};

struct FixedFileInfo
{
    uint32_t signature;
    uint32_t strucVersion;
    uint32_t fileVersionMs;
    uint32_t fileVersionLs;
    uint32_t productVersionMs;
    uint32_t productVersionLs;
    uint32_t fileFlagsMask;
    uint32_t fileFlags;
    uint32_t fileOs;
    uint32_t fileType;
    uint32_t fileSubtype;
    uint32_t fileDateMs;
    uint32_t fileDateLs;
};

struct Module
{
    uint64_t baseOfImage;
    uint32_t sizeOfImage;
    uint32_t checkSum;
    uint32_t timeDateStamp;
    uint32_t moduleNameRva;
    FixedFileInfo versionInfo;
    LocationDescriptor cvRecord;
    LocationDescriptor miscRecord;
    uint64_t reserved0;
    uint64_t reserved1;
};

struct ExceptionRecord
{
    uint32_t exceptionCode;   // Linux: the signal number
    uint32_t exceptionFlags;  // Linux: the signal's si_code
    uint64_t exceptionRecord;
    uint64_t exceptionAddress; // Linux: si_addr
    uint32_t numberParameters;
    uint32_t unusedAlignment;
    uint64_t exceptionInformation[15];
};

struct ExceptionStreamRecord
{
    uint32_t threadId;
    uint32_t alignment;
    ExceptionRecord exceptionRecord;
    LocationDescriptor threadContext;
};

struct SystemInfo
{
    uint16_t processorArchitecture;
    uint16_t processorLevel;
    uint16_t processorRevision;
    uint8_t numberOfProcessors;
    uint8_t productType;
    uint32_t majorVersion;
    uint32_t minorVersion;
    uint32_t buildNumber;
    uint32_t platformId;
    uint32_t csdVersionRva;
    uint16_t suiteMask;
    uint16_t reserved2;
    uint32_t vendorId[3];
    uint32_t versionInformation;
    uint32_t featureInformation;
    uint32_t amdExtendedCpuFeatures;
};

struct MiscInfo
{
    uint32_t sizeOfInfo;
    uint32_t flags1;
    uint32_t processId;
    uint32_t processCreateTime;
    uint32_t processUserTime;
    uint32_t processKernelTime;
};

// The x86-64 thread context (the layout of the documented CONTEXT record).
struct ContextAmd64Record
{
    uint64_t p1Home, p2Home, p3Home, p4Home, p5Home, p6Home;
    uint32_t contextFlags;
    uint32_t mxCsr;
    uint16_t segCs, segDs, segEs, segFs, segGs, segSs;
    uint32_t eFlags;
    uint64_t dr0, dr1, dr2, dr3, dr6, dr7;
    uint64_t rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi;
    uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
    uint64_t rip;
    uint8_t fltSave[512]; // the FXSAVE image
    uint8_t vectorRegister[26][16];
    uint64_t vectorControl;
    uint64_t debugControl;
    uint64_t lastBranchToRip;
    uint64_t lastBranchFromRip;
    uint64_t lastExceptionToRip;
    uint64_t lastExceptionFromRip;
};

#pragma pack(pop)

static_assert(sizeof(Header) == 32);
static_assert(sizeof(Directory) == 12);
static_assert(sizeof(MemoryDescriptor) == 16);
static_assert(sizeof(Thread) == 48);
static_assert(sizeof(Module) == 108);
static_assert(sizeof(ExceptionStreamRecord) == 168);
static_assert(sizeof(SystemInfo) == 56);
static_assert(sizeof(MiscInfo) == 24);
static_assert(sizeof(ContextAmd64Record) == 1232);
static_assert(__builtin_offsetof(ContextAmd64Record, rip) == 0xf8);
static_assert(__builtin_offsetof(ContextAmd64Record, fltSave) == 0x100);

} // namespace platform::minidump
