#include "crashreport/session/CrashSession.h"

#include "crashreport/session/SafeText.h"
#include "uploader/platform/Clock.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

bool CrashSessionId::BuildPath(const char* base, CrashSessionPath* out) const
{
    if (out == nullptr)
    {
        return false;
    }
    char root[kCrashSessionPathSize];
    if (!zelCrashReportGetRootFolder(m_rootKind, root, sizeof(root)))
    {
        return false;
    }
    // Room for 63 characters of the base name, the id suffix and the files inside the folder.
    if (std::strlen(root) + 158 > kCrashSessionPathSize)
    {
        zelSafePrint(2, "Error: Root folder name too long: %s\n", root);
        return false;
    }
    char path[kCrashSessionPathSize * 2];
    zelSafeFormat(path, sizeof(path), "%s%.63s-%08x%08x.session", root, base != nullptr ? base : "",
                  static_cast<unsigned>(m_id >> 32), static_cast<unsigned>(m_id & 0xFFFFFFFFu));
    return out->Assign(path);
}

bool CrashSessionId::Create(const char* base, CrashSessionPath* out, CrashSessionLock* lock)
{
    if (out == nullptr)
    {
        return false;
    }
    // The wall clock, not the monotonic one: that restarts at every boot, and the newest folder must have
    // the highest id across reboots.
    m_id = static_cast<uint64_t>(zel::Platform::GetTimeNanoseconds());
    if (m_id == 0)
    {
        m_id = 1; // 0 means "no folder"
    }
    for (m_rootKind = kCrashRootTemp; m_rootKind <= kCrashRootCurrentDirectory; ++m_rootKind)
    {
        if (!BuildPath(base, out))
        {
            continue;
        }
        if (lock != nullptr && !lock->Create(out->Get()))
        {
            continue;
        }
        if (mkdir(out->Get(), 0700) == 0)
        {
            return true;
        }
        zelSafePrint(2, "Unable to create directory %s: %d\n", out->Get(), errno);
        if (lock != nullptr)
        {
            lock->Close();
        }
    }
    out->Clear();
    Reset();
    return false;
}
