/*
 * Runs DynamicLibrary against a real plugin at kPlugin: loading, symbol lookup, freeing, error
 * texts and the search in the extra folder. That folder outlives a single library object, so the
 * test that sets it leaves it empty again.
 */
#include "foundation/DynamicLibrary.h"

#include "foundation/System.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

const std::string kPlugin = KESTRIX_TEST_PLUGIN;

// Splits at the last '/': "/a/b.so" gives "/a" here and "b.so" in FileName. Without a slash both
// return the whole text, as npos + 1 wraps to 0.
std::string Folder(const std::string& path)
{
    return path.substr(0, path.rfind('/'));
}

std::string FileName(const std::string& path)
{
    return path.substr(path.rfind('/') + 1);
}

std::string LastError()
{
    TarnUtil::StringFixed<64> text;
    TarnUtil::GetLastErrorText(text);
    return text.GetData();
}

TEST(DynamicLibraryTest, LoadsResolvesAndFrees)
{
    TarnUtil::DynamicLibrary library;
    ASSERT_TRUE(library.Load(kPlugin.c_str())) << LastError();
    EXPECT_TRUE(library.IsLoaded());

    auto answer = reinterpret_cast<int (*)()>(library.GetSymbol("KestrixTestPluginAnswer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    auto* value = static_cast<int*>(library.GetSymbol("KestrixTestPluginValue"));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(*value, 7);

    EXPECT_EQ(library.GetSymbol("NoSuchExport"), nullptr);
    std::string error = LastError();
    EXPECT_NE(error.find("NoSuchExport"), std::string::npos) << error;
    EXPECT_EQ(library.GetSymbol(nullptr), nullptr);

    // A second load on a holding object is refused and keeps the library.
    EXPECT_FALSE(library.Load(kPlugin.c_str()));
    EXPECT_NE(library.GetSymbol("KestrixTestPluginAnswer"), nullptr);

    EXPECT_TRUE(library.Free());
    EXPECT_FALSE(library.IsLoaded());
    // Free cleared the handle, so GetSymbol returns before it reaches dlsym; answer and value must
    // not be used from here on.
    EXPECT_EQ(library.GetSymbol("KestrixTestPluginAnswer"), nullptr);
}

TEST(DynamicLibraryTest, EmptyObject)
{
    TarnUtil::DynamicLibrary library;
    EXPECT_TRUE(library.Free());
    EXPECT_EQ(library.GetSymbol("KestrixTestPluginAnswer"), nullptr);
}

TEST(DynamicLibraryTest, MissingLibraryGivesTheLoaderMessage)
{
    TarnUtil::DynamicLibrary library;
    EXPECT_FALSE(library.Load("/nonexistent/folder/libnope.so"));
    EXPECT_FALSE(library.IsLoaded());
    std::string error = LastError();
    EXPECT_NE(error.find("libnope.so"), std::string::npos) << error;
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;

    EXPECT_FALSE(library.Load(""));
    // Byte 0xff never occurs in UTF-8, so Load refuses this path, like the empty one, before
    // calling the loader.
    EXPECT_FALSE(library.Load("\xff.so"));
}

TEST(DynamicLibraryTest, BareNameIsFoundInTheGivenFolder)
{
    const std::string name = FileName(kPlugin);
    {
        TarnUtil::DynamicLibrary library;
        // The system's search must miss the bare name; otherwise the success below would prove
        // nothing about the folder.
        EXPECT_FALSE(library.Load(name.c_str()));
    }
    {
        TarnUtil::DynamicLibrary library;
        ASSERT_TRUE(library.Load(name.c_str(), Folder(kPlugin).c_str())) << LastError();
        EXPECT_NE(library.GetSymbol("KestrixTestPluginAnswer"), nullptr);
        TarnUtil::StringFixed<64> folder;
        TarnUtil::GetDllDirectory(folder);
        EXPECT_TRUE(folder.IsEmpty()) << folder.GetData();
    }
    {
        // The folder set for the process serves later loads, and backslashes read as slashes.
        std::string folder = Folder(kPlugin);
        for (char& c : folder)
        {
            // Load turns backslashes only in its path argument, so the folder's must be handled
            // where it is set or read.
            c = c == '/' ? '\\' : c;
        }
        ASSERT_TRUE(TarnUtil::SetDllDirectory(folder.c_str()));
        TarnUtil::DynamicLibrary library;
        EXPECT_TRUE(library.Load(name.c_str())) << LastError();
        // Clears the setting so that it does not reach later loads in this process.
        ASSERT_TRUE(TarnUtil::SetDllDirectory(nullptr));
    }
}

} // namespace
