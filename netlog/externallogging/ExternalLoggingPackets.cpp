/*
 * Converts log entries, telemetry tables and finished batches to and from their byte form. Each
 * Serialize writes its fields through a PacketWriter and looks at the overflow mark once, at the
 * end, because that mark stays set after the first write that did not fit. Each Deserialize runs a
 * PacketReader over the bytes, checks the type byte first and insists that nothing is left over at
 * the end. Counts and lengths taken from a packet are compared with the bytes that remain before
 * they are used.
 */
#include "netlog/externallogging/ExternalLoggingPackets.h"

#include <climits>
#include <cstring>

namespace ExternalLogging
{

// ---------------------------------------------------------------------------------------------------------
// Writer and reader

void PacketWriter::Write(const void* bytes, size_t length)
{
    // Comes before the null check below, so that an empty text or batch with a null pointer is
    // valid and does not mark the writer overflowed.
    if (length == 0)
    {
        return;
    }
    size_t room = static_cast<size_t>(kMaxPacketBytes - m_bytes.GetCount());
    // Once a write has been dropped, all later ones are dropped too, even if they would fit. With
    // 268435450 bytes held there is room for 6: a write of 7 is refused, and so is a single byte
    // after it. Otherwise the packet would have a hole in the middle. The limit also keeps the
    // cast to int below in range.
    if (m_overflowed || length > room || bytes == nullptr)
    {
        m_overflowed = true;
        return;
    }
    m_bytes.AddN(static_cast<const unsigned char*>(bytes), static_cast<int>(length));
}

void PacketWriter::WriteU32(uint32_t value)
{
    // Shifts give the same order on any host: 0x12345678 is written as 78 56 34 12.
    const unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                    static_cast<unsigned char>(value >> 16),
                                    static_cast<unsigned char>(value >> 24)};
    Write(bytes, sizeof(bytes));
}

void PacketWriter::WriteText(const char* text, size_t length)
{
    if (text == nullptr)
    {
        // A null text is written as an empty one, which is a count of 0 and no bytes.
        length = 0;
    }
    // The count itself must fit in the field; anything longer cannot fit in a packet anyway.
    if (length > static_cast<size_t>(kMaxPacketBytes))
    {
        m_overflowed = true;
        return;
    }
    WriteU32(static_cast<uint32_t>(length));
    Write(text, length);
}

void PacketWriter::WriteText(const TarnUtil::IString<char>& text)
{
    WriteText(text.GetData(), static_cast<size_t>(text.GetLength()));
}

void PacketWriter::WriteText(const char* text)
{
    WriteText(text, text ? std::strlen(text) : 0);
}

void PacketWriter::Clear()
{
    m_bytes.RemoveLast(m_bytes.GetCount());
    // Without this the writer would go on refusing every write after it was emptied.
    m_overflowed = false;
}

bool PacketReader::ReadBytes(size_t length, const unsigned char*& out)
{
    // Compares lengths instead of computing an end pointer, which a huge length could push past
    // the buffer. The result points into the packet's own bytes, so it is valid only as long as
    // they are.
    if (length > m_remaining)
    {
        return false;
    }
    out = m_data;
    m_data += length;
    m_remaining -= length;
    return true;
}

bool PacketReader::ReadU8(uint8_t& out)
{
    const unsigned char* bytes = nullptr;
    if (!ReadBytes(1, bytes))
    {
        return false;
    }
    out = bytes[0];
    return true;
}

bool PacketReader::ReadU32(uint32_t& out)
{
    const unsigned char* bytes = nullptr;
    if (!ReadBytes(4, bytes))
    {
        return false;
    }
    // Each byte is widened before the shift; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    out = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
          static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    return true;
}

bool PacketReader::ReadI32(int32_t& out)
{
    uint32_t value = 0;
    if (!ReadU32(value))
    {
        return false;
    }
    out = static_cast<int32_t>(value);
    return true;
}

bool PacketReader::ReadText(TarnUtil::IString<char>& out)
{
    // Remembered because the count is consumed before the text is known to fit. For a count of 5
    // with 2 bytes behind it, the reader goes back to the start of the count.
    const unsigned char* start = m_data;
    size_t remaining = m_remaining;
    uint32_t count = 0;
    const unsigned char* bytes = nullptr;
    if (!ReadU32(count) || count > static_cast<uint32_t>(INT_MAX) || !ReadBytes(count, bytes))
    {
        m_data = start;
        m_remaining = remaining;
        return false;
    }
    out.Assign(reinterpret_cast<const char*>(bytes), static_cast<int>(count));
    return true;
}

bool PacketReader::ReadCount(uint32_t minItemBytes, int& out)
{
    const unsigned char* start = m_data;
    size_t remaining = m_remaining;
    uint32_t count = 0;
    // The count is measured against the bytes after it. With 20 bytes left and items of at least
    // 8, 20 / 8 = 2, so a count of 3 is refused. Dividing avoids a product of count and item size
    // that could wrap around. A minItemBytes of 0 skips this check.
    if (!ReadU32(count) || count > static_cast<uint32_t>(INT_MAX) ||
        (minItemBytes > 0 && count > m_remaining / minItemBytes))
    {
        m_data = start;
        m_remaining = remaining;
        return false;
    }
    out = static_cast<int>(count);
    return true;
}

int PeekPacketType(const unsigned char* data, size_t length)
{
    // A byte is 0 to 255, so -1 cannot be mistaken for a type. The type need not be one of the
    // known ones.
    return data != nullptr && length > 0 ? data[0] : -1;
}

namespace
{

// The type byte, checked.
bool ReadHeader(PacketReader& in, uint8_t type)
{
    uint8_t found = 0;
    // The byte is consumed even when it does not match; the callers give up on the packet then.
    return in.ReadU8(found) && found == type;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Log entry

PacketLogEntry::PacketLogEntry(int32_t type, const char* filename, const char* message)
    : BasePacket(kPacketTypeLogEntry), m_type(type), m_filename(filename), m_message(message)
{
}

bool PacketLogEntry::Serialize(PacketWriter& out) const
{
    out.WriteU8(GetPacketType());
    out.WriteI32(m_type);
    out.WriteText(m_filename);
    out.WriteText(m_message);
    return !out.IsOverflowed();
}

bool PacketLogEntry::Deserialize(const unsigned char* data, size_t length)
{
    // Read into locals first, so that a refused packet leaves this object as it was.
    PacketReader in(data, length);
    int32_t type = 0;
    TarnUtil::StringFixed<64> filename;
    TarnUtil::StringFixed<256> message;
    if (!ReadHeader(in, kPacketTypeLogEntry) || !in.ReadI32(type) || !in.ReadText(filename) ||
        !in.ReadText(message) || !in.IsAtEnd())
    {
        return false;
    }
    m_type = type;
    m_filename = filename;
    m_message = message;
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Database entry

bool PacketDatabaseEntry::Serialize(PacketWriter& out) const
{
    const DatabaseTable& table = GetTable();
    out.WriteU8(GetPacketType());
    out.WriteText(table.GetName());
    // The reader relies on this count matching the number of elements written below, and likewise
    // on each row count. A column is identified by its key alone. One with the single value "v"
    // takes 4 + 4 + 4 + 1 = 13 bytes.
    out.WriteU32(static_cast<uint32_t>(table.GetElementCount()));
    for (const DatabaseTable::Elements::Node* node = table.GetElements().GetFirst(); node; node = node->next)
    {
        const DatabaseElement& element = node->value;
        out.WriteI32(element.GetKey());
        out.WriteU32(static_cast<uint32_t>(element.GetRowCount()));
        for (const TarnUtil::StringFixed<8>& value : element.GetValues())
        {
            out.WriteText(value);
        }
    }
    return !out.IsOverflowed();
}

bool PacketDatabaseEntry::Deserialize(const unsigned char* data, size_t length)
{
    // From here on GetTable returns the packet's own table, even if reading fails. The old
    // contents are not kept: a refused packet leaves an empty table and not one filled halfway.
    m_external = nullptr;
    m_table.Clear();
    if (!DeserializeTable(data, length))
    {
        m_table.Clear();
        return false;
    }
    return true;
}

bool PacketDatabaseEntry::DeserializeTable(const unsigned char* data, size_t length)
{
    PacketReader in(data, length);
    TarnUtil::StringFixed<32> name;
    int elementCount = 0;
    // An element takes at least its key and its row count, a value at least its byte count.
    if (!ReadHeader(in, kPacketTypeDatabaseEntry) || !in.ReadText(name) || !in.ReadCount(8, elementCount))
    {
        return false;
    }
    m_table.SetName(name.GetData(), name.GetLength());
    for (int i = 0; i < elementCount; ++i)
    {
        int32_t key = 0;
        int rowCount = 0;
        // The key is looked up before the column is created, since afterwards it would be found
        // every time.
        if (!in.ReadI32(key) || !in.ReadCount(4, rowCount) || m_table.FindElementByKey(key) != nullptr)
        {
            return false;
        }
        DatabaseElement::Values& values = m_table.GetOrCreateElementByKey(key).GetValues();
        for (int row = 0; row < rowCount; ++row)
        {
            TarnUtil::StringFixed<8> value;
            if (!in.ReadText(value))
            {
                return false;
            }
            values.Add(value);
        }
    }
    return in.IsAtEnd();
}

// ---------------------------------------------------------------------------------------------------------
// Aggregate list

bool PacketAggregatePacketList::Serialize(PacketWriter& out) const
{
    out.WriteU8(GetPacketType());
    // A batch longer than a packet may be overflows the writer below, so a cut count is never sent.
    out.WriteU32(static_cast<uint32_t>(m_length));
    // The list adds 5 bytes in front of the batch, so a batch of 24 bytes becomes a packet of 29.
    out.Write(m_data, m_length);
    return !out.IsOverflowed();
}

bool PacketAggregatePacketList::Deserialize(const unsigned char* data, size_t length)
{
    PacketReader in(data, length);
    uint32_t batchLength = 0;
    const unsigned char* batch = nullptr;
    if (!ReadHeader(in, kPacketTypeAggregatePacketList) || !in.ReadU32(batchLength) ||
        !in.ReadBytes(batchLength, batch) || !in.IsAtEnd())
    {
        return false;
    }
    // Set only after every check has passed. The inside of the batch is not examined here, and an
    // empty batch gives a null pointer with length 0.
    m_data = batchLength > 0 ? batch : nullptr;
    m_length = batchLength;
    return true;
}

} // namespace ExternalLogging
