#pragma once

#include "foundation/Array.h"
#include "foundation/String.h"
#include "netlog/externallogging/DatabaseTable.h"

#include <cstddef>
#include <cstdint>

namespace ExternalLogging
{

// The external-logging packets. All integers are little-endian; a text is a u32 byte count followed by
// that many bytes, without a terminator; every packet starts with its type byte.
enum PacketType : uint8_t
{
    kPacketTypeLogEntry = 2,
    kPacketTypeDatabaseEntry = 3,
    kPacketTypeAggregatePacketList = 4,
};

// The most bytes one packet may take.
constexpr int kMaxPacketBytes = 0x10000000;

// The growable buffer a packet is written into: 8192 bytes inside the object, then the heap. It accepts
// at most kMaxPacketBytes in total; a write that would pass that total is dropped and marks the buffer
// overflowed, so that a cut packet is never taken for a whole one.
class PacketWriter
{
public:
    static constexpr int kInlineBytes = 8192;

    void WriteU8(uint8_t value) { Write(&value, 1); }
    void WriteU32(uint32_t value);
    void WriteI32(int32_t value) { WriteU32(static_cast<uint32_t>(value)); }
    void WriteText(const char* text, size_t length);
    void WriteText(const TarnUtil::IString<char>& text);
    void WriteText(const char* text);
    void Write(const void* bytes, size_t length);

    const unsigned char* GetData() const { return m_bytes.GetCount() > 0 ? m_bytes.GetData() : nullptr; }
    int GetLength() const { return m_bytes.GetCount(); }
    bool IsOverflowed() const { return m_overflowed; }
    void Clear();

private:
    TarnUtil::Array<unsigned char, kInlineBytes> m_bytes;
    bool m_overflowed = false;
};

// Reads a packet's fields; every read checks the bytes that remain and fails, reading nothing, when they
// are too few.
class PacketReader
{
public:
    PacketReader(const unsigned char* data, size_t length) : m_data(data), m_remaining(data ? length : 0) {}

    bool ReadU8(uint8_t& out);
    bool ReadU32(uint32_t& out);
    bool ReadI32(int32_t& out);
    // A text; its count may not pass the bytes that remain.
    bool ReadText(TarnUtil::IString<char>& out);
    // A u32 count of items that each take at least minItemBytes, so that a count the bytes cannot hold is
    // refused before anything is allocated for it.
    bool ReadCount(uint32_t minItemBytes, int& out);
    bool ReadBytes(size_t length, const unsigned char*& out);

    size_t GetRemaining() const { return m_remaining; }
    bool IsAtEnd() const { return m_remaining == 0; }

private:
    const unsigned char* m_data;
    size_t m_remaining;
};

// The type byte of a packet, or -1 for no bytes.
int PeekPacketType(const unsigned char* data, size_t length);

class BasePacket
{
public:
    explicit BasePacket(uint8_t type) : m_packetType(type) {}
    virtual ~BasePacket() = default;

    uint8_t GetPacketType() const { return m_packetType; }

private:
    uint8_t m_packetType;
};

// One log line: its level, its channel and its text.
class PacketLogEntry : public BasePacket
{
public:
    PacketLogEntry() : BasePacket(kPacketTypeLogEntry) {}
    PacketLogEntry(int32_t type, const char* filename, const char* message);

    int32_t GetType() const { return m_type; }
    const TarnUtil::IString<char>& GetFilename() const { return m_filename; }
    const TarnUtil::IString<char>& GetMessage() const { return m_message; }
    void SetType(int32_t type) { m_type = type; }
    void SetFilename(const char* filename) { m_filename.Assign(filename); }
    void SetMessage(const char* message) { m_message.Assign(message); }

    // Appends the packet; false when it does not fit in kMaxPacketBytes (the writer then holds a cut
    // packet that must not be sent).
    bool Serialize(PacketWriter& out) const;
    // Reads exactly one packet from all the bytes; false for another type, a short or overlong packet.
    bool Deserialize(const unsigned char* data, size_t length);

private:
    int32_t m_type = 0;
    TarnUtil::StringFixed<64> m_filename;
    TarnUtil::StringFixed<256> m_message;
};

// One telemetry table. Sending serializes the caller's table; a received packet fills the packet's own.
class PacketDatabaseEntry : public BasePacket
{
public:
    PacketDatabaseEntry() : BasePacket(kPacketTypeDatabaseEntry) {}
    // Over the caller's table, which must outlive the packet.
    explicit PacketDatabaseEntry(const DatabaseTable& table)
        : BasePacket(kPacketTypeDatabaseEntry), m_external(&table)
    {
    }

    const DatabaseTable& GetTable() const { return m_external ? *m_external : m_table; }

    bool Serialize(PacketWriter& out) const;
    // Fills the packet's own table (and stops using the caller's). Columns with the same key twice are
    // refused, as no writer produces them.
    bool Deserialize(const unsigned char* data, size_t length);

private:
    bool DeserializeTable(const unsigned char* data, size_t length);

    SimpleDatabaseTable m_table;
    const DatabaseTable* m_external = nullptr;
};

// One finished batch of packets. The bytes are not copied: they belong to the caller (when sending) or to
// the received buffer (after Deserialize) and must outlive the packet.
class PacketAggregatePacketList : public BasePacket
{
public:
    PacketAggregatePacketList() : BasePacket(kPacketTypeAggregatePacketList) {}
    PacketAggregatePacketList(const unsigned char* data, size_t length)
        : BasePacket(kPacketTypeAggregatePacketList), m_data(data), m_length(data ? length : 0)
    {
    }

    const unsigned char* GetData() const { return m_data; }
    size_t GetLength() const { return m_length; }

    bool Serialize(PacketWriter& out) const;
    bool Deserialize(const unsigned char* data, size_t length);

private:
    const unsigned char* m_data = nullptr;
    size_t m_length = 0;
};

} // namespace ExternalLogging
