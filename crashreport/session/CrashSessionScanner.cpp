/*
 * Steps through the crash-report roots in ascending order and hands out one matching session
 * folder per successful call. The scanner's members keep the place between calls: the root's
 * number, its path and the open find. A call first goes on in that find and moves to the next root
 * when it runs dry, until the current directory has been searched.
 */
#include "crashreport/session/CrashSession.h"

#include <cstdio>
#include <cstring>

namespace
{

constexpr size_t kMaxBaseLength = 63;
constexpr size_t kMinimumNameLength = 25;
const char* const kSessionSuffix = ".session";

// The length tests come first because they guard what follows: a name longer than base plus suffix
// has room for a dash outside the ending. "Kestrix.exe-x.session" has 21 characters and fails the
// minimum.
bool IsSessionFolder(const zel::Platform::FileFindEntry& entry, const char* base)
{
    const size_t length = std::strlen(entry.name);
    const size_t suffixLength = std::strlen(kSessionSuffix);
    size_t baseLength = std::strlen(base);
    if (baseLength > kMaxBaseLength)
    {
        baseLength = kMaxBaseLength;
    }
    return entry.kind == zel::Platform::kFileKindDirectory && length >= kMinimumNameLength &&
           length > baseLength + suffixLength && std::strncmp(entry.name, base, baseLength) == 0 &&
           entry.name[baseLength] == '-' &&
           std::strcmp(entry.name + length - suffixLength, kSessionSuffix) == 0;
}

} // namespace

bool CrashSessionScanner::Next(const char* base, CrashSessionPath* out)
{
    if (out == nullptr)
    {
        return false;
    }
    const char* name = base != nullptr ? base : "";
    zel::Platform::FileFindEntry entry;
    bool have = m_find.IsOpen() && m_find.Next(&entry);
    for (;;)
    {
        while (!have)
        {
            if (m_rootKind >= kCrashRootCurrentDirectory)
            {
                m_find.Close();
                return false;
            }
            // Counted up before the lookup, so a root that cannot be had is passed over, not tried
            // again.
            ++m_rootKind;
            if (!zelCrashReportGetRootFolder(m_rootKind, m_root, sizeof(m_root)))
            {
                continue;
            }
            m_find.SetPrefix("");
            m_find.SetSuffix("");
            have = m_find.First(m_root, &entry);
        }
        if (IsSessionFolder(entry, name))
        {
            char path[kCrashSessionPathSize * 2];
            if (std::strlen(m_root) + std::strlen(entry.name) < kCrashSessionPathSize)
            {
                std::snprintf(path, sizeof(path), "%s%s", m_root, entry.name);
                return out->Assign(path);
            }
            // An overlong path is reported and skipped; the scan goes on with the next entry.
            std::fprintf(stderr, "Error, session folder path too long: %s%s\n", m_root, entry.name);
        }
        have = m_find.Next(&entry);
    }
}

void CrashSessionScanner::Close()
{
    m_find.Close();
}
