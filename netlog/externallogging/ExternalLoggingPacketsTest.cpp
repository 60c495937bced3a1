/*
 * Pins the byte layout of the three external-logging packets: database entry (type 3), log entry
 * (type 2) and aggregate list (type 4). Hand-written byte vectors serve both directions: a packet
 * is serialized into a PacketWriter and compared with its constant, then the constant is decoded
 * and its fields are read back. Later tests derive broken input from the same constants or build
 * packets with impossible counts, and expect Deserialize to refuse them. A change to the format
 * has to change the constants too, since they state what goes over the wire.
 */
#include "netlog/externallogging/ExternalLoggingPackets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ExternalLogging;

namespace
{

using Bytes = std::vector<unsigned char>;

// Copies the bytes written so far, so the result stays valid when a test clears the writer or
// serializes into it again.
Bytes Written(const PacketWriter& writer)
{
    return Bytes(writer.GetData(), writer.GetData() + writer.GetLength());
}

// Uses the stored length and not the terminator, so a value with zero bytes inside compares as a
// whole. The framing test below depends on this.
std::string Text(const TarnUtil::IString<char>& text)
{
    return std::string(text.GetData(), static_cast<size_t>(text.GetLength()));
}

// A "client_event" row with "event_type_id" = "7" and "event_type_specific_1" = "x"; the column keys are
// the name hashes computed in Python.
const Bytes kEventRow = {0x03, 0x0c, 0x00, 0x00, 0x00, 'c',  'l',  'i',  'e',  'n',  't',  '_',
                         'e',  'v',  'e',  'n',  't',  0x02, 0x00, 0x00, 0x00, 0x37, 0x2f, 0xac,
                         0xcd, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, '7',  0xd6, 0x46,
                         0x7b, 0x95, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 'x'};

// Type 4, no channel, the message "A".
const Bytes kLogEntry = {0x02, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 'A'};

// A plain batch of one packet (AA) wrapped in an aggregate list.
const Bytes kBatch = {0x00, 0x00, 0x00, 0x01, 0xaa, 0x00, 0x00, 0x00, 0x00};
// 04 is the packet type and 09 00 00 00 the batch length, 9, low byte first. The nine bytes of
// kBatch follow unchanged; inside them the size of the carried packet is written high byte first,
// as 00 00 00 01.
const Bytes kAggregateList = {0x04, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00,
                              0x00, 0x01, 0xaa, 0x00, 0x00, 0x00, 0x00};

// Table "t", one column of key 0x11223344 with two rows, "ab" and "".
const Bytes kTwoRows = {0x03, 0x01, 0x00, 0x00, 0x00, 't',  0x01, 0x00, 0x00, 0x00, 0x44, 0x33, 0x22, 0x11,
                        0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 'a',  'b',  0x00, 0x00, 0x00, 0x00};

// Starts from a fresh packet on each call, so no earlier decode can influence the answer. As a
// template it gives every packet class a function of the same signature, which the table of cases
// below can hold as a pointer.
template <class Packet> bool Decodes(const Bytes& bytes)
{
    Packet packet;
    return packet.Deserialize(bytes.data(), bytes.size());
}

} // namespace

// The constant has event_type_id ahead of event_type_specific_1, so the two columns must be
// created in that order for the bytes to match.
TEST(ExternalLoggingPacketsTest, DatabaseEntryBytesListColumnsInCreationOrder)
{
    SimpleDatabaseTable table;
    table.SetName("client_event");
    table.GetOrCreateElement("event_type_id").SetValue("7");
    table.GetOrCreateElement("event_type_specific_1").SetValue("x");

    PacketWriter writer;
    ASSERT_TRUE(PacketDatabaseEntry(table).Serialize(writer));
    EXPECT_EQ(Written(writer), kEventRow);

    PacketDatabaseEntry decoded;
    ASSERT_TRUE(decoded.Deserialize(kEventRow.data(), kEventRow.size()));
    EXPECT_EQ(Text(decoded.GetTable().GetName()), "client_event");
    EXPECT_STREQ(decoded.GetTable().Get("event_type_id", 0), "7");
    EXPECT_STREQ(decoded.GetTable().Get("event_type_specific_1", 0), "x");
}

// Begins with bytes because the column is known by its key alone, 0x11223344, stored as 44 33 22
// 11. Writing the decoded table again must give the same bytes, so the empty second row has to
// survive as a length of zero and not vanish.
TEST(ExternalLoggingPacketsTest, DatabaseEntryWithSeveralRowsRoundTrips)
{
    PacketDatabaseEntry decoded;
    ASSERT_TRUE(decoded.Deserialize(kTwoRows.data(), kTwoRows.size()));
    const DatabaseElement* column = decoded.GetTable().FindElementByKey(0x11223344);
    ASSERT_NE(column, nullptr);
    ASSERT_EQ(column->GetRowCount(), 2);
    EXPECT_EQ(Text(column->GetValue(0)), "ab");
    EXPECT_EQ(Text(column->GetValue(1)), "");

    PacketWriter writer;
    ASSERT_TRUE(decoded.Serialize(writer));
    EXPECT_EQ(Written(writer), kTwoRows);
}

// The fourteen expected bytes are the type 02, the level 04 00 00 00, an empty channel as length
// 00 00 00 00, the message length 01 00 00 00 and the letter A.
TEST(ExternalLoggingPacketsTest, LogEntryBytes)
{
    PacketWriter writer;
    ASSERT_TRUE(PacketLogEntry(4, "", "A").Serialize(writer));
    EXPECT_EQ(Written(writer), kLogEntry);

    PacketLogEntry decoded;
    ASSERT_TRUE(decoded.Deserialize(kLogEntry.data(), kLogEntry.size()));
    EXPECT_EQ(decoded.GetType(), 4);
    EXPECT_EQ(Text(decoded.GetFilename()), "");
    EXPECT_EQ(Text(decoded.GetMessage()), "A");

    // A longer line and a negative level travel unchanged.
    std::string line(10000, 'z');
    // The writer still holds the first packet. The decoder is reused without a reset, so the
    // checks below also show that a second Deserialize replaces the earlier fields.
    writer.Clear();
    ASSERT_TRUE(PacketLogEntry(-3, "Main.log", line.c_str()).Serialize(writer));
    ASSERT_TRUE(decoded.Deserialize(writer.GetData(), static_cast<size_t>(writer.GetLength())));
    EXPECT_EQ(decoded.GetType(), -3);
    EXPECT_EQ(Text(decoded.GetFilename()), "Main.log");
    EXPECT_EQ(Text(decoded.GetMessage()), line);
}

TEST(ExternalLoggingPacketsTest, AggregateListBytes)
{
    PacketWriter writer;
    ASSERT_TRUE(PacketAggregatePacketList(kBatch.data(), kBatch.size()).Serialize(writer));
    EXPECT_EQ(Written(writer), kAggregateList);

    PacketAggregatePacketList decoded;
    ASSERT_TRUE(decoded.Deserialize(kAggregateList.data(), kAggregateList.size()));
    EXPECT_EQ(Bytes(decoded.GetData(), decoded.GetData() + decoded.GetLength()), kBatch);
    EXPECT_EQ(PeekPacketType(kAggregateList.data(), kAggregateList.size()), 4);
    // With no bytes there is no type to read; -1 lies outside the range of a type byte, so it
    // cannot be mistaken for one.
    EXPECT_EQ(PeekPacketType(nullptr, 0), -1);
}

// Each sample is first decoded whole, so a later refusal is known to come from the cut and not
// from a bad sample. The 14-byte log entry, for example, is then tried at every length from 0 to
// 13 and once more at 15 bytes.
TEST(ExternalLoggingPacketsTest, CutOrOverlongPacketsAreRefused)
{
    struct Case
    {
        const char* what;
        // A reference is enough here because the constants live at namespace scope and outlast the
        // table.
        const Bytes& bytes;
        bool (*decodes)(const Bytes&);
    };
    const Case cases[] = {
        {"event row", kEventRow, &Decodes<PacketDatabaseEntry>},
        {"two rows", kTwoRows, &Decodes<PacketDatabaseEntry>},
        {"log entry", kLogEntry, &Decodes<PacketLogEntry>},
        {"aggregate list", kAggregateList, &Decodes<PacketAggregatePacketList>},
    };
    for (const Case& c : cases)
    {
        ASSERT_TRUE(c.decodes(c.bytes)) << c.what;
        for (size_t length = 0; length < c.bytes.size(); ++length)
        {
            // The cut packet is a vector of its own with just that many bytes, so a decoder that
            // trusts a count would read outside it. Length 0 covers the empty packet.
            EXPECT_FALSE(c.decodes(Bytes(c.bytes.begin(), c.bytes.begin() + static_cast<long>(length))))
                << c.what << " cut to " << length;
        }
        Bytes longer = c.bytes;
        longer.push_back(0);
        EXPECT_FALSE(c.decodes(longer)) << c.what << " with a trailing byte";
    }
    // Each packet refuses the others' type byte.
    EXPECT_FALSE(Decodes<PacketLogEntry>(kEventRow));
    EXPECT_FALSE(Decodes<PacketDatabaseEntry>(kLogEntry));
    EXPECT_FALSE(Decodes<PacketAggregatePacketList>(kLogEntry));
}

TEST(ExternalLoggingPacketsTest, CountsTheBytesCannotHoldAreRefused)
{
    // The numbers are chosen to upset 32-bit arithmetic. 0xffffffff is -1 and 0x80000000 is
    // negative when read as signed, and 0x40000000 rows with four length bytes each come to
    // 0x100000000, which is 0 in 32 bits. A check that multiplies or compares in 32 bits would let
    // them through.
    const Bytes cases[] = {
        // 0xffffffff columns in no bytes.
        {0x03, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff},
        // one column claiming 0x40000000 rows.
        {0x03, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00,
         0x40},
        // a table name of 0x80000000 bytes.
        {0x03, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00},
        // the same column key twice.
        {0x03, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x44, 0x33, 0x22, 0x11,
         0x00, 0x00, 0x00, 0x00, 0x44, 0x33, 0x22, 0x11, 0x00, 0x00, 0x00, 0x00},
    };
    for (const Bytes& bytes : cases)
    {
        PacketDatabaseEntry packet;
        EXPECT_FALSE(packet.Deserialize(bytes.data(), bytes.size()));
        EXPECT_EQ(packet.GetTable().GetElementCount(), 0) << "a refused packet leaves no columns";
    }
    // Claims 0xffffffff batch bytes where a single one follows.
    const Bytes hugeBatch = {0x04, 0xff, 0xff, 0xff, 0xff, 0x00};
    EXPECT_FALSE(Decodes<PacketAggregatePacketList>(hugeBatch));
    // The level is 0 and the channel empty, so decoding gets as far as the message length,
    // 0xffffffff, with nothing behind it.
    const Bytes hugeMessage = {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff};
    EXPECT_FALSE(Decodes<PacketLogEntry>(hugeMessage));
}

TEST(ExternalLoggingPacketsTest, ValuesFromOutsideCannotBreakTheFraming)
{
    // Bytes a page or plug-in might pass: terminators, separators, control characters, a fake packet.
    const std::string hostile("a\0b|\r\n\t\x03\x0c\x00\x00\x00", 12);
    SimpleDatabaseTable table;
    table.SetName("client_event");
    // The length must be passed because the second byte is zero; taken as a C string the value
    // would end after "a" and the test would prove nothing.
    table.GetOrCreateElement("event_type_specific_1")
        .SetValue(hostile.data(), static_cast<int>(hostile.size()));
    // A second column after the awkward value shows that the reader picks up at the right byte
    // once it has passed the value.
    table.GetOrCreateElement("event_type_specific_2").SetValue("after");

    PacketWriter writer;
    ASSERT_TRUE(PacketDatabaseEntry(table).Serialize(writer));
    PacketDatabaseEntry decoded;
    ASSERT_TRUE(decoded.Deserialize(writer.GetData(), static_cast<size_t>(writer.GetLength())));
    ASSERT_EQ(decoded.GetTable().GetElementCount(), 2);
    EXPECT_EQ(Text(decoded.GetTable().FindElement("event_type_specific_1")->GetValue(0)), hostile);
    EXPECT_STREQ(decoded.GetTable().Get("event_type_specific_2", 0), "after");
}

TEST(ExternalLoggingPacketsTest, PacketsLargerThanTheWriterLimitFail)
{
    // The length alone overflows the writer, so the bytes behind the pointer are never read.
    unsigned char byte = 0;
    PacketWriter writer;
    // The type byte and the four length bytes come on top of the payload, so a payload of
    // kMaxPacketBytes is already too large for the writer.
    EXPECT_FALSE(PacketAggregatePacketList(&byte, kMaxPacketBytes).Serialize(writer));
    EXPECT_TRUE(writer.IsOverflowed());
    writer.Clear();
    EXPECT_FALSE(writer.IsOverflowed());
    EXPECT_TRUE(PacketAggregatePacketList(&byte, 1).Serialize(writer));
    // One type byte, four length bytes and one payload byte make 6. It also shows that a cleared
    // writer starts again from nothing after an overflow.
    EXPECT_EQ(writer.GetLength(), 6);
}
