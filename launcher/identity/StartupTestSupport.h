/*
 * Temporarily changes process state or the disk for a test and undoes the change in the
 * destructor, so a test that ends early still leaves things as they were. The scoped classes
 * cannot be copied, because a second destructor would undo the same change again. The two file
 * functions work on exact bytes and report no errors.
 */
#pragma once

// Helpers shared by the start-up tests: a private folder tree with its own data and kernel-object
// folders, and a log handler that keeps the formatted lines.

#include "foundation/Log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace StartupTest
{

// Sets a variable for its lifetime, then restores the old value, or removes the variable if it had
// not been set.
class ScopedEnvironmentVariable
{
public:
    ScopedEnvironmentVariable(const char* name, const std::string& value) : m_name(name)
    {
        if (const char* old = std::getenv(name))
        {
            // Copied into a string because the setenv below may invalidate the text getenv
            // returned.
            m_old = old;
        }
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironmentVariable()
    {
        if (m_old)
        {
            setenv(m_name, m_old->c_str(), 1);
        }
        else
        {
            unsetenv(m_name);
        }
    }
    ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
    ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the object; a string literal does.
    const char* m_name;
    // No value means the variable was unset, which differs from being set to an empty text.
    std::optional<std::string> m_old;
};

// A fresh folder removed with everything in it at the end.
class TemporaryFolder
{
public:
    TemporaryFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kestrix-startup-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer with a
        // terminator. The path stays empty if it fails.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) != nullptr)
        {
            m_path = buffer.data();
        }
    }
    ~TemporaryFolder()
    {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string ReadFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFileBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Every line logged while it lives, as "<level>|<text>".
class LogCapture : public TarnUtil::LogHandler
{
public:
    // The former handler is saved before this one replaces it. Nested captures must end in reverse
    // order, or an ended one could be installed again.
    LogCapture() : m_previous(TarnUtil::GetLogHandler()) { TarnUtil::SetLogHandler(this); }
    ~LogCapture() override { TarnUtil::SetLogHandler(m_previous); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    void OnLog(int level, const char*, const char* format, va_list args) override
    {
        char buffer[4096];
        // Text beyond 4095 characters is cut. The buffer is local, so only the append below needs
        // the lock.
        std::vsnprintf(buffer, sizeof buffer, format, args);
        std::lock_guard<std::mutex> guard(m_mutex);
        m_lines.push_back(std::to_string(level) + "|" + buffer);
    }
    // Compares whole lines: level 4 with "x" matches "4|x" but not "4|xy".
    bool Has(int level, const std::string& text) const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        for (const std::string& line : m_lines)
        {
            if (line == std::to_string(level) + "|" + text)
            {
                return true;
            }
        }
        return false;
    }
    std::string All() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::string all;
        for (const std::string& line : m_lines)
        {
            all += line + "\n";
        }
        return all;
    }

private:
    TarnUtil::LogHandler* m_previous = nullptr;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

} // namespace StartupTest
