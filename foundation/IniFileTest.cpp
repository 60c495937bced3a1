/*
 * Feeds short ini texts and command lines to IniFile and compares the whole resulting store, in
 * order, with a literal Entries list, so a stray or misplaced key fails a case as surely as a
 * wrong value. The parse and write cases run in memory, and what WriteCommandLine produces is
 * parsed again to show that every item survives the trip. The lookup cases cover indexed names,
 * typed values and the override chain. The IniFileDisk cases use a temporary directory made for
 * each test and provoke failing reads and writes through TestFileFaults. Contents leaves out the
 * unnamed section while it holds no keys, which is why many expected lists start with a named one.
 */
#include "foundation/IniFile.h"
#include "foundation/IniFileTestSupport.h"

#include "foundation/Log.h"
#include "foundation/TestFileFaults.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

using IniFileTestSupport::Contents;
using IniFileTestSupport::Entries;
using TarnUtil::IniFile;
namespace fs = std::filesystem;

namespace
{

std::string Value(IniFile& file, const char* section, const char* key, const char* fallback = "<none>")
{
    char buffer[256];
    return file.GetValue(section, key, fallback, buffer, sizeof(buffer));
}

TEST(IniFileParse, SectionsAndKeysIgnoreCaseAndKeepFirstOrder)
{
    IniFile file;
    // Mixes LF, CR LF and a lone CR, each of which must end a line. "[s]" returns to section S
    // instead of opening another, and "B=two" replaces the value of b in place, so b keeps its
    // spelling and its position before c.
    file.ParseText("a=1\n[S]\r\nb=2\r[s]\nc=3\nB=two");
    EXPECT_EQ(Contents(file), (Entries{{"", {{"a", "1"}}}, {"S", {{"b", "two"}, {"c", "3"}}}}));
    EXPECT_EQ(Value(file, "s", "B"), "two");
    EXPECT_FALSE(file.IsChanged()) << "parsing does not mark the file changed";

    TarnUtil::StringFixed<64> text;
    file.WriteText(text);
    EXPECT_STREQ(text.GetData(), "a=1\n\n[S]\nb=two\nc=3\n\n");

    // The unnamed section stays first even when its first key comes after a named section.
    IniFile late;
    // "[]" switches back to the unnamed section, and the blanks inside "[ Display ]" are not part
    // of the name.
    late.ParseText("[Z]\nz=1\n[]\ng=2\n[ Display ]\nw=3");
    EXPECT_EQ(Contents(late), (Entries{{"", {{"g", "2"}}}, {"Z", {{"z", "1"}}}, {"Display", {{"w", "3"}}}}));
}

TEST(IniFileParse, LineGrammar)
{
    struct Case
    {
        const char* line;
        const char* key; // null: nothing stored
        const char* value;
    };
    // The first '=' splits the line, so "k=a=b" has the value "a=b". Quotes keep outer blanks, a
    // doubled quote inside them stands for one, and text after the closing quote is dropped. ';'
    // starts a comment only at the start of a line, not after a value. A digit may begin a name;
    // '-', '=' and a byte above 127 may not.
    const Case cases[] = {
        {"  key  =  \"  spaced  \"  ", "key", "  spaced  "},
        {"key=  plain  ", "key", "plain"},
        {"key=abc ; note", "key", "abc ; note"},
        {"key=\"quoted\" rest ignored", "key", "quoted"},
        {"key=\"say \"\"hi\"\"\"", "key", "say \"hi\""},
        {"key", "key", ""},
        {"9lives=yes", "9lives", "yes"},
        {"\t name with blank = v", "name with blank", "v"},
        {"k=a=b", "k", "a=b"},
        {"; comment=1", nullptr, nullptr},
        {"# comment=1", nullptr, nullptr},
        {"=orphan", nullptr, nullptr},
        {"-dash=1", nullptr, nullptr},
        {"\xc3\xa4=1", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.line);
        IniFile file;
        file.ParseText(c.line);
        if (c.key)
            EXPECT_EQ(Contents(file), (Entries{{"", {{c.key, c.value}}}}));
        else
            EXPECT_TRUE(Contents(file).empty());
    }
}

TEST(IniFileParse, LongLinesAreCutNotSplit)
{
    // The 8191 characters kept of a line include "k=", so 8189 of the 9000 v's remain. The string
    // overload of GetValue reads them, because the buffer in Value would cut them again.
    std::string line = "k=" + std::string(9000, 'v') + "\nnext=1";
    IniFile file;
    file.ParseText(line.c_str());
    TarnUtil::StringFixed<16> value;
    file.GetValue("", "k", "", value);
    EXPECT_EQ(value.GetLength(), 8191 - 2);
    EXPECT_EQ(Value(file, "", "next"), "1");
    EXPECT_EQ(Contents(file).front().second.size(), 2u) << "the rest of the long line is no line of its own";
}

TEST(IniFileParse, CommandLineTokens)
{
    IniFile file;
    // A blank does not end a name, only '=' does: "-x" has none, so it runs on into the next token
    // and gives the section "-x Display", apart from "Display". A name in quotes is still split at
    // its colon, as "Settings:Title" shows.
    file.ParseCommandLine("WorkingDirectory=C:/Games Display:Width=800 \"Settings:Title\"=x "
                          "Name=\"A \"\"B\"\"\" -x Display:Height=600\nLast=1");
    EXPECT_EQ(Contents(file),
              (Entries{{"", {{"WorkingDirectory", "C:/Games"}, {"Name", "A \"B\""}, {"Last", "1"}}},
                       {"Display", {{"Width", "800"}}},
                       {"Settings", {{"Title", "x"}}},
                       {"-x Display", {{"Height", "600"}}}}));

    // Blanks after the last token make one more key with the empty name.
    IniFile trailing;
    trailing.ParseCommandLine("a=1   ");
    EXPECT_EQ(Contents(trailing), (Entries{{"", {{"a", "1"}, {"", ""}}}}));

    // The key is the rest after the first colon, as it stands.
    IniFile colons;
    // The blanks around the section name are dropped, while the key keeps its leading blank and
    // loses only the one before '='. The value has to follow '=' directly to be read as one.
    colons.ParseCommandLine(" S : k:x =\"v w\"");
    EXPECT_EQ(Contents(colons), (Entries{{"S", {{" k:x", "v w"}}}}));
}

// "key=" followed by a blank or a line end is an empty value; the next token keeps its own name.
TEST(IniFileParse, CommandLineEmptyValues)
{
    struct Case
    {
        const char* text;
        Entries entries;
    };
    // In "k = \"v w\"" the blank after '=' already ends the value, so the quoted text becomes a
    // key of its own with an empty value. A section applies to its own token only: after "S:k" the
    // plain "b" goes to the unnamed section. "a=" gives one key, but "a= " gives a second, empty
    // one for the blank left at the end.
    const Case cases[] = {
        {"CrashReporter:Address= Logging:Address=X",
         {{"CrashReporter", {{"Address", ""}}}, {"Logging", {{"Address", "X"}}}}},
        {"a=\tb=2", {{"", {{"a", ""}, {"b", "2"}}}}},
        {"a=\nb=2", {{"", {{"a", ""}, {"b", "2"}}}}},
        {"a=\r\nb=2", {{"", {{"a", ""}, {"b", "2"}}}}},
        {"a=   b=2", {{"", {{"a", ""}, {"b", "2"}}}}},
        {"a=\"\" b=2", {{"", {{"a", ""}, {"b", "2"}}}}},
        {"k = \"v w\"", {{"", {{"k", ""}, {"v w", ""}}}}},
        {"\"S:k\"= b=2", {{"", {{"b", "2"}}}, {"S", {{"k", ""}}}}},
        {"a=", {{"", {{"a", ""}}}}},
        {"a= ", {{"", {{"a", ""}, {"", ""}}}}},
        {"a=x b=", {{"", {{"a", "x"}, {"b", ""}}}}},
    };
    for (const Case& c : cases)
    {
        IniFile file;
        file.ParseCommandLine(c.text);
        EXPECT_EQ(Contents(file), c.entries) << c.text;
    }
}

TEST(IniFileParse, WriteCommandLineReadsBack)
{
    IniFile file;
    file.SetValue("", "Path", "C:/My Games");
    file.SetValue("Display", "Width", "800");
    TarnUtil::StringFixed<64> text;
    file.WriteCommandLine(text);
    EXPECT_STREQ(text.GetData(), "Path=\"C:/My Games\" Display:Width=\"800\" ");

    IniFile back;
    back.ParseCommandLine(text.GetData());
    EXPECT_EQ(Contents(back), Contents(file));

    // Quotes inside values are doubled, so that no value can end its item early and add items.
    const char* values[] = {"a\" Evil:Key=\"1", "\"", "\"\"", " lead and trail ", "x\"\" y", ""};
    for (const char* value : values)
    {
        SCOPED_TRACE(value);
        IniFile quoted;
        quoted.SetValue("S", "k", value);
        // A neighbour in another section shows that the tested value neither swallows nor alters
        // the item beside it.
        quoted.SetValue("", "after", "2");
        TarnUtil::StringFixed<64> line;
        quoted.WriteCommandLine(line);
        IniFile read;
        read.ParseCommandLine(line.GetData());
        EXPECT_EQ(Contents(read), Contents(quoted)) << line.GetData();
    }
    TarnUtil::StringFixed<64> line;
    IniFile one;
    one.SetValue("", "k", "say \"hi\"");
    one.WriteCommandLine(line);
    // The three quotes at the end are the doubled quote after "hi" followed by the one that closes
    // the value.
    EXPECT_STREQ(line.GetData(), "k=\"say \"\"hi\"\"\" ");
}

// The command-line form has no way to carry a line end, which ends every field: line ends inside names and
// values are written as blanks, and a name holding '=' or a quote is written quoted, so that each item reads
// back as exactly one item.
TEST(IniFileParse, WriteCommandLineKeepsEveryItemWhole)
{
    struct Case
    {
        std::string section, key, value;
        std::string readSection, readKey, readValue;
    };
    // Each line end character becomes its own blank, so CR LF reads back as two. Without quotes
    // around the name, "k=Evil" would end at its '=' and read back as the key "k" with a different
    // value.
    const Case cases[] = {
        {"S", "k", "a\nEvil:Key=1", "S", "k", "a Evil:Key=1"},
        {"S", "k", "a\r\nEvil=\"1\"", "S", "k", "a  Evil=\"1\""},
        {"", "k", "\r", "", "k", " "},
        {"S", "k\nEvil", "v", "S", "k Evil", "v"},
        {"S\rEvil", "k", "v", "S Evil", "k", "v"},
        {"S", "k=Evil", "v", "S", "k=Evil", "v"},
        {"", "a=b", "v", "", "a=b", "v"},
        {"S", "q\"uote", "v", "S", "q\"uote", "v"},
        {"", "\"lead", "v", "", "\"lead", "v"},
    };
    for (const Case& c : cases)
    {
        IniFile file;
        file.SetValue(c.section.c_str(), c.key.c_str(), c.value.c_str());
        // A last item in a section of its own would be damaged or lost if the tested one ran on
        // past its end.
        file.SetValue("Last", "after", "2");
        TarnUtil::StringFixed<64> line;
        file.WriteCommandLine(line);
        IniFile read;
        read.ParseCommandLine(line.GetData());
        const Entries expected = {{c.readSection, {{c.readKey, c.readValue}}}, {"Last", {{"after", "2"}}}};
        EXPECT_EQ(Contents(read), expected) << line.GetData();
    }
}

TEST(IniFileLookup, IndexedNamesAndTypedValues)
{
    IniFile file;
    file.ParseText(
        "[Server0]\nHost3=alpha\n[Flags]\na=true\nb=T1\nc=1\nd=yes\ne=0\nf=\ng=\" t\"\nn= -42 \nm=7x\n");
    char buffer[64];
    // The indices build "Server0" and "Host3". With a section index of -1, as in the last check
    // below, the name stays "Server", which no section has.
    EXPECT_STREQ(file.GetValue("Server", "Host", "", buffer, sizeof(buffer), false, 0, 3), "alpha");
    EXPECT_TRUE(file.HasKey("SERVER", "host", 0, 3));
    EXPECT_FALSE(file.HasKey("Server", "Host", -1, 3));

    // Only the first character counts, so "T1" is true and "yes" is false. An empty value is false
    // rather than missing. The quotes around " t" keep its blank in the store, and GetBool skips
    // it before looking at the 't'.
    const std::pair<const char*, bool> bools[] = {{"a", true},  {"b", true},  {"c", true}, {"d", false},
                                                  {"e", false}, {"f", false}, {"g", true}};
    // The default passed is the opposite of the expected result, so a lookup that fell back to it
    // would fail the check.
    for (const auto& [key, expected] : bools)
        EXPECT_EQ(file.GetBool("Flags", key, !expected), expected) << key;
    EXPECT_TRUE(file.GetBool("Flags", "missing", true));
    EXPECT_EQ(file.GetInt("Flags", "n", 0), -42);
    // The number ends at the first character that is no digit, so "7x" gives 7.
    EXPECT_EQ(file.GetInt("Flags", "m", 0), 7);
    EXPECT_EQ(file.GetInt("Flags", "missing", -5), -5);

    // The value is cut to the buffer.
    EXPECT_STREQ(file.GetValue("Server0", "Host3", "", buffer, 4), "alp");
    EXPECT_FALSE(file.IsChanged());
}

TEST(IniFileLookup, BuiltNamesAreCutTo511Characters)
{
    IniFile file;
    std::string longName(600, 'k');
    file.SetValue("S", longName.c_str(), "v");
    EXPECT_EQ(Contents(file).front().second.front().first, std::string(511, 'k'));
    // The name looked up is cut in the same way as the stored one, so 514 characters match the 511
    // kept. Names that differ only beyond that length therefore share one key.
    EXPECT_EQ(Value(file, "S", (std::string(511, 'k') + "zzz").c_str()), "v");
}

TEST(IniFileLookup, ChainedFilesTakeTheLastHolder)
{
    IniFile main, user, commandLine;
    // The chain runs from main over user to commandLine. Ownership is not passed on, since the
    // files are locals and must not be deleted by one another.
    main.SetOverride(&user, false);
    user.SetOverride(&commandLine, false);
    main.ParseText("[Display]\nWidth=640\nOnlyMain=m");
    user.ParseText("[display]\nwidth=800");

    EXPECT_EQ(Value(main, "Display", "Width"), "800");
    EXPECT_EQ(Value(main, "Display", "OnlyMain"), "m");
    commandLine.ParseCommandLine("Display:Width=1024");
    EXPECT_EQ(Value(main, "Display", "Width"), "1024");
    // The search starts at the file asked and runs only towards later ones, so user sees the value
    // of commandLine but would not see one held by main alone.
    EXPECT_EQ(Value(user, "Display", "Width"), "1024");
    EXPECT_EQ(main.GetInt("Display", "Width", 0), 1024);
    EXPECT_TRUE(main.HasKey("Display", "Width"));

    // A key in none of them: the default, stored in the first file only when asked.
    EXPECT_EQ(Value(main, "Display", "Depth", "32"), "32");
    EXPECT_FALSE(main.HasKey("Display", "Depth"));
    char buffer[16];
    EXPECT_STREQ(main.GetValue("Display", "Depth", "24", buffer, sizeof(buffer), true), "24");
    EXPECT_TRUE(main.IsChanged());
    EXPECT_EQ(Value(main, "Display", "Depth"), "24");
    EXPECT_FALSE(user.HasKey("Display", "Depth"));
    EXPECT_FALSE(commandLine.HasKey("Display", "Depth"));
    EXPECT_FALSE(user.IsChanged());

    // A later file's value still wins over a default created on the way.
    commandLine.ParseCommandLine("Display:Fresh=yes");
    EXPECT_STREQ(main.GetValue("Display", "Fresh", "no", buffer, sizeof(buffer), true), "yes");
}

TEST(IniFileLookup, OwnedOverrideIsDeleted)
{
    // Sanitizer builds report a leak if the owned file is not deleted.
    IniFile main;
    auto* owned = new IniFile;
    owned->SetValue("", "k", "v");
    // From here main deletes the file, so the pointer must not be used after the next SetOverride.
    main.SetOverride(owned, true);
    EXPECT_EQ(Value(main, "", "k"), "v");
    main.SetOverride(new IniFile, true); // deletes the first
    // The value lived in the deleted override and was not copied into main, so it is gone with it.
    EXPECT_EQ(Value(main, "", "k"), "<none>");
}

class IniFileDisk : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X's in place, so it needs a writable string, and root can be
        // set only after the call. If it fails, the test body is skipped but TearDown still runs,
        // with an empty root that removes nothing.
        std::string pattern = (fs::temp_directory_path() / "kestrix-ini-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        path = root + "/test.ini";
    }
    void TearDown() override
    {
        // Faults are cleared first so that none set by this test reaches the next one. The error
        // code overload keeps a failed removal from throwing.
        TarnUtil::TestFileFaults::Clear();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    std::string ReadAll() const
    {
        // Binary mode leaves CR LF visible to the comparisons. A file that cannot be opened gives
        // an empty string, not an error.
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void WriteAll(const std::string& bytes) const
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }

    std::string root;
    std::string path;
};

TEST_F(IniFileDisk, SaveAndLoadRoundTrip)
{
    IniFile file;
    file.SetValue("", "top", "1");
    file.SetInt("Window", "X", -20);
    file.SetBool("Window", "Max", true);
    file.SetValue("Paths", "Base", "C:/Games");
    ASSERT_TRUE(file.IsChanged());
    ASSERT_TRUE(file.Save(path.c_str(), false));
    EXPECT_FALSE(file.IsChanged());
    EXPECT_EQ(ReadAll(), "top=1\r\n\r\n[Window]\r\nX=-20\r\nMax=1\r\n\r\n[Paths]\r\nBase=C:/Games\r\n\r\n");
    // False here means that there was nothing to write, not that a write failed.
    EXPECT_FALSE(file.Save(path.c_str(), false)) << "nothing changed";

    IniFile loaded;
    ASSERT_TRUE(loaded.Load(path.c_str()));
    EXPECT_EQ(Contents(loaded), Contents(file));
    EXPECT_FALSE(loaded.IsChanged());
    EXPECT_FALSE(loaded.Save(path.c_str(), false));
    EXPECT_TRUE(loaded.Save((root + "/copy.ini").c_str(), true));

    // Load adds to what the file already holds.
    WriteAll("[Window]\nX=5\nY=6\n");
    // X changes from -20 to 5 and Y is added, while the Paths section, absent from the new text,
    // keeps its key.
    ASSERT_TRUE(loaded.Load(path.c_str()));
    EXPECT_EQ(loaded.GetInt("Window", "X", 0), 5);
    EXPECT_EQ(loaded.GetInt("Window", "Y", 0), 6);
    EXPECT_EQ(Value(loaded, "Paths", "Base"), "C:/Games");

    WriteAll("");
    EXPECT_TRUE(loaded.Load(path.c_str())) << "an empty file is an empty ini";
}

TEST_F(IniFileDisk, FailedLoadsAndSavesChangeNothing)
{
    IniFile file;
    file.SetValue("S", "k", "v");
    EXPECT_FALSE(file.Load((root + "/missing.ini").c_str()));

    WriteAll("[S]\nk=other\nnew=1\n");
    TarnUtil::TestFileFaults::Scope scope;
    // The file exists, so this load fails on reading and not on opening, unlike the missing one
    // above. Neither "k=other" nor "new" may reach the store.
    TarnUtil::TestFileFaults::FailReads(path);
    EXPECT_FALSE(file.Load(path.c_str())) << "a failed read is no successful load";
    TarnUtil::TestFileFaults::Clear();
    EXPECT_EQ(Contents(file), (Entries{{"S", {{"k", "v"}}}}));

    EXPECT_FALSE(file.Save((root + "/no/such/dir.ini").c_str(), false));
    EXPECT_TRUE(file.IsChanged()) << "a failed save is tried again by the next one";

    // A save that fails while writing leaves the old file whole.
    WriteAll("[S]\r\nk=old\r\n");
    {
        TarnUtil::TestFileFaults::Scope faults;
        // The fault covers the directory because a save writes to a new file first and touches the
        // old one only by the final rename.
        TarnUtil::TestFileFaults::FailWritesIn(root);
        EXPECT_FALSE(file.Save(path.c_str(), false));
    }
    EXPECT_EQ(ReadAll(), "[S]\r\nk=old\r\n");
    EXPECT_TRUE(file.IsChanged());
    // No force is needed, because the failed saves left the file marked as changed.
    ASSERT_TRUE(file.Save(path.c_str(), false));
    EXPECT_EQ(ReadAll(), "[S]\r\nk=v\r\n\r\n");
    EXPECT_FALSE(file.IsChanged());
    // The single entry is test.ini, so the failed save has not left its new file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1) << "no files left";
}

} // namespace
