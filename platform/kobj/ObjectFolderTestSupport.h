#pragma once

// Test support for code that uses named kernel objects: a fixture that puts the object folder below a fresh
// private directory for each test and back on the user's own folder afterwards, and a scoped switch.

#include "platform/kobj/ObjectFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace Kobj
{

// Puts the object folder below base (which must exist) for the scope, then back where it was.
class ScopedObjectFolder
{
public:
    explicit ScopedObjectFolder(const std::string& base) : m_previous(SetBaseFolderForTesting(base)) {}
    ~ScopedObjectFolder() { SetBaseFolderForTesting(m_previous); }

    ScopedObjectFolder(const ScopedObjectFolder&) = delete;
    ScopedObjectFolder& operator=(const ScopedObjectFolder&) = delete;

private:
    std::string m_previous;
};

class ObjectFolderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kobj-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_root = pattern;
        SetBaseFolderForTesting(m_root);
    }

    void TearDown() override
    {
        std::error_code ignored;
        // A test may have left the object folder without access for its owner.
        std::filesystem::permissions(m_root + "/kobj", std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(m_root, ignored);
        SetBaseFolderForTesting("");
    }

    // The base folder of the object folder during the test.
    std::string m_root;
};

} // namespace Kobj
