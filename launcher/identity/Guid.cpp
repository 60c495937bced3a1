/*
 * Builds five-word identifiers from the kernel's random bytes, or from clocks, salt and a counter
 * when those cannot be had. CreateGuid seeds the shared counter on its first call, logs the system
 * version, then either slices a UUID into words or hands over to CreateFallbackGuid. The counter
 * and its started flag share one mutex, and FormatGuidText adds the text form.
 */
#include "launcher/identity/Guid.h"

#include "foundation/Clock.h"
#include "foundation/Log.h"
#include "foundation/Random.h"
#include "foundation/System.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

namespace QlUtils
{
namespace System
{

namespace
{

std::mutex g_counterLock;
bool g_counterStarted = false;
uint32_t g_counter = 0;

uint32_t NextRandom()
{
    return TarnUtil::Random(0xFFFFFFFFu);
}

// 16 random bytes with the version-4 and variant bits set; false when the system gives none.
bool RandomUuid(unsigned char bytes[16])
{
    size_t filled = 0;
    while (filled < 16)
    {
        // The call may deliver fewer bytes than asked or be interrupted by a signal, so each round
        // asks only for what is still missing.
        const ssize_t got = getrandom(bytes + filled, 16 - filled, 0);
        if (got < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return false;
        }
        filled += static_cast<size_t>(got);
    }
    // Six bits are fixed and 122 stay random: 0xAB here becomes 0x4B, and 0xFF in byte 8 becomes
    // 0xBF.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    return true;
}

uint32_t BigEndian(const unsigned char* p, int count)
{
    uint32_t value = 0;
    for (int i = 0; i < count; ++i)
    {
        value = (value << 8) | p[i];
    }
    return value;
}

uint32_t LittleEndian(const unsigned char* p)
{
    // The casts come before the shifts because a byte of 0x80 or more shifted by 24 would overflow
    // int.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

} // namespace

namespace Internal
{

void CreateFallbackGuid(uint32_t out[5], int salt)
{
    TarnUtil::LogInfo(nullptr, "CreateGuid - fallback guid generation.");
    out[0] = static_cast<uint32_t>(TarnUtil::GetTimeNanoseconds());
    out[1] = static_cast<uint32_t>(static_cast<uint64_t>(TarnUtil::GetTimeNanoseconds()) >> 32);
    out[2] = static_cast<uint32_t>(TarnUtil::GetTimeSeconds());
    // XOR lets salts separate two calls that draw the same random value; the counter below
    // separates calls even when clocks and salt agree too.
    out[3] = static_cast<uint32_t>(salt) ^ NextRandom();
    std::lock_guard<std::mutex> lock(g_counterLock);
    out[4] = ++g_counter;
}

} // namespace Internal

void CreateGuid(uint32_t out[5], int salt)
{
    {
        // The inner block releases the lock before CreateFallbackGuid takes it again; std::mutex
        // is not recursive, so holding it would deadlock.
        std::lock_guard<std::mutex> lock(g_counterLock);
        if (!g_counterStarted)
        {
            g_counter = NextRandom();
            g_counterStarted = true;
        }
    }
    TarnUtil::StringFixed<32> version;
    TarnUtil::GetOsVersion(version);
    int major = 0;
    int minor = 0;
    std::sscanf(version.c_str(), "%d.%d", &major, &minor);
    TarnUtil::LogInfo(nullptr, "CreateGuid - windows version major=%d, minor=%d.", major, minor);

    unsigned char bytes[16];
    if (RandomUuid(bytes))
    {
        out[0] = BigEndian(bytes, 4);
        out[1] = BigEndian(bytes + 4, 2);
        out[2] = BigEndian(bytes + 6, 2);
        // Byte 8 lands in the low byte of this word, so the variant bits sit under mask 0xC0.
        out[3] = LittleEndian(bytes + 8);
        out[4] = LittleEndian(bytes + 12);
        return;
    }
    Internal::CreateFallbackGuid(out, salt);
}

const char* FormatGuidText(TarnUtil::IString<char>& out, int salt)
{
    uint32_t words[5];
    CreateGuid(words, salt);
    out.Format("%08x-%08x-%08x-%08x-%08x", words[0], words[1], words[2], words[3], words[4]);
    return out.c_str();
}

} // namespace System
} // namespace QlUtils
