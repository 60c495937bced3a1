// The external-logging packets: any bytes through the three readers, and whatever they accept written
// again gives the same bytes (the form is canonical); log entries, database tables and aggregate lists
// written by the writers read back the same.

#include "fuzz/FuzzSupport.h"
#include "netlog/externallogging/ExternalLoggingPackets.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <string>
#include <vector>

using namespace ExternalLogging;

namespace
{

// The packet as a string, for comparing with ==. A writer that ran out of room fails here, before
// its cut-off bytes could be compared.
std::string Written(const PacketWriter& writer)
{
    FUZZ_CHECK(!writer.IsOverflowed());
    return std::string(reinterpret_cast<const char*>(writer.GetData()), writer.GetLength());
}

// Copies by length and not up to a NUL, so values with zero bytes compare in full.
std::string Str(const TarnUtil::IString<char>& s)
{
    return std::string(s.GetData(), s.GetLength());
}

// Columns with their keys and rows, in order.
using Columns = std::vector<std::pair<int32_t, std::vector<std::string>>>;

// Copies a table into standard containers so that two tables can be compared with ==. The order of
// columns and rows counts.
Columns ColumnsOf(const DatabaseTable& table)
{
    Columns columns;
    for (const DatabaseTable::Elements::Node* node = table.GetElements().GetFirst(); node; node = node->next)
    {
        std::vector<std::string> rows;
        for (int row = 0; row < node->value.GetRowCount(); ++row)
            rows.push_back(Str(node->value.GetValue(row)));
        columns.emplace_back(node->value.GetKey(), rows);
    }
    return columns;
}

// Offers the same bytes to every packet type, whatever their first byte says, so each Deserialize
// must itself refuse what is not its own.
void Readers(FuzzedDataProvider& input)
{
    const std::string bytes = input.ConsumeRemainingBytesAsString();
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t length = bytes.size();
    // The type is the first byte, 0 to 255, and -1 stands for an empty packet.
    FUZZ_CHECK(PeekPacketType(data, length) == (length ? data[0] : -1));

    PacketLogEntry log;
    if (log.Deserialize(data, length))
    {
        PacketWriter writer;
        FUZZ_CHECK(log.Serialize(writer));
        // Equal bytes also show that Deserialize took the whole input: an ignored byte at the end
        // would be missing from the written form.
        FUZZ_CHECK(Written(writer) == bytes);
    }
    PacketDatabaseEntry entry;
    if (entry.Deserialize(data, length))
    {
        PacketWriter writer;
        FUZZ_CHECK(entry.Serialize(writer));
        FUZZ_CHECK(Written(writer) == bytes);
        // Building the columns reads every value once more, which lets a memory checker notice a
        // bad one.
        for (const auto& column : ColumnsOf(entry.GetTable()))
            (void)column;
    }
    PacketAggregatePacketList list;
    if (list.Deserialize(data, length))
    {
        // The list points into the bytes it was read from and does not copy them, so bytes must
        // outlive it.
        FUZZ_CHECK(list.GetLength() == 0 ||
                   (list.GetData() >= data && list.GetData() + list.GetLength() <= data + length));
        PacketWriter writer;
        FUZZ_CHECK(list.Serialize(writer));
        FUZZ_CHECK(Written(writer) == bytes);
    }

    // The field readers on their own.
    PacketReader reader(data, length);
    // Cycles through four kinds of read with growing sizes, for at most 32 rounds.
    for (int i = 0; i < 32 && !reader.IsAtEnd(); ++i)
    {
        uint32_t value = 0;
        int count = 0;
        TarnUtil::StringFixed<16> text;
        const unsigned char* raw = nullptr;
        size_t before = reader.GetRemaining();
        switch (i % 4)
        {
        case 0:
            reader.ReadU32(value);
            break;
        case 1:
            reader.ReadText(text);
            break;
        case 2:
            // The count takes 4 bytes itself, and each element at least 1 + i. With i = 2 and 13
            // bytes left, at most (13 - 4) / 3 = 3 elements can be accepted. The product is formed
            // in 64 bits so that it cannot wrap.
            if (reader.ReadCount(1 + i, count))
                FUZZ_CHECK(static_cast<uint64_t>(count) * (1 + i) <= before - 4);
            break;
        default:
            // i is 3, 7, 11 and so on here, and the bytes returned must lie inside the input.
            if (reader.ReadBytes(i, raw))
                FUZZ_CHECK(raw >= data && raw + i <= data + length);
            break;
        }
        FUZZ_CHECK(reader.GetRemaining() <= before);
        // A read that took nothing is followed by skipping one byte, so the next kind of read
        // starts elsewhere; the loop ends when even that fails.
        if (reader.GetRemaining() == before && !reader.ReadU8(*reinterpret_cast<uint8_t*>(&value)))
            break;
    }
}

// Three independent round trips on one input. The aggregate list comes last because it takes all
// remaining bytes.
void RoundTrip(FuzzedDataProvider& input)
{
    // A log entry.
    {
        int32_t type = input.ConsumeIntegral<int32_t>();
        std::string channel = input.ConsumeRandomLengthString(80);
        std::string message = input.ConsumeRandomLengthString(400);
        PacketLogEntry entry(type, "", "");
        entry.SetType(type);
        PacketLogEntry sent;
        sent.SetType(type);
        // Passed as C strings, so a drawn NUL ends the text. The checks below use strlen and
        // c_str() for the same reason.
        sent.SetFilename(channel.c_str());
        sent.SetMessage(message.c_str());
        PacketWriter writer;
        FUZZ_CHECK(sent.Serialize(writer));
        const std::string bytes = Written(writer);
        // One byte for the packet type, four for the entry's type, and four bytes of length before
        // each text. "ab" and "hello" give 1 + 4 + 4 + 2 + 4 + 5 = 20.
        FUZZ_CHECK(bytes.size() == 1 + 4 + 4 + std::strlen(channel.c_str()) + 4 + std::strlen(message.c_str()));
        PacketLogEntry back;
        FUZZ_CHECK(back.Deserialize(writer.GetData(), writer.GetLength()));
        FUZZ_CHECK(back.GetType() == type && Str(back.GetFilename()) == channel.c_str() &&
                   Str(back.GetMessage()) == message.c_str());
        // A cut packet or one with bytes behind it is refused.
        FUZZ_CHECK(!back.Deserialize(writer.GetData(), writer.GetLength() - 1));
        std::string longer = bytes + "x";
        FUZZ_CHECK(!back.Deserialize(reinterpret_cast<const unsigned char*>(longer.data()), longer.size()));
    }

    // A table of several columns and rows; values may hold any byte.
    {
        SimpleDatabaseTable table;
        std::string name = input.ConsumeRandomLengthString(40);
        // Given with its size, so a name with zero bytes must survive the trip.
        table.SetName(name.data(), static_cast<int>(name.size()));
        int columns = input.ConsumeIntegralInRange<int>(0, 20);
        for (int i = 0; i < columns; ++i)
        {
            // The same name or key can be drawn twice, and the rows then go to a column that
            // already has some.
            DatabaseElement& element = input.ConsumeBool()
                                           ? table.GetOrCreateElement(input.ConsumeRandomLengthString(20).c_str())
                                           : table.GetOrCreateElementByKey(input.ConsumeIntegral<int32_t>());
            int rows = input.ConsumeIntegralInRange<int>(0, 4);
            for (int r = 0; r < rows; ++r)
            {
                std::string value = input.ConsumeRandomLengthString(30);
                element.GetValues().Add(TarnUtil::StringFixed<8>());
                // Fills the row just added, which is the last one and not always row r: in a
                // column with 2 rows the first new one has index 2.
                element.GetValues()[element.GetRowCount() - 1].Assign(value.data(), static_cast<int>(value.size()));
            }
        }
        PacketDatabaseEntry sent(table);
        PacketWriter writer;
        FUZZ_CHECK(sent.Serialize(writer));
        PacketDatabaseEntry back;
        FUZZ_CHECK(back.Deserialize(writer.GetData(), writer.GetLength()));
        FUZZ_CHECK(Str(back.GetTable().GetName()) == name);
        // Keys, rows and their order must all survive, for columns made by name as well as by key.
        FUZZ_CHECK(ColumnsOf(back.GetTable()) == ColumnsOf(table));
    }

    // An aggregate list around any batch.
    {
        std::string batch = input.ConsumeRemainingBytesAsString();
        PacketAggregatePacketList sent(reinterpret_cast<const unsigned char*>(batch.data()), batch.size());
        PacketWriter writer;
        FUZZ_CHECK(sent.Serialize(writer));
        // The packet adds 5 bytes to the batch, so 100 bytes become 105 and an empty batch gives
        // 5.
        FUZZ_CHECK(writer.GetLength() == static_cast<int>(batch.size()) + 5);
        PacketAggregatePacketList back;
        FUZZ_CHECK(back.Deserialize(writer.GetData(), writer.GetLength()));
        FUZZ_CHECK(back.GetLength() == batch.size());
        FUZZ_CHECK(batch.empty() || std::memcmp(back.GetData(), batch.data(), batch.size()) == 0);
    }
}

} // namespace

// The first byte picks the mode and is not part of the packet bytes, so a stored packet needs an
// even byte in front of it to reach Readers.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return Fuzz::RunMode(data, size, {&Readers, &RoundTrip});
}
