/*
 * Checks the column keys, the lookup and order of columns, and the text that each kind of source
 * value turns into. The table tests go through names, while the value tests use a DatabaseElement
 * on its own, with an arbitrary key that does not affect its values.
 */
#include "netlog/externallogging/DatabaseTable.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

using ExternalLogging::DatabaseElement;
using ExternalLogging::DatabaseTable;
using ExternalLogging::SimpleDatabaseTable;

TEST(DatabaseTableTest, ColumnKeysAreTheNameHash)
{
    // Keys computed independently of the code (the hash in Python).
    EXPECT_EQ(DatabaseTable::KeyOf("event_type_id"), static_cast<int32_t>(0xcdac2f37u));
    // Hashes above 0x7fffffff do not fit a positive int32_t, so they are written unsigned and
    // cast; the next one fits as it is.
    EXPECT_EQ(DatabaseTable::KeyOf("event_type_specific_1"), static_cast<int32_t>(0x957b46d6u));
    EXPECT_EQ(DatabaseTable::KeyOf("client_guid"), 0x08e0a6bb);
    EXPECT_NE(DatabaseTable::KeyOf("a"), DatabaseTable::KeyOf("A"));
}

TEST(DatabaseTableTest, ColumnsAreFoundByNameAndKeptInCreationOrder)
{
    SimpleDatabaseTable table;
    // This name sorts after the one added below, so the order check can tell creation order from
    // alphabetical order.
    DatabaseElement& first = table.GetOrCreateElement("b_second_name");
    first.SetValue("one");
    table.GetOrCreateElement("a_first_name").SetValue("two");
    // The reference taken before the second column was added must still be the same object: adding
    // columns does not move existing ones.
    EXPECT_EQ(&table.GetOrCreateElement("b_second_name"), &first);
    table.GetOrCreateElement("b_second_name").SetValue("three");

    ASSERT_EQ(table.GetElementCount(), 2);
    const DatabaseTable::Elements::Node* node = table.GetElements().GetFirst();
    EXPECT_EQ(node->value.GetKey(), DatabaseTable::KeyOf("b_second_name"));
    EXPECT_EQ(node->next->value.GetKey(), DatabaseTable::KeyOf("a_first_name"));
    EXPECT_STREQ(table.Get("b_second_name", 0), "three");
    // The column was set twice, to "one" and then "three", and still has a single row.
    EXPECT_EQ(first.GetRowCount(), 1);

    EXPECT_STREQ(table.Get("never_created", 0), "");
    EXPECT_STREQ(table.Get("a_first_name", 1), "");
    EXPECT_STREQ(table.Get("a_first_name", -1), "");
    EXPECT_EQ(table.FindElement("never_created"), nullptr);
    EXPECT_EQ(table.GetElementCount(), 2) << "looking up does not create";
}

TEST(DatabaseTableTest, ValuesTakeTheTextFormOfTheirSourceType)
{
    struct Case
    {
        const char* what;
        std::function<void(DatabaseElement&)> set;
        const char* expected;
    };
    // The typed arguments choose the SetValue overload under test. The limits give the longest
    // texts, 5000000000 would be wrong if cut to 32 bits, and the long text has 29 characters
    // against the 8 of StringFixed<8>. The two times around the end of the year 3000 differ by one
    // second.
    const Case cases[] = {
        {"text", [](DatabaseElement& e) { e.SetValue("hello"); }, "hello"},
        {"null text", [](DatabaseElement& e) { e.SetValue(static_cast<const char*>(nullptr)); }, ""},
        {"long text", [](DatabaseElement& e) { e.SetValue("a text much longer than eight"); },
         "a text much longer than eight"},
        {"i32", [](DatabaseElement& e) { e.SetValue(int32_t{-5}); }, "-5"},
        {"i32 min", [](DatabaseElement& e) { e.SetValue(std::numeric_limits<int32_t>::min()); },
         "-2147483648"},
        {"u32 max", [](DatabaseElement& e) { e.SetValue(uint32_t{4294967295u}); }, "4294967295"},
        {"i64 -1", [](DatabaseElement& e) { e.SetValue(int64_t{-1}); }, "-1"},
        {"i64 big", [](DatabaseElement& e) { e.SetValue(int64_t{5000000000}); }, "5000000000"},
        {"u64 max", [](DatabaseElement& e) { e.SetValue(std::numeric_limits<uint64_t>::max()); },
         "18446744073709551615"},
        {"true", [](DatabaseElement& e) { e.SetValue(true); }, "1"},
        {"false", [](DatabaseElement& e) { e.SetValue(false); }, "0"},
        {"epoch", [](DatabaseElement& e) { e.SetUtcTime(0); }, "1970-01-01T00:00:00Z"},
        {"time", [](DatabaseElement& e) { e.SetUtcTime(1700000000); }, "2023-11-14T22:13:20Z"},
        {"last second of 3000", [](DatabaseElement& e) { e.SetUtcTime(32535215999LL); },
         "3000-12-31T23:59:59Z"},
        {"after 3000", [](DatabaseElement& e) { e.SetUtcTime(32535216000LL); }, "1970-01-01T00:00:00Z"},
        {"negative time", [](DatabaseElement& e) { e.SetUtcTime(-1); }, "1970-01-01T00:00:00Z"},
    };
    for (const Case& c : cases)
    {
        DatabaseElement element(1);
        // Filled beforehand, so that a setter which appended a row or left old text behind would
        // fail; this matters most for the null text, which must clear the value.
        element.SetValue("previous value");
        c.set(element);
        // The loop shares these lines among all cases, so the message names the one that failed.
        EXPECT_EQ(element.GetRowCount(), 1) << c.what;
        EXPECT_STREQ(element.GetValue(0).c_str(), c.expected) << c.what;
    }
}

TEST(DatabaseTableTest, ValuesMayHoldAnyBytes)
{
    DatabaseElement element(1);
    const char bytes[] = {'a', '\0', '\x03', '\n', '|', '\xff'};
    // The array has no terminator of its own, so sizeof gives exactly its six bytes.
    element.SetValue(bytes, static_cast<int>(sizeof(bytes)));
    // Compared by length, since a C string comparison would stop at the zero byte after 'a' and
    // miss the rest.
    EXPECT_EQ(
        std::string(element.GetValue(0).GetData(), static_cast<size_t>(element.GetValue(0).GetLength())),
        std::string(bytes, sizeof(bytes)));
}
