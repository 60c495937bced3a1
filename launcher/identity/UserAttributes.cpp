/*
 * Keeps a launch count per game in a small XML file. A caller first gets the path, which also
 * creates the folder, then loads the count and later saves the raised one under the same path; no
 * state is held between the calls. Loading passes a size check, the XML parser, a presence check
 * and a range check, and the caller's count is overwritten only after all of them.
 */
#include "launcher/identity/UserAttributes.h"

#include "foundation/File.h"
#include "foundation/Log.h"
#include "foundation/SerializeBufferXml.h"
#include "launcher/identity/ReplaceFile.h"
#include "launcher/identity/UserFolders.h"

#include <climits>

namespace
{

constexpr const char* kRootName = "KestrixUserAttributes";
constexpr const char* kLaunchCountName = "LaunchCount";

// The size is checked before any text is read, so an oversized file costs no memory: 65536 bytes
// are still accepted, 65537 are refused.
bool ReadBounded(const char* path, TarnUtil::IString<char>& out)
{
    File file;
    if (!file.Open(path, FileModeRead, FileShareRead))
    {
        return false;
    }
    int64_t size = file.GetSize();
    if (size < 0 || size > kMaxUserAttributesBytes)
    {
        return false;
    }
    // An empty file counts as read; clearing out leaves no earlier text for the parser to see.
    if (size == 0)
    {
        out.Clear();
        return true;
    }
    return file.ReadText(out, true);
}

} // namespace

bool GetUserAttributesPath(const std::string& gameCode, TarnUtil::IString<char>& out,
                           const std::string& dataFolder)
{
    TarnUtil::StringFixed<256> folder;
    bool found = true;
    if (!dataFolder.empty())
    {
        folder.Assign(dataFolder.c_str());
    }
    else
    {
        found = QlUtils::System::GetUserDataFolderLowIntegrity(folder);
    }
    if (!found)
    {
        folder.Clear();
    }
    // Without a data folder this becomes "/UserAttributes", which serves only to fill out: found
    // is false then, and the && in the return keeps CreateDirectory from running at the root.
    folder.Append("/UserAttributes");
    out.Format("%s/%s.xml", folder.c_str(), gameCode.c_str());
    return found && TarnUtil::CreateDirectory(folder.c_str(), true);
}

bool LoadUserAttributesFile(const char* path, int& launchCount)
{
    if (!TarnUtil::FileExists(path))
    {
        return false;
    }
    TarnUtil::IString<char> text;
    if (!ReadBounded(path, text))
    {
        TarnUtil::LogError(nullptr,
                           "LoadKestrixUserAttributes - failed to load existing user attributes file, "
                           "filepath=%s.",
                           path);
        return false;
    }
    UnSerializeBufferXml reader;
    if (!reader.Parse(text.c_str(), true))
    {
        TarnUtil::LogError(
            nullptr, "LoadKestrixUserAttributes - failed to parse user attributes file, filepath=%s.", path);
        return false;
    }
    // A local takes the parsed value, so a refused number such as -3 never reaches launchCount.
    int count = launchCount;
    reader.BeginElement(kRootName);
    reader.ReadInt(kLaunchCountName, count);
    reader.EndElement(false);
    // Tested before the range, since count says nothing about the file when the attribute was not
    // there.
    if (reader.IsMissing())
    {
        TarnUtil::LogWarning(nullptr,
                             "LoadKestrixUserAttributes - some fields were not present in the user "
                             "attributes file, filepath=%s.",
                             path);
        return true;
    }
    // The caller adds one for this start: a count it cannot add to starts again.
    if (count < 0 || count == INT_MAX)
    {
        TarnUtil::LogWarning(nullptr,
                             "LoadKestrixUserAttributes - launch count out of range, count=%d, filepath=%s.",
                             count, path);
        return true;
    }
    launchCount = count;
    return true;
}

bool SaveUserAttributesFile(const char* path, int launchCount)
{
    SerializeBufferXml writer(true);
    writer.BeginElement(kRootName);
    writer.AddIntAttribute(kLaunchCountName, launchCount);
    writer.EndElement();
    TarnUtil::IString<char> text;
    writer.Print(text, true);
    if (!ReplaceFileText(path, text, true))
    {
        TarnUtil::LogError(
            nullptr, "SaveKestrixUserAttributes - failed to save user attributes file, filepath=%s.", path);
        return false;
    }
    return true;
}
