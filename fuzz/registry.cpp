// The application registry file: any file contents are read without harm, and whatever a reader found in
// it, a writer keeps: opening for writing and saving, then reading again, gives the same entries, also
// after an entry made from the input was added. The registry is opened under the user's registry lock, as
// every program opens it: a long run beside tests of the launcher belongs under another user.

#include "foundation/SerializeBufferXml.h"
#include "fuzz/FuzzSupport.h"
#include "launcher/identity/ApplicationRegistry.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace QlUtils;

namespace
{

std::string g_folder;

ApplicationRegistry::Environment Environment()
{
    static int64_t clock = 0;
    ApplicationRegistry::Environment environment;
    environment.folder = g_folder;
    environment.now = [] {
        TarnUtil::CalendarTime now;
        now.year = 2024;
        now.month = 2;
        now.day = 29;
        now.hour = 13;
        now.minute = 5;
        now.second = 9;
        return now;
    };
    environment.monotonicMs = [] { return clock += 100; };
    environment.sleepMs = [](int) {};
    return environment;
}

std::string S(const TarnUtil::IString<char>& s)
{
    return std::string(s.GetData(), s.GetLength());
}

std::string T(const TarnUtil::CalendarTime& t)
{
    char text[96];
    std::snprintf(text, sizeof(text), "%d-%d-%d %d:%d:%d", t.year, t.month, t.day, t.hour, t.minute, t.second);
    return text;
}

// Every field of every entry, as text; the last-update fields only where their time is set, as only
// they are written.
std::vector<std::string> Entries(const ApplicationRegistry& registry)
{
    std::vector<std::string> out;
    for (const ApplicationRegistryEntry& e : registry.GetApplications())
    {
        std::string line = S(e.key.guid) + "|" + S(e.key.path) + "|" + S(e.key.environment) + "|" + S(e.name) +
                           "|" + S(e.version) + "|" + S(e.buildTime) + "|" + S(e.locale) + "|" +
                           S(e.installInfo.path) + "|" + S(e.installInfo.sourceUrl) + "|" +
                           S(e.installInfo.source) + "|" + S(e.installInfo.sourceKey) + "|" +
                           S(e.installInfo.marketingToken) + "|" + T(e.createTime) + "|" + T(e.updateTime) + "|" +
                           S(e.updateAppGuid);
        for (const TarnUtil::IString<char>& p : e.installInfo.params)
            line += "|param " + S(p);
        const ApplicationLastUpdateInfo& u = e.lastUpdateInfo;
        if (IsCalendarTimeSet(u.updateTime))
            line += "|update " + T(u.updateTime) + "|" + S(u.url) + "|" + S(u.requestSource) + "|" +
                    S(u.requestSourceKey) + "|" + S(u.status) + "|" + S(u.resultCode);
        out.push_back(line);
    }
    return out;
}

// Whether a time holds a negative field: "%04d-%02d-%02d..." of one does not read back the same, since
// its sign reads as a separator. Only a damaged file gives such a time.
bool Negative(const TarnUtil::CalendarTime& t)
{
    return t.year < 0 || t.month < 0 || t.day < 0 || t.hour < 0 || t.minute < 0 || t.second < 0;
}

bool AnyNegativeTime(const ApplicationRegistry& registry)
{
    for (const ApplicationRegistryEntry& e : registry.GetApplications())
        if (Negative(e.createTime) || Negative(e.updateTime) || Negative(e.lastUpdateInfo.updateTime))
            return true;
    return false;
}

// The open result; on OpenOk, the entries. The lock is shared with every program of the user, so another
// may hold it for a moment (OpenBusy): the input then proves nothing.
int Read(std::vector<std::string>& entries)
{
    ApplicationRegistry registry(Environment());
    const int opened = registry.Open("{fuzz-reader}", ApplicationRegistry::ModeRead, 0);
    if (opened == ApplicationRegistry::OpenOk)
        entries = Entries(registry);
    registry.Close();
    return opened;
}

std::string Text(FuzzedDataProvider& input)
{
    return std::string(input.ConsumeRandomLengthString(24).c_str());
}

} // namespace

void Fuzz::Setup()
{
    g_folder = Fuzz::TemporaryFolder("registry");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    const bool add = input.ConsumeBool();
    std::string file = input.ConsumeRandomLengthString(1 << 16);
    const std::string path = g_folder + "/" + ApplicationRegistry::kFileName;
    FUZZ_CHECK(Fuzz::WriteFile(path, file.data(), file.size()));
    std::vector<std::string> before;
    if (Read(before) == ApplicationRegistry::OpenBusy)
        return 0;

    ApplicationRegistry writer(Environment());
    const int opened = writer.Open("{fuzz-writer}", ApplicationRegistry::ModeWrite, 0);
    if (opened != ApplicationRegistry::OpenOk)
        return 0; // busy, or a file that is not a registry: left as it is
    std::vector<std::string> expected = Entries(writer);
    FUZZ_CHECK(expected == before);
    if (add)
    {
        ApplicationRegistryKey key;
        key.guid.Assign(Text(input).c_str());
        key.path.Assign(Text(input).c_str());
        key.environment.Assign(Text(input).c_str());
        ApplicationRegistryEntry* entry = writer.FindOrAdd(key);
        entry->name.Assign(Text(input).c_str());
        entry->version.Assign(Text(input).c_str());
        entry->locale.Assign(Text(input).c_str());
        entry->installInfo.path.Assign(Text(input).c_str());
        for (int i = input.ConsumeIntegralInRange<int>(0, 3); i > 0; --i)
            entry->installInfo.params.Add(TarnUtil::IString<char>(Text(input).c_str()));
        entry->lastUpdateInfo.updateTime.year = input.ConsumeIntegralInRange<int>(0, 9999);
        entry->lastUpdateInfo.url.Assign(Text(input).c_str());
        expected = Entries(writer);
    }
    FUZZ_CHECK(writer.Save());
    // The registry stamps what it saves; read the stamped entries back from the writer itself.
    expected = Entries(writer);
    const bool comparable = !AnyNegativeTime(writer);
    writer.Close();
    std::vector<std::string> after;
    const int reopened = Read(after);
    if (reopened == ApplicationRegistry::OpenBusy)
        return 0;
    FUZZ_CHECK(reopened == ApplicationRegistry::OpenOk);
    if (comparable && after != expected)
    {
        for (const std::string& e : expected)
            std::fprintf(stderr, "wrote %s\n", e.c_str());
        for (const std::string& e : after)
            std::fprintf(stderr, "read  %s\n", e.c_str());
        FUZZ_CHECK(after == expected);
    }
    return 0;
}
