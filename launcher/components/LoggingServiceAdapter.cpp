/*
 * Writes the launcher's log files through the logging library and deletes old log folders. The
 * adapter's constructor configures the library object once, and its methods then forward to it.
 * Deletion works apart from the adapter: it resolves the paths, refuses certain targets, then
 * removes the whole folder or all but one subfolder.
 */
#include "launcher/components/LoggingServiceAdapter.h"

#include "foundation/File.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace
{

// A leading '#' marks a channel for the logging servers and is not part of a file name.
std::string FileNameOfChannel(const std::string& channel)
{
    return !channel.empty() && channel[0] == '#' ? channel.substr(1) : channel;
}

fs::path Canonical(const std::string& path)
{
    std::error_code error;
    fs::path canonical = fs::weakly_canonical(fs::absolute(path, error), error);
    return error ? fs::path() : canonical;
}

// Whether inner is outer or lies below it.
bool IsWithin(const fs::path& inner, const fs::path& outer)
{
    // Compares whole path elements, so /a/Logs2 is not within /a/Logs. An empty outer path would
    // match everything, which is why callers rule that out first.
    auto mismatch = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return mismatch.first == outer.end();
}

bool DeleteKeeping(const fs::path& folder, const fs::path& keep)
{
    bool ok = true;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error))
    {
        fs::path child = entry.path();
        // With keep /L/S/A, the child /L/S is entered, /L/S/A is skipped whole and /L/x is
        // deleted.
        if (IsWithin(keep, child))
        {
            if (child != keep && entry.is_directory(error) && !entry.is_symlink(error))
            {
                ok = DeleteKeeping(child, keep) && ok;
            }
            continue;
        }
        // The deletion stands left of && so that it still runs after an earlier failure.
        ok = DirectoryDelete(child.c_str(), true) && ok;
    }
    return ok && !error;
}

} // namespace

LoggingServiceAdapter::LoggingServiceAdapter(const LoggingServiceSetup& setup)
    : m_api(kMaxQueueEntries, true, false)
{
    m_api.SetDefaultLogFile(FileNameOfChannel(setup.defaultLogFile).c_str());
    m_api.SetLogDirectory(setup.logDirectory.c_str());
    m_api.m_failureDirectory = setup.failureDirectory;
    m_api.SetConsoleLevel(0);
    m_api.SetQueueLevel(0);
    m_api.SetFileLevel(setup.fileLevel);
}

void LoggingServiceAdapter::Log(int level, const char* channel, const char* format, va_list args)
{
    m_api.Log(level, channel, format, args);
}

void LoggingServiceAdapter::GiveTime(int budgetMs)
{
    m_api.GiveTime(budgetMs);
}

void LoggingServiceAdapter::Flush(int maxMs)
{
    m_api.FlushAndWait(maxMs);
}

bool DeleteLogDirectory(const std::string& path, const std::string& keep)
{
    if (path.empty())
    {
        return false;
    }
    std::error_code error;
    fs::file_status status = fs::symlink_status(path, error);
    if (!fs::exists(status))
    {
        return true;
    }
    fs::path target = Canonical(path);
    fs::path working = Canonical(".");
    const char* home = std::getenv("HOME");
    // Home is compared for equality only, so folders below it can still be deleted.
    if (target.empty() || working.empty() || IsWithin(working, target) ||
        (home && *home && Canonical(home) == target))
    {
        return false;
    }
    fs::path kept = keep.empty() ? fs::path() : Canonical(keep);
    if (!kept.empty() && fs::is_directory(status) && IsWithin(kept, target))
    {
        return kept == target || DeleteKeeping(target, kept);
    }
    return DirectoryDelete(path.c_str(), true);
}
