/*
 * Exercises the storage rules of the strings and the C-string helpers. The string tests make real
 * edits and then look at the text, at the count word in front of it and at the blocks a
 * TestAllocator recorded. Tests that count blocks keep their strings in an inner scope and check
 * the allocator after it, once the destructors have run. Tables of small functions put many
 * operations through the same checks. The expected sizes follow from the four-byte count word and
 * the growth rule, so a change to either needs new numbers here.
 */
#include "foundation/String.h"

#include "foundation/Allocation.h"
#include "foundation/TestAllocator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace TarnUtil;

namespace
{

// The count word that sits right before the first unit of every block.
template <typename T> std::uint32_t CountWord(const IString<T>& s)
{
    // Copied out with memcpy, so the bytes need not be accessed through a std::uint32_t pointer.
    // The read is not atomic, so it suits only strings whose block no other thread is sharing at
    // that moment.
    std::uint32_t count;
    std::memcpy(&count, reinterpret_cast<const unsigned char*>(s.GetData()) - 4, sizeof(count));
    return count;
}

// Byte sizes as requested, count word included, in the order the allocator lists them. Comparing
// the whole vector checks the number of allocations as well as their sizes.
std::vector<int> TakenSizes(const TestAllocator& allocator)
{
    std::vector<int> sizes;
    for (const auto& block : allocator.Taken())
        sizes.push_back(block.size);
    return sizes;
}

// Copies the units into a type that compares with u"" literals. The length comes from the string,
// so a wrong length fails the comparison even when the terminator is in the right place.
std::u16string Wide(const IString<unsigned short>& s)
{
    return std::u16string(reinterpret_cast<const char16_t*>(s.GetData()), s.GetLength());
}

} // namespace

TEST(StringTest, HeapGrowthTakesTheFirstBlockExactlyThenAQuarterMoreRoundedTo16)
{
    TestAllocator counting;
    {
        // Declared before the strings, so it is destroyed after them and their last blocks are
        // released while it is still in force.
        ScopedThreadAllocator use(&counting);
        IString<char> s("abc");
        // Three characters, the terminator and the four count bytes make 8.
        EXPECT_EQ(TakenSizes(counting), std::vector<int>({8}));
        EXPECT_EQ(s.GetCapacity(), 4);
        // Five units and the count word need 9 bytes; a quarter more is about 11, rounded up to
        // 16. Without the count word that leaves room for 12 units.
        s.AppendChar('d');
        EXPECT_EQ(TakenSizes(counting), std::vector<int>({8, 16}));
        EXPECT_EQ(s.GetCapacity(), 12);
        EXPECT_STREQ(s.GetData(), "abcd");

        // One character at a time from empty: 6 exactly, then 7->16, 17->32, 33->48, 49->64, 65->96.
        counting.ResetHistory();
        IString<char> grown;
        for (int i = 0; i < 60; ++i)
            grown.AppendChar(static_cast<char>('a' + i % 26));
        EXPECT_EQ(TakenSizes(counting), std::vector<int>({6, 16, 32, 48, 64, 96}));
        // The last step comes at the 60th character: 61 units and the count word are 65 bytes, a
        // quarter more is about 81, rounded up to 96, and 96 - 4 = 92.
        EXPECT_EQ(grown.GetCapacity(), 92);
        EXPECT_EQ(grown.GetLength(), 60);
        // Six blocks were taken and the last is still in use, so five have gone back.
        EXPECT_EQ(counting.Frees(), 5);
    }
    EXPECT_TRUE(counting.IsClean());
}

TEST(StringTest, FixedStringsUseTheInlineBlockThenMoveToTheHeap)
{
    TestAllocator counting;
    {
        ScopedThreadAllocator use(&counting);
        StringFixed<32> s;
        EXPECT_EQ(s.GetCapacity(), 0); // inline block unused until text is written
        // 31 characters and the terminator fill the 32 units exactly: the longest text that stays
        // inline.
        s.Assign(std::string(31, 'x').c_str());
        EXPECT_EQ(counting.Allocations(), 0);
        EXPECT_EQ(s.GetCapacity(), 32);
        EXPECT_EQ(CountWord(s), 0u);
        // One unit too many for the inline block: 33 units and the count word are 37 bytes, a
        // quarter more is about 46, rounded up to 48, which leaves 44 units.
        s.AppendChar('y');
        EXPECT_EQ(TakenSizes(counting), std::vector<int>({48}));
        EXPECT_EQ(s.GetCapacity(), 44);
        EXPECT_EQ(s.GetLength(), 32);
        EXPECT_EQ(CountWord(s), 1u);

        WideStringFixed<32> w;
        for (int i = 0; i < 31; ++i)
            w.AppendChar(static_cast<unsigned short>(0x4E00 + i));
        EXPECT_EQ(counting.Allocations(), 1);
        // The same step with two-byte units: 33 * 2 + 4 = 70 bytes, a quarter more is about 87,
        // rounded up to 96, and (96 - 4) / 2 = 46 units.
        w.AppendChar(0x20AC);
        EXPECT_EQ(TakenSizes(counting), std::vector<int>({48, 96}));
        EXPECT_EQ(w.GetCapacity(), 46);
        EXPECT_EQ(w.GetData()[31], 0x20AC);
        EXPECT_EQ(w.GetData()[32], 0);

        // A text too long for the inline block from the start is taken exactly.
        counting.ResetHistory();
        // Seven units and the count word are 11 bytes, with no growth added because the string had
        // no block before.
        StringFixed<4> small("abcdef");
        EXPECT_EQ(TakenSizes(counting), std::vector<int>({11}));
        // Shrinking text does not move back inline; emptying releases the heap block.
        small.Clear();
        EXPECT_EQ(counting.Frees(), 1);
        // After Clear the string starts afresh, so three units go to the inline block and the
        // allocation count stays at 1.
        small.Assign("ab");
        EXPECT_EQ(counting.Allocations(), 1);
        EXPECT_EQ(CountWord(small), 0u);
    }
    EXPECT_TRUE(counting.IsClean());
}

TEST(StringTest, CopiesShareHeapBlocksUntilOneIsChanged)
{
    TestAllocator counting;
    {
        ScopedThreadAllocator use(&counting);
        IString<char> a("shared text");
        {
            IString<char> b(a);
            StringFixed<64> c;
            c = a; // a fixed string shares a heap block too
            EXPECT_EQ(counting.Allocations(), 1);
            EXPECT_EQ(b.GetData(), a.GetData());
            EXPECT_EQ(c.GetData(), a.GetData());
            // One reference each for a, b and c. The text would have fitted c's 64 units, but
            // sharing takes precedence over copying inline.
            EXPECT_EQ(CountWord(a), 3u);

            // The block is shared, so b must copy before it writes. Its reference on the old block
            // is dropped, which takes the count from 3 to 2 and leaves a and c untouched.
            b.AppendChar('!');
            EXPECT_EQ(counting.Allocations(), 2);
            EXPECT_NE(b.GetData(), a.GetData());
            EXPECT_STREQ(a.GetData(), "shared text");
            EXPECT_STREQ(b.GetData(), "shared text!");
            EXPECT_EQ(CountWord(a), 2u);

            // A change that fits c's inline block takes it and leaves the heap block to a.
            c.Erase(6, -1);
            EXPECT_STREQ(c.GetData(), "shared");
            EXPECT_EQ(CountWord(c), 0u);
            EXPECT_EQ(CountWord(a), 1u);
            EXPECT_EQ(counting.Allocations(), 2);
        }
        EXPECT_EQ(counting.Frees(), 1); // b's own block; a's block is still held
        // The allocator knows a block by its start, which is the count word four bytes before the
        // text.
        EXPECT_TRUE(counting.IsLive(reinterpret_cast<const char*>(a.GetData()) - 4));
    }
    EXPECT_TRUE(counting.IsClean());
    // Two heap blocks were taken in this test, a's and b's, and each went back once although three
    // strings had held the first.
    EXPECT_EQ(counting.Frees(), 2);
}

TEST(StringTest, CopiesOfAnInlineTextCopyAndNeverShare)
{
    TestAllocator counting;
    {
        ScopedThreadAllocator use(&counting);
        StringFixed<32> a("inline");
        StringFixed<32> b(a);
        // A plain string has no inline storage, so copying from an inline text costs it a heap
        // block. Sharing a's block would leave it pointing into a once a is gone.
        IString<char> heap(a);
        EXPECT_NE(a.GetData(), b.GetData());
        EXPECT_EQ(CountWord(b), 0u);
        EXPECT_STREQ(b.GetData(), "inline");
        EXPECT_EQ(counting.Allocations(), 1); // only the plain string's own block
        EXPECT_EQ(CountWord(heap), 1u);
        b.AppendChar('!');
        EXPECT_STREQ(a.GetData(), "inline");
    }
    EXPECT_TRUE(counting.IsClean());
}

TEST(StringTest, EmptyResultsGoBackToTheSharedEmptyTextAndFreeTheBlock)
{
    TestAllocator counting;
    {
        ScopedThreadAllocator use(&counting);
        IString<char> fresh;
        // The address of the shared empty text. The cases below compare against it, because a
        // string that merely has length 0 could still be holding its heap block.
        const char* emptyText = fresh.GetData();
        ASSERT_NE(emptyText, nullptr);
        EXPECT_EQ(*emptyText, 0);

        struct Case
        {
            const char* name;
            // A plain function pointer is enough because the lambdas capture nothing.
            void (*emptyIt)(IString<char>&);
        };
        const Case cases[] = {
            {"format empty", [](IString<char>& s) { s.Format("%s", ""); }},
            {"assign empty", [](IString<char>& s) { s.Assign(""); }},
            {"assign null", [](IString<char>& s) { s.Assign(static_cast<const char*>(nullptr)); }},
            {"assign length 0", [](IString<char>& s) { s.Assign("abc", 0); }},
            {"remove last all", [](IString<char>& s) { s.RemoveLast(s.GetLength()); }},
            {"remove first more", [](IString<char>& s) { s.RemoveFirst(100); }},
            {"erase from 0", [](IString<char>& s) { s.Erase(0, -1); }},
            {"erase all", [](IString<char>& s) { s.Erase(0, s.GetLength()); }},
            {"remove every char",
             [](IString<char>& s)
             {
                 // Fits the unshared block already held, so it is written in place and the live
                 // block count taken before the call still applies.
                 s.Assign("aaaa");
                 s.RemoveChar('a');
             }},
            {"assign empty string", [](IString<char>& s) { s = IString<char>(); }},
        };
        for (const Case& c : cases)
        {
            IString<char> s("some heap text");
            // Taken after s has its block, so emptying s must lower it by exactly one.
            int before = counting.LiveBlocks();
            c.emptyIt(s);
            EXPECT_EQ(s.GetLength(), 0) << c.name;
            EXPECT_EQ(s.GetCapacity(), 0) << c.name;
            EXPECT_EQ(s.GetData(), emptyText) << c.name;
            EXPECT_EQ(counting.LiveBlocks(), before - 1) << c.name;
        }
    }
    EXPECT_TRUE(counting.IsClean());
}

// Every operation whose text argument lies in the string's own storage, for a heap string, an inline
// fixed string and a heap block shared with another copy.
TEST(StringTest, ArgumentsInsideTheOwnStorageAreReadBeforeTheyAreOverwritten)
{
    struct Case
    {
        const char* name;
        void (*apply)(IString<char>&);
        const char* expected;
    };
    // The expected texts assume that the argument is read as it was before the call. Replacing
    // with own part, for instance, searches for "ef" and puts in "abcdef", which gives "abcd" +
    // "abcdef"; reading the replacement while the text is being rewritten could give something
    // else.
    const Case cases[] = {
        {"assign self", [](IString<char>& s) { s.Assign(s); }, "abcdef"},
        {"assign own data", [](IString<char>& s) { s.Assign(s.GetData()); }, "abcdef"},
        {"assign own tail", [](IString<char>& s) { s.Assign(s.GetData() + 1); }, "bcdef"},
        {"assign own part", [](IString<char>& s) { s.Assign(s.GetData() + 2, 3); }, "cde"},
        {"append own text", [](IString<char>& s) { s.Append(s.GetData()); }, "abcdefabcdef"},
        {"append own tail", [](IString<char>& s) { s.Append(s.GetData() + 4); }, "abcdefef"},
        {"insert own tail at 0", [](IString<char>& s) { s.Insert(0, s.GetData() + 2); }, "cdefabcdef"},
        {"insert own head in middle", [](IString<char>& s) { s.Insert(3, s.GetData(), 2); }, "abcabdef"},
        {"format own text twice", [](IString<char>& s) { s.Format("%s-%s", s.c_str(), s.c_str()); },
         "abcdef-abcdef"},
        {"format shorter", [](IString<char>& s) { s.Format("[%.2s]", s.c_str() + 3); }, "[de]"},
        {"append-format own text", [](IString<char>& s) { s.AppendFormat("+%s", s.c_str()); },
         "abcdef+abcdef"},
        {"replace with own part", [](IString<char>& s) { s.ReplaceAll(s.GetData() + 4, s.GetData()); },
         "abcdabcdef"},
    };
    for (const Case& c : cases)
    {
        IString<char> heap("abcdef");
        heap.Reserve(64); // room enough to work in place
        c.apply(heap);
        EXPECT_STREQ(heap.GetData(), c.expected) << "heap: " << c.name;
        EXPECT_EQ(heap.GetLength(), static_cast<int>(std::strlen(c.expected))) << c.name;

        // Capacity is 64 units here too, but in the inline block, so the results must not depend
        // on where the text is stored.
        StringFixed<64> fixed("abcdef");
        c.apply(fixed);
        EXPECT_STREQ(fixed.GetData(), c.expected) << "inline: " << c.name;

        // Two strings hold the block, so a change has to leave the old text intact for other while
        // still reading the argument from it.
        IString<char> shared("abcdef");
        IString<char> other(shared);
        c.apply(shared);
        EXPECT_STREQ(shared.GetData(), c.expected) << "shared: " << c.name;
        EXPECT_STREQ(other.GetData(), "abcdef") << "shared: " << c.name;

        IString<char> exact("abcdef"); // no spare room: the operation must move to a new block
        c.apply(exact);
        EXPECT_STREQ(exact.GetData(), c.expected) << "exact: " << c.name;
    }
}

TEST(StringTest, EditingOperations)
{
    IString<char> s("hello world");
    s.Insert(5, ",");
    EXPECT_STREQ(s.GetData(), "hello, world");
    // The position is clamped to the length, 12 at this point.
    s.Insert(100, "!"); // beyond the end: appended
    EXPECT_STREQ(s.GetData(), "hello, world!");
    s.Erase(5, 1);
    EXPECT_STREQ(s.GetData(), "hello world!");
    s.Erase(5, 100); // count beyond the end: cut
    EXPECT_STREQ(s.GetData(), "hello");
    s.Erase(2, -1);
    EXPECT_STREQ(s.GetData(), "he");
    s.Erase(10, -1); // beyond the end: nothing
    EXPECT_STREQ(s.GetData(), "he");

    s.Assign("abcdef");
    s.RemoveLast(2);
    s.RemoveFirst(1);
    EXPECT_STREQ(s.GetData(), "bcd");
    s.RemoveLast(0);
    EXPECT_STREQ(s.GetData(), "bcd");

    s.Assign("a-b-c");
    EXPECT_TRUE(s.RemoveChar('-'));
    EXPECT_FALSE(s.RemoveChar('-'));
    EXPECT_STREQ(s.GetData(), "abc");
    EXPECT_EQ(s.GetLength(), 3);

    s.Assign("a.b.c");
    EXPECT_TRUE(s.ReplaceAll(".", ".."));
    EXPECT_STREQ(s.GetData(), "a..b..c"); // continues behind each replacement
    // Index 2 is the second dot of the first pair, so that pair is not matched from there; only
    // the pair at index 4 is removed.
    EXPECT_TRUE(s.ReplaceAll("..", "", 2));
    EXPECT_STREQ(s.GetData(), "a..bc");
    EXPECT_FALSE(s.ReplaceAll("x", "y"));
    // "a..bc" has five units, so nothing is left to search, although the text does contain dots.
    EXPECT_FALSE(s.ReplaceAll(".", "y", 5)); // start at the length
    EXPECT_TRUE(s.ReplaceAll("a..bc", ""));
    EXPECT_EQ(s.GetLength(), 0);

    s.Assign("abcabc");
    EXPECT_EQ(s.FindChar('c'), 2);
    EXPECT_EQ(s.FindChar('c', 3), 5);
    EXPECT_EQ(s.FindChar('a', 6), -1);
    EXPECT_EQ(s.FindChar('a', 60), -1);
    EXPECT_EQ(s.FindChar('z'), -1);

    s.Assign("  a  b  ");
    EXPECT_TRUE(s.CollapseWhitespace());
    EXPECT_STREQ(s.GetData(), "a b");
    EXPECT_EQ(s.GetLength(), 3);
    // The text is already collapsed, so its length stays the same and the result is false.
    EXPECT_FALSE(s.CollapseWhitespace());

    IString<char> a("abc"), b("abc"), c("abd"), d("ab");
    EXPECT_EQ(a.Compare(b), 0);
    EXPECT_NE(a.Compare(c), 0);
    // "ab" is a prefix of "abc", so only the length tells them apart.
    EXPECT_NE(a.Compare(d), 0);
    StringFixed<8> e("abc");
    EXPECT_TRUE(e.Equals("abc"));
    EXPECT_FALSE(e.Equals("ab"));
    EXPECT_FALSE(e.Equals("abcd"));
    EXPECT_FALSE(e.Equals("ABC"));
}

TEST(StringTest, FormattingMeasuresThenFormatsTheWholeText)
{
    StringFixed<16> s;
    EXPECT_EQ(s.Format("%d-%s", 42, "x"), 4);
    EXPECT_STREQ(s.GetData(), "42-x");
    // Longer than the inline block: measured with a copy of the argument list, then formatted.
    std::string longText(5000, 'q');
    // Returns what was appended, not the new length: 5000 characters, two brackets and one digit.
    // The four characters already there bring the total to 5007.
    EXPECT_EQ(s.AppendFormat("[%s]%d", longText.c_str(), 7), 5003);
    EXPECT_EQ(s.GetLength(), 5007);
    EXPECT_EQ(std::string(s.GetData()), "42-x[" + longText + "]7");

    EXPECT_EQ(s.FormatInt(-17), 3);
    EXPECT_STREQ(s.GetData(), "-17");
    EXPECT_EQ(s.AppendInt(5), 1);
    // Needs more than 32 bits: ten digits and the sign make 11 characters.
    EXPECT_EQ(s.AppendInt64(-9000000000LL), 11);
    EXPECT_EQ(s.AppendBool(true), 1);
    EXPECT_EQ(s.AppendBool(false), 1);
    EXPECT_STREQ(s.GetData(), "-175-900000000010");
    EXPECT_EQ(s.AppendFormat("%s", ""), 0);
    // The pieces add up to 3 + 1 + 11 + 1 + 1 = 17, and the empty append changed nothing.
    EXPECT_EQ(s.GetLength(), 17);

    WideStringFixed<32> w;
    const unsigned short format[] = {'%', 'd', ' ', '%', 's', 0};
    // The argument is three UTF-8 bytes that become the single unit 0x20AC, so with "12" and the
    // space the length is 4 rather than 6.
    EXPECT_EQ(w.Format(format, 12, "\xE2\x82\xAC"), 4);
    EXPECT_EQ(Wide(w), u"12 \u20AC");
}

TEST(StringTest, CopiesReleasedOnOtherThreadsFreeTheBlockOnce)
{
    // Run under the sanitizers: a lost or doubled release shows as a leak or a double free.
    for (int round = 0; round < 20; ++round)
    {
        IString<char> original("text that travels between threads");
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
        {
            threads.emplace_back(
                [copy = IString<char>(original)]() mutable
                {
                    // Takes a second reference before the first is dropped, so the count cannot
                    // reach zero in between and the text stays readable.
                    IString<char> again(copy);
                    copy.Clear();
                    EXPECT_STREQ(again.GetData(), "text that travels between threads");
                });
        }
        // May run before, during or after the threads' own releases, so the last reference can be
        // dropped on any of them.
        original.Clear();
        // A std::thread that is still joinable when it is destroyed ends the program, so they are
        // joined before the vector goes.
        for (auto& thread : threads)
            thread.join();
    }
}

TEST(StringHelpersTest, StringToIntWrapsAndStopsAtTheFirstNonDigit)
{
    struct Case
    {
        const char* text;
        int expected;
    };
    // The long numbers show the wrap modulo 2^32: 4294967301 is 2^32 + 5 and gives 5, while
    // 2147483648 is 2^31 and gives the lowest int. That value is written as -2147483647 - 1
    // because 2147483648 does not fit an int literal.
    const Case cases[] = {
        {"  -42", -42},
        {"42abc", 42},
        {"+7", 7},
        {"\t\n 13 14", 13},
        {"abc", 0},
        {"", 0},
        {"-", 0},
        {"--5", 0},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"2147483648", -2147483647 - 1},
        {"4294967296", 0},
        {"4294967301", 5},
        {"-4294967297", -1},
    };
    for (const Case& c : cases)
    {
        // A start value no case expects, so a call that left out unwritten would fail, also for
        // texts without digits.
        int out = 12345;
        EXPECT_EQ(StringToInt(c.text, &out), c.expected) << c.text;
        EXPECT_EQ(out, c.expected) << c.text;
    }
    EXPECT_EQ(StringToInt(nullptr, nullptr), 0);
}

TEST(StringHelpersTest, ComparisonsUseSignedBytesAndWideUpperCasing)
{
    EXPECT_EQ(StringCompare("abc", "abc"), 0);
    EXPECT_EQ(StringCompare("abc", "abd"), -1);
    // The shorter text ends first, so its terminator is compared with 'c': 0 - 'c'.
    EXPECT_EQ(StringCompare("ab", "abc"), -'c');
    // As a signed byte 0x80 is -128 and sorts below the letters; as an unsigned one it would sort
    // above them.
    EXPECT_EQ(StringCompare("\x80", "a"), -128 - 'a');
    EXPECT_EQ(StringCompareN("abcX", "abcY", 3), 0);
    EXPECT_EQ(StringCompareN("abcX", "abcY", 4), 'X' - 'Y');
    // Both texts end before the limit of 10, and the comparison stops at the terminator.
    EXPECT_EQ(StringCompareN("ab", "ab", 10), 0);

    EXPECT_EQ(CompareNoCase("Hello", "hELLO"), 0);
    EXPECT_EQ(CompareNoCase("a", "B"), 'A' - 'B');
    EXPECT_EQ(CompareNoCase("abc", "ab"), 'C');
    // 'A' - 0xFFE9 is negative. Taken as the signed byte -23 instead, the second text would sort
    // first.
    EXPECT_LT(CompareNoCase("a", "\xE9"), 0); // 0xE9 sign-extends to the unit 0xFFE9
}

TEST(StringHelpersTest, CopyingAndSearching)
{
    char buffer[4];
    EXPECT_EQ(StringCopy(buffer, sizeof(buffer), "abcdef"), buffer);
    EXPECT_STREQ(buffer, "abc");
    // Size 1 leaves room for the terminator alone.
    StringCopy(buffer, 1, "abc");
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(StringLength("abc"), 3);

    const char* text = "one two one two";
    EXPECT_EQ(FindSubstring(text, "two"), text + 4);
    EXPECT_EQ(FindSubstring(text, ""), text);
    EXPECT_EQ(FindSubstring(text, "three"), nullptr);
    EXPECT_EQ(FindLast(text, "one"), text + 8);
    EXPECT_EQ(FindLast(text, "three"), nullptr);
    EXPECT_EQ(FindLastN(text, "one", -1), text + 8);
    EXPECT_EQ(FindLastN(text, "one", 10), text); // the later one ends at 11
    EXPECT_EQ(FindLastN(text, "one", 11), text + 8);
    // Even the first "one" ends at 3, beyond the two bytes allowed.
    EXPECT_EQ(FindLastN(text, "one", 2), nullptr);
    EXPECT_EQ(FindLastChar(text, 'o'), text + 14);
    EXPECT_EQ(FindLastChar(text, 'z'), nullptr);
}

TEST(StringHelpersTest, CollapseWhitespace)
{
    struct Case
    {
        const char* text;
        const char* expected;
        bool changed;
    };
    // A run keeps its last character, so space and tab become the tab. In "a \t\n" the run shrinks
    // to the line feed, which is then dropped as the trailing one.
    const Case cases[] = {
        {"  a  b  ", "a b", true}, {"a b", "a b", false}, {"a \tb", "a\tb", true}, {"   ", "", true},
        {"", "", false},           {"a\n", "a", true},    {"\ta", "a", true},      {"a \t\n", "a", true},
    };
    for (const Case& c : cases)
    {
        char buffer[32];
        // The helper edits its argument in place, so it gets a writable copy instead of the
        // literal.
        std::strcpy(buffer, c.text);
        EXPECT_EQ(CollapseWhitespace(buffer), c.changed) << c.text;
        EXPECT_STREQ(buffer, c.expected) << c.text;
    }
}
