#pragma once

// Test fixture for code that uses named kernel objects: points XDG_RUNTIME_DIR (and with it the object
// folder) at a fresh private directory for each test and puts the old value back afterwards.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace Kobj
{

class ObjectFolderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        m_hadOld = old != nullptr;
        m_old = m_hadOld ? old : "";
        char pattern[] = "/tmp/kobj-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_root = pattern;
        setenv("XDG_RUNTIME_DIR", m_root.c_str(), 1);
    }

    void TearDown() override
    {
        std::error_code ignored;
        // A test may have left the object folder without access for its owner.
        std::filesystem::permissions(m_root + "/kobj", std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(m_root, ignored);
        if (m_hadOld)
        {
            setenv("XDG_RUNTIME_DIR", m_old.c_str(), 1);
        }
        else
        {
            unsetenv("XDG_RUNTIME_DIR");
        }
    }

    // The directory that XDG_RUNTIME_DIR names during the test.
    std::string m_root;

private:
    std::string m_old;
    bool m_hadOld = false;
};

} // namespace Kobj
