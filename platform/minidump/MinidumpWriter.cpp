/*
 * Writes a minidump of the running process to an open descriptor, mostly with raw system calls and
 * static buffers. Write first gathers mappings, modules, build ids, the auxiliary vector, the
 * loader's list and the registers, in an order where later steps use earlier results. It then
 * writes the streams front to back, leaving zeros for the header and directory, which are filled
 * in last. The byte writers share g_out, whose offset supplies the file positions stored in the
 * records. This state is global and unlocked, so calls of Write must not overlap. FillFromSignal
 * turns a signal into the ExceptionInfo that Write takes.
 */
#include "platform/minidump/MinidumpWriter.h"

#include <cerrno>
#include <cpuid.h>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/times.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

namespace Minidump
{
namespace
{

constexpr uint32_t kSignature = 0x504D444D; // "MDMP"
constexpr uint32_t kVersion = 0xA793;
constexpr uint32_t kHeaderSize = 32;
constexpr uint32_t kDirectoryEntrySize = 12;
// Slots reserved in the directory. Write adds at most twelve streams; one beyond the sixteenth
// would run past its directory array, so this has to grow with them.
constexpr uint32_t kMaxStreams = 16;
// The sizes below go into the directory and into computed offsets, while the fields are written
// one by one, so both must change together. A thread record, for example, is four 4-byte fields,
// two of 8 bytes and four more of 4: 16 + 16 + 16 = 48.
constexpr uint32_t kSystemInfoSize = 56;
constexpr uint32_t kMiscInfoSize = 24;
constexpr uint32_t kExceptionStreamSize = 168;
constexpr uint32_t kContextSize = 1232;
constexpr uint32_t kThreadSize = 48;
constexpr uint32_t kModuleSize = 108;
constexpr uint32_t kMemoryDescriptorSize = 16;
constexpr uint16_t kArchitectureAmd64 = 9;
constexpr uint32_t kContextFlags = 0x0010000F; // AMD64: control, integer, segments, floating point
constexpr uint32_t kMiscProcessId = 1;
constexpr uint32_t kMiscProcessTimes = 2;

// The x86-64 System V ABI lets a function use these bytes below the stack pointer without moving
// it. They can hold live locals, so the stack range includes them.
constexpr uint64_t kRedZone = 128;
constexpr uint64_t kMaxStackBytes = 256 * 1024;
constexpr uint64_t kInstructionBytes = 256;
constexpr uint64_t kStackGuardGap = 1024 * 1024; // the kernel's gap below a growing stack
// A mapping larger than this is left out of a full dump whole, and so is one that would take the
// running total past the next limit.
constexpr uint64_t kMaxFullRegionBytes = 64ull * 1024 * 1024;
constexpr uint64_t kMaxFullBytes = 1024ull * 1024 * 1024;
constexpr uint64_t kPage = 4096;

// Sizes of the static tables. What goes past them is left out: a further module or region is
// skipped, a longer link name is cut, and a build id of more than 64 bytes counts as not found.
constexpr size_t kMaxModules = 1024;
constexpr size_t kMaxBuildId = 64;
constexpr size_t kMaxLinkMaps = 1024;
constexpr size_t kMaxDynamicEntries = 512;
constexpr size_t kMaxLinkName = 1024;
constexpr size_t kAuxvSize = 4096;
constexpr size_t kNamePoolSize = 256 * 1024;
constexpr size_t kMaxRegions = 8192;
constexpr size_t kLineSize = 4352;

// A mapped file, from its mapping at file offset 0 to the end of the last one joined to it. Its
// path is a slice of g_names without a terminating NUL, so the length is always needed with it.
struct Module
{
    uint64_t base;
    uint64_t end;
    uint32_t nameOffset;
    uint32_t nameLength;
    uint8_t buildId[kMaxBuildId];
    uint32_t buildIdLength; // 0: none found
};

// One entry of the dynamic linker's list of loaded objects.
struct LinkMap
{
    uint64_t address; // the object's load bias
    uint64_t name;    // address of its path text
    uint64_t dynamic; // address of its dynamic section
};

// One line of the maps file, with end just past the last byte. A full dump later narrows readable
// to mean chosen for the dump.
struct Region
{
    uint64_t start;
    uint64_t end;
    bool readable;
    bool special; // device files and kernel pages: never read
};

// A piece of memory that goes into the dump; rva, its file offset, stays 0 until the bytes are
// written.
struct Range
{
    uint64_t start;
    uint64_t size;
    uint64_t rva;
};

struct SystemFacts
{
    bool prepared;
    uint16_t level;
    uint16_t revision;
    uint8_t processors;
    uint32_t major;
    uint32_t minor;
    uint32_t build;
    uint32_t vendor[3];
    uint32_t version;
    uint32_t features;
    uint32_t extendedFeatures;
    char csd[512];
    uint32_t startTime; // seconds since 1970, 0 when unknown
    long clockTicks;
};

// Static tables mean that gathering needs no heap and little stack, which matters after a crash
// inside the allocator or a stack overflow. Each Write fills them anew, except g_facts, which is
// kept once it is prepared.
SystemFacts g_facts;
Module g_modules[kMaxModules];
size_t g_moduleCount;
char g_names[kNamePoolSize];
size_t g_namesUsed;
Region g_regions[kMaxRegions];
size_t g_regionCount;
LinkMap g_linkMaps[kMaxLinkMaps];
size_t g_linkMapCount;
uint8_t g_auxv[kAuxvSize];
size_t g_auxvSize;
uint8_t g_dynamic[kMaxDynamicEntries * sizeof(Elf64_Dyn)];
size_t g_dynamicSize;
char g_linkName[kMaxLinkName + 1];
int g_memoryFd = -1; // /proc/self/mem, where process_vm_readv is refused
uint8_t g_context[kContextSize];
ucontext_t g_ownContext;
const uint8_t g_zeros[kPage] = {};

// ---- raw output ----------------------------------------------------------------------------------

struct Output
{
    int fd;
    uint64_t offset; // file offset of the next byte, buffered ones included
    size_t used;
    bool ok;
    uint8_t buffer[8192];
};
Output g_out;

long RawWrite(int fd, const void* data, size_t size)
{
    // Through the system call itself: a range that is not readable fails with EFAULT instead of faulting,
    // and no checking wrapper inspects the bytes.
    return syscall(SYS_write, fd, data, size);
}

// A call may take only part of the data, so the loop continues from where it stopped. A result of
// 0 counts as failure, since repeating it might never end.
bool WriteAll(const void* data, size_t size)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    while (size > 0)
    {
        const long written = RawWrite(g_out.fd, bytes, size);
        if (written < 0 && errno == EINTR)
        {
            continue;
        }
        if (written <= 0)
        {
            return false;
        }
        bytes += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

void Flush()
{
    if (g_out.used > 0 && g_out.ok)
    {
        g_out.ok = WriteAll(g_out.buffer, g_out.used);
    }
    // The buffer is emptied even after a failure. Bytes relies on that: it would otherwise find no
    // room and loop for ever.
    g_out.used = 0;
}

// Up to 8192 bytes wait in the buffer until the next Flush. The offset counts them already, which
// lets records name file positions before the bytes have gone out.
void Bytes(const void* data, size_t size)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    while (size > 0)
    {
        if (g_out.used == sizeof(g_out.buffer))
        {
            Flush();
        }
        size_t room = sizeof(g_out.buffer) - g_out.used;
        const size_t part = size < room ? size : room;
        std::memcpy(g_out.buffer + g_out.used, bytes, part);
        g_out.used += part;
        g_out.offset += part;
        bytes += part;
        size -= part;
    }
}

void Zeros(uint64_t size)
{
    while (size > 0)
    {
        const size_t part = size < kPage ? static_cast<size_t>(size) : kPage;
        Bytes(g_zeros, part);
        size -= part;
    }
}

void U8(uint8_t value)
{
    Bytes(&value, 1);
}
void U16(uint16_t value)
{
    Bytes(&value, 2); // the target is little-endian
}
void U32(uint32_t value)
{
    Bytes(&value, 4);
}
void U64(uint64_t value)
{
    Bytes(&value, 8);
}

// Pads relative to the start of the file: at offset 13 an alignment of 8 adds 3 zeros, at 16 none.
// A record's position must be read from g_out.offset after this call.
void Align(uint64_t alignment)
{
    const uint64_t rest = g_out.offset % alignment;
    if (rest != 0)
    {
        Zeros(alignment - rest);
    }
}

// Copies size bytes of this process's memory at address into the file; pages that cannot be read are
// written as zeros.
void Memory(uint64_t address, uint64_t size)
{
    // The writes below bypass the buffer, so what waits there has to go out first to keep the
    // bytes in order.
    Flush();
    while (size > 0 && g_out.ok)
    {
        const long written = RawWrite(g_out.fd, reinterpret_cast<const void*>(address), size);
        if (written < 0 && errno == EINTR)
        {
            continue;
        }
        if (written > 0)
        {
            address += static_cast<uint64_t>(written);
            size -= static_cast<uint64_t>(written);
            g_out.offset += static_cast<uint64_t>(written);
            continue;
        }
        if (written < 0 && errno == EFAULT)
        {
            // Only the rest of the failing page is replaced, then writing from memory is tried
            // again. If 0x20 bytes at 0x1ff0 run into an unmapped page 0x2000 and the first write
            // takes 16, toPage is then 4096 and part is 16. Unless output fails, the file gets
            // exactly size bytes, which the offsets computed by callers depend on.
            const uint64_t toPage = kPage - address % kPage;
            const uint64_t part = toPage < size ? toPage : size;
            g_out.ok = WriteAll(g_zeros, static_cast<size_t>(part));
            address += part;
            size -= part;
            g_out.offset += part;
            continue;
        }
        g_out.ok = false;
    }
}

// Moves the file position but leaves g_out.offset alone, so code after the second Seek(0) in Write
// must not use the offset. The descriptor has to be seekable; a pipe fails here.
bool Seek(uint64_t offset)
{
    Flush();
    return syscall(SYS_lseek, g_out.fd, static_cast<long>(offset), SEEK_SET) >= 0;
}

// ---- text helpers ----------------------------------------------------------------------------------

size_t Length(const char* text)
{
    size_t length = 0;
    while (text[length] != '\0')
    {
        ++length;
    }
    return length;
}

// Continues at the existing end of out, which must already hold a terminated text, and cuts what
// does not fit.
void AppendText(char* out, size_t size, const char* text)
{
    size_t length = Length(out);
    while (*text != '\0' && length + 1 < size)
    {
        out[length++] = *text++;
    }
    out[length] = '\0';
}

// Decodes one UTF-8 sequence at text[*at]; a malformed one gives U+FFFD and consumes one byte.
uint32_t NextCodePoint(const char* text, size_t length, size_t* at)
{
    const uint8_t first = static_cast<uint8_t>(text[*at]);
    size_t count = 0;
    uint32_t value = 0;
    if (first < 0x80)
    {
        ++*at;
        return first;
    }
    if ((first & 0xE0) == 0xC0)
    {
        count = 1;
        value = first & 0x1F;
    }
    else if ((first & 0xF0) == 0xE0)
    {
        count = 2;
        value = first & 0x0F;
    }
    else if ((first & 0xF8) == 0xF0)
    {
        count = 3;
        value = first & 0x07;
    }
    else
    {
        ++*at;
        return 0xFFFD;
    }
    // A sequence cut off by the end of the text is malformed. Only its first byte is used up, so
    // decoding picks up again at the next one.
    if (*at + count >= length)
    {
        ++*at;
        return 0xFFFD;
    }
    for (size_t i = 1; i <= count; ++i)
    {
        const uint8_t next = static_cast<uint8_t>(text[*at + i]);
        if ((next & 0xC0) != 0x80)
        {
            ++*at;
            return 0xFFFD;
        }
        value = (value << 6) | (next & 0x3F);
    }
    static const uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms, values above the Unicode range and surrogates. C0 80 decodes to 0,
    // below the 0x80 that two bytes require, so each of the two bytes becomes U+FFFD; E2 82 AC
    // gives 0x20AC and passes.
    if (value < kSmallest[count] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    {
        ++*at;
        return 0xFFFD;
    }
    *at += count + 1;
    return value;
}

// Number of UTF-16 units of a UTF-8 text.
uint32_t Utf16Units(const char* text, size_t length)
{
    uint32_t units = 0;
    for (size_t at = 0; at < length;)
    {
        // Decoding here and in StringRecord must agree, malformed bytes included, because the
        // stored length comes from this count.
        units += NextCodePoint(text, length, &at) > 0xFFFF ? 2 : 1;
    }
    return units;
}

// A string record: its byte length (terminator excluded), the UTF-16 units and a NUL unit.
uint32_t StringRecordSize(const char* text, size_t length)
{
    // "abc" takes 4 + 2 * (3 + 1) = 12 bytes. Write places module names with this before writing
    // them, so it must match StringRecord byte for byte.
    return 4 + 2 * (Utf16Units(text, length) + 1);
}

void StringRecord(const char* text, size_t length)
{
    U32(2 * Utf16Units(text, length));
    for (size_t at = 0; at < length;)
    {
        const uint32_t code = NextCodePoint(text, length, &at);
        // Code points above U+FFFF become a surrogate pair: U+1F600 leaves 0xF600, whose top ten
        // bits give D83D and low ten bits DE00.
        if (code > 0xFFFF)
        {
            U16(static_cast<uint16_t>(0xD800 + ((code - 0x10000) >> 10)));
            U16(static_cast<uint16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
        }
        else
        {
            U16(static_cast<uint16_t>(code));
        }
    }
    U16(0);
}

// Moves text past the digits. False means there were none; value is then 0 and text has not moved.
bool ParseHex(const char*& text, uint64_t* value)
{
    uint64_t result = 0;
    const char* start = text;
    for (;; ++text)
    {
        const char c = *text;
        if (c >= '0' && c <= '9')
        {
            result = result * 16 + static_cast<uint64_t>(c - '0');
        }
        else if (c >= 'a' && c <= 'f')
        {
            result = result * 16 + static_cast<uint64_t>(c - 'a' + 10);
        }
        else if (c >= 'A' && c <= 'F')
        {
            result = result * 16 + static_cast<uint64_t>(c - 'A' + 10);
        }
        else
        {
            break;
        }
    }
    *value = result;
    return text != start;
}

uint64_t ParseDecimal(const char*& text)
{
    uint64_t result = 0;
    while (*text >= '0' && *text <= '9')
    {
        result = result * 10 + static_cast<uint64_t>(*text++ - '0');
    }
    return result;
}

void SkipBlanks(const char*& text)
{
    while (*text == ' ' || *text == '\t')
    {
        ++text;
    }
}

// Passes one field and the blanks after it, leaving text at the next field or at the end of the
// line.
void SkipField(const char*& text)
{
    while (*text != '\0' && *text != ' ' && *text != '\t')
    {
        ++text;
    }
    SkipBlanks(text);
}

// The bytes of a small file of /proc into out, at most size; 0 when it cannot be read.
size_t ReadFileBytes(const char* path, uint8_t* out, size_t size)
{
    const int fd = static_cast<int>(syscall(SYS_open, path, O_RDONLY | O_CLOEXEC));
    if (fd < 0)
    {
        return 0;
    }
    size_t used = 0;
    // A read from /proc may return less than was asked for, so reading goes on until the buffer is
    // full or the file ends. An error after some data keeps what was read.
    while (used < size)
    {
        const long got = syscall(SYS_read, fd, out + used, size - used);
        if (got < 0 && errno == EINTR)
        {
            continue;
        }
        if (got <= 0)
        {
            break;
        }
        used += static_cast<size_t>(got);
    }
    syscall(SYS_close, fd);
    return used;
}

// Reads a small file of /proc into out (NUL-terminated); false when it cannot be read.
bool ReadSmallFile(const char* path, char* out, size_t size)
{
    // One byte is kept for the NUL, so size must be at least 1. An empty file counts as
    // unreadable.
    const size_t used = ReadFileBytes(path, reinterpret_cast<uint8_t*>(out), size - 1);
    out[used] = '\0';
    return used > 0;
}

// ---- the process's mappings ----------------------------------------------------------------------

bool StartsWith(const char* text, const char* prefix)
{
    while (*prefix != '\0')
    {
        if (*text++ != *prefix++)
        {
            return false;
        }
    }
    return true;
}

bool SameName(const Module& module, const char* path, size_t length)
{
    return module.nameLength == length && std::memcmp(g_names + module.nameOffset, path, length) == 0;
}

void TakeMapping(const char* line)
{
    const char* at = line;
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t offset = 0;
    // The step over '-' happens inside the test, so the order of the conditions matters. A line of
    // another form or an empty span is ignored.
    if (!ParseHex(at, &start) || *at++ != '-' || !ParseHex(at, &end) || end <= start)
    {
        return;
    }
    SkipBlanks(at);
    const bool readable = at[0] == 'r';
    SkipField(at); // permissions
    ParseHex(at, &offset);
    SkipBlanks(at);
    SkipField(at); // device
    SkipField(at); // inode
    const char* path = at;
    size_t length = Length(path);
    while (length > 0 && (path[length - 1] == '\n' || path[length - 1] == ' '))
    {
        --length;
    }

    if (g_regionCount < kMaxRegions)
    {
        Region& region = g_regions[g_regionCount++];
        region.start = start;
        region.end = end;
        region.readable = readable;
        region.special =
            StartsWith(path, "/dev/") || StartsWith(path, "[vvar") || StartsWith(path, "[vsyscall");
    }

    if (length == 0 || path[0] != '/')
    {
        return;
    }
    if (g_moduleCount > 0 && offset != 0 && SameName(g_modules[g_moduleCount - 1], path, length))
    {
        g_modules[g_moduleCount - 1].end = end;
        return;
    }
    // A mapping from the middle of a file cannot start a module: ReadBuildId expects base to be
    // where the file's first bytes are mapped. A second mapping of the same file at offset 0 does
    // start a new one.
    if (offset != 0 || g_moduleCount == kMaxModules || g_namesUsed + length > kNamePoolSize)
    {
        return;
    }
    Module& module = g_modules[g_moduleCount++];
    module.base = start;
    module.end = end;
    module.nameOffset = static_cast<uint32_t>(g_namesUsed);
    module.nameLength = static_cast<uint32_t>(length);
    std::memcpy(g_names + g_namesUsed, path, length);
    g_namesUsed += length;
}

// Has to run before build ids, the stack range or the code range are looked up, because those use
// these tables. If the maps file cannot be opened, the tables stay empty and the dump lists no
// modules and no memory.
void ReadMappings()
{
    g_moduleCount = 0;
    g_namesUsed = 0;
    g_regionCount = 0;
    const int fd = static_cast<int>(syscall(SYS_open, "/proc/self/maps", O_RDONLY | O_CLOEXEC));
    if (fd < 0)
    {
        return;
    }
    static char chunk[16384];
    static char line[kLineSize];
    // A line may be split between two chunks, so its beginning is kept across reads. Characters
    // beyond the buffer's room are dropped up to the next newline.
    size_t lineLength = 0;
    for (;;)
    {
        const long got = syscall(SYS_read, fd, chunk, sizeof(chunk));
        if (got < 0 && errno == EINTR)
        {
            continue;
        }
        if (got <= 0)
        {
            break;
        }
        for (long i = 0; i < got; ++i)
        {
            if (chunk[i] == '\n')
            {
                line[lineLength] = '\0';
                TakeMapping(line);
                lineLength = 0;
            }
            else if (lineLength + 1 < sizeof(line))
            {
                line[lineLength++] = chunk[i];
            }
        }
    }
    if (lineLength > 0)
    {
        line[lineLength] = '\0';
        TakeMapping(line);
    }
    syscall(SYS_close, fd);
}

// Null when no recorded mapping holds the address.
const Region* FindRegion(uint64_t address)
{
    for (size_t i = 0; i < g_regionCount; ++i)
    {
        if (address >= g_regions[i].start && address < g_regions[i].end)
        {
            return &g_regions[i];
        }
    }
    return nullptr;
}

// The nearest readable mapping that starts above address, no further than gap away.
const Region* FindRegionAbove(uint64_t address, uint64_t gap)
{
    const Region* best = nullptr;
    for (size_t i = 0; i < g_regionCount; ++i)
    {
        const Region& region = g_regions[i];
        // Testing start > address first keeps the subtraction from wrapping.
        if (region.start > address && region.start - address <= gap && region.readable &&
            (best == nullptr || region.start < best->start))
        {
            best = &region;
        }
    }
    return best;
}

// ---- this process's memory, read without the risk of a fault ---------------------------------------

bool ReadMemory(uint64_t address, void* out, size_t size)
{
    if (size == 0)
    {
        return true;
    }
    iovec local = {out, size};
    iovec remote = {reinterpret_cast<void*>(address), size};
    const long got = syscall(SYS_process_vm_readv, syscall(SYS_getpid), &local, 1, &remote, 1, 0);
    if (got == static_cast<long>(size))
    {
        return true;
    }
    if (got >= 0 || (errno != ENOSYS && errno != EPERM))
    {
        return false; // part of the range is not mapped
    }
    // A sandbox that refuses the call: the process's memory file serves as well.
    if (g_memoryFd < 0)
    {
        // Opened on first need and kept for the reads that follow; Write closes it once the
        // streams are done.
        g_memoryFd = static_cast<int>(syscall(SYS_open, "/proc/self/mem", O_RDONLY | O_CLOEXEC));
        if (g_memoryFd < 0)
        {
            return false;
        }
    }
    return syscall(SYS_pread64, g_memoryFd, out, size, static_cast<long>(address)) == static_cast<long>(size);
}

// ---- ELF build ids -------------------------------------------------------------------------------

// The GNU build id of the ELF object whose header is mapped at base, from its notes in memory; 0 when it
// has none (or base holds no ELF header).
uint32_t ReadBuildId(uint64_t base, uint8_t* out)
{
    Elf64_Ehdr header;
    // A module can be any mapped file, so the header is checked before its fields are used. The
    // limit of 256 program headers bounds the loops below.
    if (!ReadMemory(base, &header, sizeof(header)) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(Elf64_Phdr) ||
        header.e_phnum == 0 || header.e_phnum > 256)
    {
        return 0;
    }
    // The load bias: where the segment that starts at file offset 0 was put.
    uint64_t bias = 0;
    bool haveBias = false;
    for (uint16_t i = 0; i < header.e_phnum && !haveBias; ++i)
    {
        Elf64_Phdr segment;
        if (!ReadMemory(base + header.e_phoff + i * sizeof(Elf64_Phdr), &segment, sizeof(segment)))
        {
            return 0;
        }
        if (segment.p_type == PT_LOAD)
        {
            // With p_vaddr and p_offset 0 the bias is base itself; a program linked at 0x400000
            // and mapped there gives 0. Adding the bias to a p_vaddr yields the address in memory.
            bias = base - (segment.p_vaddr - segment.p_offset);
            haveBias = true;
        }
    }
    if (!haveBias)
    {
        return 0;
    }
    for (uint16_t i = 0; i < header.e_phnum; ++i)
    {
        Elf64_Phdr segment;
        if (!ReadMemory(base + header.e_phoff + i * sizeof(Elf64_Phdr), &segment, sizeof(segment)))
        {
            return 0;
        }
        if (segment.p_type != PT_NOTE)
        {
            continue;
        }
        const uint64_t start = bias + segment.p_vaddr;
        const uint64_t size = segment.p_memsz < 65536 ? segment.p_memsz : 65536;
        for (uint64_t at = 0; at + sizeof(Elf64_Nhdr) <= size;)
        {
            Elf64_Nhdr note;
            if (!ReadMemory(start + at, &note, sizeof(note)))
            {
                break;
            }
            const uint64_t nameAt = at + sizeof(note);
            // Name and description are each padded to 4 bytes. In a first note with a 4-byte name
            // and a 20-byte id, the id is at 16 and the next note at 36. The 3ull makes the sums
            // 64 bits wide, so a huge size cannot wrap to a small one and pass the check below.
            const uint64_t descAt = nameAt + ((note.n_namesz + 3ull) & ~3ull);
            const uint64_t next = descAt + ((note.n_descsz + 3ull) & ~3ull);
            if (next > size)
            {
                break;
            }
            char name[4];
            // The length is checked against kMaxBuildId before out is filled, so out needs room
            // for that many bytes. The name length of 4 counts the NUL of "GNU".
            if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && note.n_descsz > 0 &&
                note.n_descsz <= kMaxBuildId && ReadMemory(start + nameAt, name, 4) &&
                std::memcmp(name, "GNU", 4) == 0 && ReadMemory(start + descAt, out, note.n_descsz))
            {
                return note.n_descsz;
            }
            at = next;
        }
    }
    return 0;
}

// ---- the dynamic linker's list of loaded objects -------------------------------------------------

uint64_t AuxvValue(uint64_t type)
{
    for (size_t at = 0; at + 16 <= g_auxvSize; at += 16)
    {
        uint64_t entry[2];
        std::memcpy(entry, g_auxv + at, sizeof(entry));
        if (entry[0] == type)
        {
            return entry[1];
        }
        if (entry[0] == AT_NULL)
        {
            break;
        }
    }
    return 0;
}

// What ReadLinkMaps learns besides the tables it fills. While found is false the other fields are
// 0 and Write leaves the stream out.
struct DebugState
{
    bool found;
    uint64_t dynamic; // the program's dynamic section
    int32_t version;
    uint64_t brk;
    uint64_t ldbase;
};

// Finds the program's dynamic section through the auxiliary vector, copies it to g_dynamic, and walks the
// loader's list of objects from its DT_DEBUG entry into g_linkMaps.
DebugState ReadLinkMaps()
{
    DebugState state = {};
    g_linkMapCount = 0;
    g_dynamicSize = 0;
    const uint64_t phdr = AuxvValue(AT_PHDR);
    const uint64_t count = AuxvValue(AT_PHNUM);
    if (phdr == 0 || count == 0 || count > 256 || AuxvValue(AT_PHENT) != sizeof(Elf64_Phdr))
    {
        return state;
    }
    uint64_t bias = 0;
    uint64_t dynamic = 0;
    bool haveBias = false;
    for (uint64_t i = 0; i < count; ++i)
    {
        Elf64_Phdr segment;
        if (!ReadMemory(phdr + i * sizeof(Elf64_Phdr), &segment, sizeof(segment)))
        {
            return state;
        }
        if (segment.p_type == PT_PHDR)
        {
            // The program header table states its own place: phdr 0x555555554040 with p_vaddr 0x40
            // gives a bias of 0x555555554000. The dynamic section gets the bias only after the
            // loop, so the order of the two headers does not matter.
            bias = phdr - segment.p_vaddr;
            haveBias = true;
        }
        else if (segment.p_type == PT_DYNAMIC)
        {
            dynamic = segment.p_vaddr;
        }
    }
    if (!haveBias || dynamic == 0)
    {
        return state; // a static program has no list
    }
    dynamic += bias;
    uint64_t debug = 0;
    for (size_t i = 0; i < kMaxDynamicEntries; ++i)
    {
        Elf64_Dyn entry;
        if (!ReadMemory(dynamic + i * sizeof(entry), &entry, sizeof(entry)))
        {
            return state;
        }
        // The closing DT_NULL is copied too. The loop's limit equals the number of entries
        // g_dynamic can hold.
        std::memcpy(g_dynamic + g_dynamicSize, &entry, sizeof(entry));
        g_dynamicSize += sizeof(entry);
        if (entry.d_tag == DT_DEBUG)
        {
            // The dynamic linker stores the address of its r_debug here at run time, so the entry
            // has to come from memory and not from the ELF file.
            debug = entry.d_un.d_ptr;
        }
        if (entry.d_tag == DT_NULL)
        {
            break;
        }
    }
    // struct r_debug: version (int), the first link map, the breakpoint address, the state, the loader's
    // base; each link map: load bias, name, dynamic section, next, previous.
    uint64_t debugWords[5];
    if (debug == 0 || !ReadMemory(debug, debugWords, sizeof(debugWords)))
    {
        return state;
    }
    state.found = true;
    state.dynamic = dynamic;
    state.version = static_cast<int32_t>(debugWords[0] & 0xFFFFFFFF);
    state.brk = debugWords[2];
    state.ldbase = debugWords[4];
    uint64_t map = debugWords[1];
    // The limit also ends the walk if a damaged list leads back into itself. An unreadable link
    // map ends it as well, and the maps collected so far are kept.
    while (map != 0 && g_linkMapCount < kMaxLinkMaps)
    {
        uint64_t words[4];
        if (!ReadMemory(map, words, sizeof(words)))
        {
            break;
        }
        g_linkMaps[g_linkMapCount++] = {words[0], words[1], words[2]};
        map = words[3];
    }
    return state;
}

// The text at address (at most kMaxLinkName bytes) into g_linkName; its length.
size_t ReadLinkName(uint64_t address)
{
    size_t length = 0;
    // A null address gives an empty name. The length stops at kMaxLinkName, which leaves the last
    // byte of g_linkName for the NUL.
    while (address != 0 && length < kMaxLinkName)
    {
        char piece[64];
        // A piece that crosses into an unmapped page is read again byte by byte.
        size_t part = sizeof(piece);
        // For a 10-character path that starts 20 bytes before an unmapped page, the 64-byte read
        // fails each time and eleven single bytes lead to the NUL.
        if (!ReadMemory(address + length, piece, part))
        {
            part = 1;
            if (!ReadMemory(address + length, piece, part))
            {
                break;
            }
        }
        for (size_t i = 0; i < part && length < kMaxLinkName; ++i)
        {
            if (piece[i] == '\0')
            {
                g_linkName[length] = '\0';
                return length;
            }
            g_linkName[length++] = piece[i];
        }
    }
    g_linkName[length] = '\0';
    return length;
}

// ---- streams -------------------------------------------------------------------------------------

void FillContext(const ucontext_t* uc)
{
    std::memset(g_context, 0, sizeof(g_context));
    auto put16 = [](size_t at, uint64_t value) { std::memcpy(g_context + at, &value, 2); };
    auto put32 = [](size_t at, uint64_t value) { std::memcpy(g_context + at, &value, 4); };
    auto put64 = [](size_t at, uint64_t value) { std::memcpy(g_context + at, &value, 8); };
    const greg_t* r = uc->uc_mcontext.gregs;
    put32(0x30, kContextFlags);
    // One slot packs four 16-bit selectors: cs, gs, fs and ss from the low end. 0x002B000000000033
    // gives cs 0x33, gs and fs 0, and ss 0x2B.
    const uint64_t segments = static_cast<uint64_t>(r[REG_CSGSFS]);
    const uint64_t ss = (segments >> 48) & 0xFFFF;
    put16(0x38, segments & 0xFFFF);         // cs
    put16(0x3E, (segments >> 32) & 0xFFFF); // fs
    put16(0x40, (segments >> 16) & 0xFFFF); // gs
    put16(0x42, ss != 0 ? ss : 0x2B);       // ss: the user data segment when the kernel leaves it out
    put32(0x44, static_cast<uint64_t>(r[REG_EFL]));
    put64(0x78, static_cast<uint64_t>(r[REG_RAX]));
    put64(0x80, static_cast<uint64_t>(r[REG_RCX]));
    put64(0x88, static_cast<uint64_t>(r[REG_RDX]));
    put64(0x90, static_cast<uint64_t>(r[REG_RBX]));
    put64(0x98, static_cast<uint64_t>(r[REG_RSP]));
    put64(0xA0, static_cast<uint64_t>(r[REG_RBP]));
    put64(0xA8, static_cast<uint64_t>(r[REG_RSI]));
    put64(0xB0, static_cast<uint64_t>(r[REG_RDI]));
    put64(0xB8, static_cast<uint64_t>(r[REG_R8]));
    put64(0xC0, static_cast<uint64_t>(r[REG_R9]));
    put64(0xC8, static_cast<uint64_t>(r[REG_R10]));
    put64(0xD0, static_cast<uint64_t>(r[REG_R11]));
    put64(0xD8, static_cast<uint64_t>(r[REG_R12]));
    put64(0xE0, static_cast<uint64_t>(r[REG_R13]));
    put64(0xE8, static_cast<uint64_t>(r[REG_R14]));
    put64(0xF0, static_cast<uint64_t>(r[REG_R15]));
    put64(0xF8, static_cast<uint64_t>(r[REG_RIP]));
    // Without a floating-point frame the area keeps its zeros. MXCSR is stored twice, inside the
    // copied image and in a field of its own at 0x34.
    if (uc->uc_mcontext.fpregs != nullptr)
    {
        // The kernel's floating-point frame is the FXSAVE image that the context holds at 0x100.
        std::memcpy(g_context + 0x100, uc->uc_mcontext.fpregs, 512);
        put32(0x34, uc->uc_mcontext.fpregs->mxcsr);
    }
}

uint64_t Register(const ucontext_t* uc, int index)
{
    return static_cast<uint64_t>(uc->uc_mcontext.gregs[index]);
}

// A source that fails leaves its fields at 0 or at a default, so the dump can still be written.
// The static text buffer serves several files in turn, so each number is taken out before the next
// read.
void SetFacts()
{
    SystemFacts& facts = g_facts;
    std::memset(&facts, 0, sizeof(facts));
    struct utsname name;
    if (syscall(SYS_uname, &name) == 0)
    {
        const char* release = name.release;
        // ParseDecimal moves release forward, so each test for '.' looks at what follows the last
        // number: "1.2.3-x" gives 1, 2 and 3, while "1.2-x" leaves build at 0.
        facts.major = static_cast<uint32_t>(ParseDecimal(release));
        if (*release == '.')
        {
            ++release;
            facts.minor = static_cast<uint32_t>(ParseDecimal(release));
        }
        if (*release == '.')
        {
            ++release;
            facts.build = static_cast<uint32_t>(ParseDecimal(release));
        }
        AppendText(facts.csd, sizeof(facts.csd), name.sysname);
        AppendText(facts.csd, sizeof(facts.csd), " ");
        AppendText(facts.csd, sizeof(facts.csd), name.release);
        AppendText(facts.csd, sizeof(facts.csd), " ");
        AppendText(facts.csd, sizeof(facts.csd), name.version);
        AppendText(facts.csd, sizeof(facts.csd), " ");
        AppendText(facts.csd, sizeof(facts.csd), name.machine);
    }
    unsigned eax = 0;
    unsigned ebx = 0;
    unsigned ecx = 0;
    unsigned edx = 0;
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) != 0)
    {
        facts.vendor[0] = ebx;
        facts.vendor[1] = edx;
        facts.vendor[2] = ecx;
    }
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0)
    {
        facts.version = eax;
        facts.features = edx;
        // Family, model and stepping share eax. 0x000906EA gives family 6, model 0xE + 0x90 = 0x9E
        // and stepping 0xA, so level is 6 and revision 0x9E0A. The extended family is added before
        // the model is worked out, which is why that test asks for at least 0xF.
        unsigned family = (eax >> 8) & 0xF;
        unsigned model = (eax >> 4) & 0xF;
        if (family == 0xF)
        {
            family += (eax >> 20) & 0xFF;
        }
        if (family == 0x6 || family >= 0xF)
        {
            model += ((eax >> 16) & 0xF) << 4;
        }
        facts.level = static_cast<uint16_t>(family);
        facts.revision = static_cast<uint16_t>((model << 8) | (eax & 0xF));
    }
    if (__get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx) != 0)
    {
        facts.extendedFeatures = edx;
    }
    // Processors online: "0-7" or "0,2-5" in the system's list.
    static char text[65536]; // /proc/stat grows with the number of processors
    unsigned processors = 0;
    if (ReadSmallFile("/sys/devices/system/cpu/online", text, sizeof(text)))
    {
        // Both ends of a range count: "0,2-5" gives 1 + 4 = 5. The newline at the end is neither a
        // digit nor a comma and stops the loop.
        for (const char* at = text; *at >= '0' && *at <= '9';)
        {
            const uint64_t first = ParseDecimal(at);
            uint64_t last = first;
            if (*at == '-')
            {
                ++at;
                last = ParseDecimal(at);
            }
            processors += static_cast<unsigned>(last >= first ? last - first + 1 : 1);
            if (*at != ',')
            {
                break;
            }
            ++at;
        }
    }
    // The field is one byte, so the count is held between 1 and 255; an unreadable list counts as
    // 1.
    facts.processors = static_cast<uint8_t>(processors == 0 ? 1 : (processors > 255 ? 255 : processors));
    facts.clockTicks = sysconf(_SC_CLK_TCK);
    // Later code divides by this value, so it must be positive.
    if (facts.clockTicks <= 0)
    {
        facts.clockTicks = 100;
    }
    // Start time: boot time plus the process's start in clock ticks after boot (field 22 of its stat).
    uint64_t bootTime = 0;
    if (ReadSmallFile("/proc/stat", text, sizeof(text)))
    {
        for (const char* at = text; *at != '\0'; ++at)
        {
            if ((at == text || at[-1] == '\n') && StartsWith(at, "btime "))
            {
                at += 6;
                bootTime = ParseDecimal(at);
                break;
            }
        }
    }
    if (bootTime != 0 && ReadSmallFile("/proc/self/stat", text, sizeof(text)))
    {
        // The command name in parentheses may hold blanks; the fields count from its closing one.
        const char* at = nullptr;
        for (const char* p = text; *p != '\0'; ++p)
        {
            // The last ')' wins, because the name itself may contain one.
            if (*p == ')')
            {
                at = p + 1;
            }
        }
        if (at != nullptr)
        {
            SkipBlanks(at);
            // Here at stands on field 3, and 19 steps lead to field 22. With a boot time of 1000,
            // 250 ticks and 100 ticks a second, the start is 1000 + 2 = 1002; the part of a second
            // is dropped.
            for (int field = 3; field < 22 && *at != '\0'; ++field)
            {
                SkipField(at);
            }
            const uint64_t ticks = ParseDecimal(at);
            facts.startTime =
                static_cast<uint32_t>(bootTime + ticks / static_cast<uint64_t>(facts.clockTicks));
        }
    }
    facts.prepared = true;
}

// Writes exactly kSystemInfoSize bytes: 8 + 12 + 8 + 4 + 12 + 12 = 56. It only points to the
// version text, so the caller has to write that text at csdRva.
void SystemInfoStream(uint32_t csdRva)
{
    const SystemFacts& facts = g_facts;
    U16(kArchitectureAmd64);
    U16(facts.level);
    U16(facts.revision);
    U8(facts.processors);
    U8(1); // workstation
    U32(facts.major);
    U32(facts.minor);
    U32(facts.build);
    U32(kPlatformLinux);
    U32(csdRva);
    U16(0);
    U16(0);
    U32(facts.vendor[0]);
    U32(facts.vendor[1]);
    U32(facts.vendor[2]);
    U32(facts.version);
    U32(facts.features);
    U32(facts.extendedFeatures);
}

// The three times share one flag, so they are given together or not at all: without a start time
// the processor times are dropped too. Ticks become whole seconds, 250 at 100 a second giving 2.
void MiscInfoStream()
{
    struct tms times;
    const bool haveTimes = syscall(SYS_times, &times) != -1 && g_facts.startTime != 0;
    U32(kMiscInfoSize);
    U32(kMiscProcessId | (haveTimes ? kMiscProcessTimes : 0));
    U32(static_cast<uint32_t>(getpid()));
    U32(haveTimes ? g_facts.startTime : 0);
    U32(haveTimes ? static_cast<uint32_t>(times.tms_utime / g_facts.clockTicks) : 0);
    U32(haveTimes ? static_cast<uint32_t>(times.tms_stime / g_facts.clockTicks) : 0);
}

// A directory entry, held back until the streams are written and their number is known.
struct Directory
{
    uint32_t type;
    uint32_t size;
    uint32_t rva;
};

// 13 aligned to 4 gives 16 / 4 * 4 = 16, and 16 stays 16.
uint64_t AlignUp(uint64_t value, uint64_t alignment)
{
    return (value + alignment - 1) / alignment * alignment;
}

// Copies a file of /proc into the dump, at most kMaxCopiedFile bytes; the number of bytes copied.
uint32_t CopyFile(const char* path)
{
    constexpr uint64_t kMaxCopiedFile = 16 * 1024 * 1024;
    const int fd = static_cast<int>(syscall(SYS_open, path, O_RDONLY | O_CLOEXEC));
    if (fd < 0)
    {
        return 0;
    }
    // Reading goes straight into the free part of the output buffer, so used and offset are
    // advanced by hand in place of a call to Bytes. The size is taken from the offset afterwards,
    // as files of /proc do not tell theirs beforehand.
    const uint64_t start = g_out.offset;
    while (g_out.offset - start < kMaxCopiedFile)
    {
        // A full buffer would make the read ask for 0 bytes, which looks like the end of the file.
        if (g_out.used == sizeof(g_out.buffer))
        {
            Flush();
        }
        const long got = syscall(SYS_read, fd, g_out.buffer + g_out.used, sizeof(g_out.buffer) - g_out.used);
        if (got < 0 && errno == EINTR)
        {
            continue;
        }
        if (got <= 0)
        {
            break;
        }
        g_out.used += static_cast<size_t>(got);
        g_out.offset += static_cast<uint64_t>(got);
    }
    syscall(SYS_close, fd);
    return static_cast<uint32_t>(g_out.offset - start);
}

// The thread's stack from just below its stack pointer (the red zone) up to the end of its mapping. After
// an overflow the stack pointer lies in the guard page or the gap below the stack: the range starts there
// all the same (that part reads as zeros) and goes on into the stack above.
Range StackRange(uint64_t rsp)
{
    Range stack = {rsp, 0, 0};
    const Region* region = FindRegion(rsp);
    const Region* above = region != nullptr && region->readable && !region->special
                              ? region
                              : FindRegionAbove(rsp, kStackGuardGap);
    // Size 0 tells Write to leave the stack out of the memory list.
    if (above == nullptr)
    {
        return stack;
    }
    stack.start = rsp >= kRedZone ? rsp - kRedZone : 0;
    // The red zone must not reach below a readable stack mapping. After an overflow above is a
    // different mapping from region, and the range keeps its start in the unreadable part.
    if (above == region && stack.start < region->start)
    {
        stack.start = region->start;
    }
    // With rsp 0x7FFC00001000 in a mapping that ends at 0x7FFC00022000, start is 0x7FFC00000F80
    // and size 0x21080. A longer stack is cut at 256 KB, which keeps the end nearest the stack
    // pointer, where the innermost frames are.
    const uint64_t end =
        above->end - stack.start > kMaxStackBytes ? stack.start + kMaxStackBytes : above->end;
    stack.size = end - stack.start;
    return stack;
}

// File offsets of the link names, kept from writing the names until the link map array refers to
// them.
uint32_t g_linkNameRvas[kMaxLinkMaps];

} // namespace

uint32_t CurrentThreadId()
{
    return static_cast<uint32_t>(syscall(SYS_gettid));
}

bool LooksLikeStackOverflow(uint64_t faultAddress, uint64_t stackPointer)
{
    // A call or a frame set-up that runs into the guard page faults at most a frame below the stack
    // pointer; large frames are allowed for.
    constexpr uint64_t kBelow = 256 * 1024;
    constexpr uint64_t kAbove = 4096;
    // Both bounds are written as additions, so a small stack pointer cannot wrap below 0. With the
    // pointer at 0x7FFC00001000 a fault at 0x7FFC00000FF8 fits; one at address 0 does not, since
    // 0x40000 is far below the pointer.
    return faultAddress <= stackPointer + kAbove && faultAddress + kBelow >= stackPointer;
}

// Both si and context may be null: the signal code is then 0, and the address is the instruction
// pointer, or 0 without a context. The context pointer is stored and not copied, so it must stay
// valid until Write has returned. The switch picks info->code, but Write puts the signal and its
// si_code into the dump.
void FillFromSignal(ExceptionInfo* info, int signal, const siginfo_t* si, const ucontext_t* context,
                    bool stackOverflow)
{
    const int code = si != nullptr ? si->si_code : 0;
    const uint64_t instruction = context != nullptr ? Register(context, REG_RIP) : 0;
    info->threadId = CurrentThreadId();
    info->context = context;
    info->signal = signal;
    info->signalCode = code;
    // si_addr is the fault address only when the kernel reported a fault; a signal sent by a process
    // (si_code <= 0, as abort's) carries the sender there instead.
    const bool fault =
        si != nullptr && code > 0 &&
        (signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE || signal == SIGTRAP);
    info->address = fault ? reinterpret_cast<uint64_t>(si->si_addr) : instruction;
    switch (signal)
    {
    case SIGSEGV:
        info->code = stackOverflow ? kStackOverflow : kAccessViolation;
        break;
    case SIGBUS:
        info->code = code == BUS_ADRALN ? kDatatypeMisalignment : kInPageError;
        break;
    case SIGILL:
        info->code =
            (code == ILL_PRVOPC || code == ILL_PRVREG) ? kPrivilegedInstruction : kIllegalInstruction;
        break;
    case SIGFPE:
        switch (code)
        {
        case FPE_INTDIV:
            info->code = kIntegerDivideByZero;
            break;
        case FPE_INTOVF:
            info->code = kIntegerOverflow;
            break;
        case FPE_FLTDIV:
            info->code = kFloatDivideByZero;
            break;
        case FPE_FLTOVF:
            info->code = kFloatOverflow;
            break;
        case FPE_FLTUND:
            info->code = kFloatUnderflow;
            break;
        case FPE_FLTRES:
            info->code = kFloatInexactResult;
            break;
        // Also takes codes without a case of their own, such as 0 when si is null.
        default:
            info->code = kFloatInvalidOperation;
            break;
        }
        break;
    case SIGTRAP:
        info->code = kBreakpoint;
        break;
    default: // SIGABRT and anything else that ends the program
        info->code = kFatalAppExit;
        break;
    }
}

// Called early, this spares Write the reading of several files at the time of a crash. Write does
// the same work itself when the facts are not prepared.
void Prepare()
{
    SetFacts();
}

// Returns true only when the streams and the header were written. A null info gives a dump without
// an exception stream, and a null context is replaced by the registers of this call. The
// descriptor is not closed or shortened here, and writing starts at its offset 0, so it should
// refer to an empty file.
bool Write(int fd, const ExceptionInfo* info, uint32_t type)
{
    if (fd < 0)
    {
        return false;
    }
    if (!g_facts.prepared)
    {
        SetFacts();
    }
    const ucontext_t* uc = info != nullptr ? info->context : nullptr;
    if (uc == nullptr)
    {
        getcontext(&g_ownContext);
        uc = &g_ownContext;
    }
    const uint32_t threadId = info != nullptr && info->threadId != 0 ? info->threadId : CurrentThreadId();
    // Gathering comes before any output. The build ids need the modules found here, and
    // ReadLinkMaps needs the auxiliary vector read just before it.
    ReadMappings();
    for (size_t i = 0; i < g_moduleCount; ++i)
    {
        g_modules[i].buildIdLength = ReadBuildId(g_modules[i].base, g_modules[i].buildId);
    }
    g_auxvSize = ReadFileBytes("/proc/self/auxv", g_auxv, sizeof(g_auxv));
    const DebugState debug = ReadLinkMaps();
    FillContext(uc);

    g_out.fd = fd;
    g_out.offset = 0;
    g_out.used = 0;
    g_out.ok = true;
    if (!Seek(0))
    {
        return false;
    }

    Directory directory[kMaxStreams];
    uint32_t streams = 0;
    const bool full = (type & kTypeWithFullMemory) != 0;
    // Reserves 32 + 12 * 16 = 224 bytes. They stay zero until the end, so a dump that breaks off
    // has no signature.
    Zeros(kHeaderSize + kDirectoryEntrySize * kMaxStreams);

    // System information and its version text.
    Align(8);
    const uint32_t systemRva = static_cast<uint32_t>(g_out.offset);
    const size_t csdLength = Length(g_facts.csd);
    // The text follows the fixed record directly, so its offset is known before it is written: 224
    // + 56 = 280.
    const uint32_t csdRva = systemRva + kSystemInfoSize;
    SystemInfoStream(csdRva);
    StringRecord(g_facts.csd, csdLength);
    directory[streams++] = {kSystemInfoStream, kSystemInfoSize, systemRva};

    Align(8);
    const uint32_t miscRva = static_cast<uint32_t>(g_out.offset);
    MiscInfoStream();
    directory[streams++] = {kMiscInfoStream, kMiscInfoSize, miscRva};

    Align(16);
    // The registers are stored once; the exception and the thread record both point here.
    const uint32_t contextRva = static_cast<uint32_t>(g_out.offset);
    Bytes(g_context, sizeof(g_context));

    if (info != nullptr)
    {
        // Linux readers take the code as the signal number and the flags as its si_code.
        Align(8);
        const uint32_t exceptionRva = static_cast<uint32_t>(g_out.offset);
        U32(threadId);
        U32(0);
        U32(info->signal != 0 ? static_cast<uint32_t>(info->signal) : kDumpRequested);
        U32(info->signal != 0 ? static_cast<uint32_t>(info->signalCode) : 0);
        U64(0); // no chained record
        U64(info->address);
        U32(0); // no parameters
        U32(0);
        Zeros(15 * 8);
        U32(kContextSize);
        U32(contextRva);
        directory[streams++] = {kExceptionStream, kExceptionStreamSize, exceptionRva};
    }

    // The stack and the code around the instruction pointer.
    Range ranges[2];
    uint32_t rangeCount = 0;
    // Needs g_regions as ReadMappings left it. The full-memory part below changes that table, so
    // it has to come later.
    Range stack = StackRange(Register(uc, REG_RSP));
    const uint64_t rip = Register(uc, REG_RIP);
    if (stack.size > 0)
    {
        ranges[rangeCount++] = stack;
    }
    if (const Region* region = FindRegion(rip))
    {
        // An instruction pointer inside the stack range needs no second range, as its bytes are
        // there already.
        if (region->readable && !region->special && !(rip >= stack.start && rip < stack.start + stack.size))
        {
            // Takes at most 256 bytes on each side, cut at the mapping: rip 0x401050 in
            // 0x401000-0x402000 gives 0x401000 to 0x401150.
            const uint64_t start =
                rip - region->start > kInstructionBytes ? rip - kInstructionBytes : region->start;
            const uint64_t end =
                region->end - rip > kInstructionBytes ? rip + kInstructionBytes : region->end;
            ranges[rangeCount++] = {start, end - start, 0};
        }
    }
    for (uint32_t i = 0; i < rangeCount; ++i)
    {
        Align(16);
        ranges[i].rva = g_out.offset;
        Memory(ranges[i].start, ranges[i].size);
        // A stack, if there is one, is the first range, and the thread record needs its file
        // offset too.
        if (i == 0 && stack.size > 0)
        {
            stack.rva = ranges[i].rva;
        }
    }

    Align(8);
    const uint32_t threadsRva = static_cast<uint32_t>(g_out.offset);
    U32(1);
    U32(threadId);
    U32(0); // suspend count
    U32(0); // priority class
    U32(0); // priority
    U64(0); // thread environment block
    U64(stack.start);
    U32(static_cast<uint32_t>(stack.size));
    U32(static_cast<uint32_t>(stack.rva));
    U32(kContextSize);
    U32(contextRva);
    directory[streams++] = {kThreadListStream, 4 + kThreadSize, threadsRva};

    const uint32_t memoryRva = static_cast<uint32_t>(g_out.offset);
    U32(rangeCount);
    for (uint32_t i = 0; i < rangeCount; ++i)
    {
        U64(ranges[i].start);
        U32(static_cast<uint32_t>(ranges[i].size));
        U32(static_cast<uint32_t>(ranges[i].rva));
    }
    directory[streams++] = {kMemoryListStream, 4 + kMemoryDescriptorSize * rangeCount, memoryRva};

    // Modules, then their names, then their CodeView records (the signature and the build id).
    const uint32_t modulesRva = static_cast<uint32_t>(g_out.offset);
    const uint32_t modulesSize = 4 + kModuleSize * static_cast<uint32_t>(g_moduleCount);
    // The module records come before the names they point to, so the offsets are worked out first.
    // With modulesRva 1000 and two modules, names start at 1000 + 4 + 216 = 1220; two-character
    // names take 10 bytes each, so the second is at 1230 and the CodeView records begin at 1240.
    uint64_t namesEnd = modulesRva + modulesSize;
    for (size_t i = 0; i < g_moduleCount; ++i)
    {
        namesEnd += StringRecordSize(g_names + g_modules[i].nameOffset, g_modules[i].nameLength);
    }
    uint32_t nameRva = modulesRva + modulesSize;
    uint32_t codeViewRva = static_cast<uint32_t>(AlignUp(namesEnd, 4));
    U32(static_cast<uint32_t>(g_moduleCount));
    for (size_t i = 0; i < g_moduleCount; ++i)
    {
        const Module& module = g_modules[i];
        U64(module.base);
        U32(static_cast<uint32_t>(module.end - module.base));
        U32(0); // checksum
        U32(0); // time stamp
        U32(nameRva);
        Zeros(52); // no version resource
        if (module.buildIdLength > 0)
        {
            U32(4 + module.buildIdLength);
            U32(codeViewRva);
            // Has to step as the writing loop does with its Align(4): an id of 18 bytes makes a
            // record of 22 and moves on by 24.
            codeViewRva += static_cast<uint32_t>(AlignUp(4 + module.buildIdLength, 4));
        }
        else
        {
            Zeros(8);
        }
        Zeros(8); // no misc record
        U64(0);
        U64(0);
        nameRva += StringRecordSize(g_names + module.nameOffset, module.nameLength);
    }
    // This loop and the next must visit the modules in the same order as the records above, or the
    // offsets stored there point elsewhere.
    for (size_t i = 0; i < g_moduleCount; ++i)
    {
        StringRecord(g_names + g_modules[i].nameOffset, g_modules[i].nameLength);
    }
    Align(4);
    for (size_t i = 0; i < g_moduleCount; ++i)
    {
        if (g_modules[i].buildIdLength > 0)
        {
            U32(kCodeViewElfBuildId);
            Bytes(g_modules[i].buildId, g_modules[i].buildIdLength);
            Align(4);
        }
    }
    directory[streams++] = {kModuleListStream, modulesSize, modulesRva};

    // The Linux streams: the files as the system shows them.
    const struct
    {
        uint32_t type;
        const char* path;
    } files[] = {{kLinuxProcStatusStream, "/proc/self/status"},
                 {kLinuxCmdLineStream, "/proc/self/cmdline"},
                 {kLinuxMapsStream, "/proc/self/maps"}};
    for (const auto& file : files)
    {
        Align(8);
        const uint32_t rva = static_cast<uint32_t>(g_out.offset);
        const uint32_t size = CopyFile(file.path);
        // The size is known only after copying; a file that gave nothing gets no directory entry.
        if (size > 0)
        {
            directory[streams++] = {file.type, size, rva};
        }
    }
    if (g_auxvSize > 0)
    {
        Align(8);
        directory[streams++] = {kLinuxAuxvStream, static_cast<uint32_t>(g_auxvSize),
                                static_cast<uint32_t>(g_out.offset)};
        Bytes(g_auxv, g_auxvSize);
    }

    // The loader's list of objects: the path of each, the array of link maps (load bias, name, dynamic
    // section; 24 bytes each), and the stream itself, a record (version, the array, its count, the
    // loader's breakpoint address, the loader's base, the program's dynamic section; 40 bytes) followed by
    // the program's dynamic section.
    if (debug.found)
    {
        // Names go first so that their offsets are known for the array. An empty name still makes
        // a record of 6 bytes.
        for (size_t i = 0; i < g_linkMapCount; ++i)
        {
            Align(4);
            g_linkNameRvas[i] = static_cast<uint32_t>(g_out.offset);
            const size_t length = ReadLinkName(g_linkMaps[i].name);
            StringRecord(g_linkName, length);
        }
        Align(8);
        const uint32_t mapRva = static_cast<uint32_t>(g_out.offset);
        for (size_t i = 0; i < g_linkMapCount; ++i)
        {
            U64(g_linkMaps[i].address);
            U32(g_linkNameRvas[i]);
            U32(0);
            U64(g_linkMaps[i].dynamic);
        }
        Align(8);
        const uint32_t debugRva = static_cast<uint32_t>(g_out.offset);
        U32(static_cast<uint32_t>(debug.version));
        U32(mapRva);
        U32(static_cast<uint32_t>(g_linkMapCount));
        U32(0);
        U64(debug.brk);
        U64(debug.ldbase);
        U64(debug.dynamic);
        // Follows the 40 bytes without padding, because the number of entries is found from the
        // stream size as (size - 40) / 16.
        Bytes(g_dynamic, g_dynamicSize);
        directory[streams++] = {kLinuxDsoDebugStream, static_cast<uint32_t>(40 + g_dynamicSize), debugRva};
    }

    if (full)
    {
        // Every readable mapping that is not a device or kernel page, within the size limits.
        uint64_t total = 0;
        uint64_t count = 0;
        for (size_t i = 0; i < g_regionCount; ++i)
        {
            Region& region = g_regions[i];
            const uint64_t size = region.end - region.start;
            // From here on readable means chosen, and the loops below must pick exactly the
            // regions counted now. A region that is too large does not end the loop, so later and
            // smaller ones can still get in.
            region.readable = region.readable && !region.special && size <= kMaxFullRegionBytes &&
                              total + size <= kMaxFullBytes;
            if (region.readable)
            {
                total += size;
                ++count;
            }
        }
        Align(8);
        const uint32_t listRva = static_cast<uint32_t>(g_out.offset);
        // The data starts right behind the descriptors, so nothing may be aligned in between:
        // three regions give listRva + 16 + 48. Coming last, this bulk does not push the 32-bit
        // offsets of the other streams further out.
        const uint64_t baseRva = listRva + 16 + 16 * count;
        U64(count);
        U64(baseRva);
        for (size_t i = 0; i < g_regionCount; ++i)
        {
            if (g_regions[i].readable)
            {
                U64(g_regions[i].start);
                U64(g_regions[i].end - g_regions[i].start);
            }
        }
        for (size_t i = 0; i < g_regionCount; ++i)
        {
            if (g_regions[i].readable)
            {
                // The descriptors hold no offsets, so a reader adds up the sizes. Memory fills
                // unreadable pages with zeros, and each region therefore takes its full size.
                Memory(g_regions[i].start, g_regions[i].end - g_regions[i].start);
            }
        }
        directory[streams++] = {kMemory64ListStream, static_cast<uint32_t>(16 + 16 * count), listRva};
    }
    Flush();
    if (g_memoryFd >= 0)
    {
        syscall(SYS_close, g_memoryFd);
        g_memoryFd = -1;
    }
    // After a failed write the header stays zero, so an incomplete dump does not pass for a
    // finished one.
    if (!g_out.ok)
    {
        return false;
    }

    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (!Seek(0))
    {
        return false;
    }
    // Six 4-byte fields and the 8 bytes of flags make up the 32 of kHeaderSize, which is where the
    // directory follows.
    U32(kSignature);
    U32(kVersion);
    U32(streams);
    U32(kHeaderSize);
    U32(0); // checksum
    U32(static_cast<uint32_t>(now.tv_sec));
    U64(type);
    for (uint32_t i = 0; i < streams; ++i)
    {
        U32(directory[i].type);
        U32(directory[i].size);
        U32(directory[i].rva);
    }
    // The header may still be in the buffer until here, so ok is final only after this call.
    Flush();
    return g_out.ok;
}

} // namespace Minidump
