/*
 * The tests serialise messages through a real writer into memory and compare the result byte by
 * byte with written-out documents, so a change in field order, padding or byte order shows up. The
 * capturing sink also plays the part of the client's socket writer, fetching data bytes from the
 * encoder's source when the writer has none to give. The remaining tests cover refused and failing
 * messages, the table of important events and the building of the Init message.
 */
#include "uploader/kivra/kivra_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using Bytes = std::vector<unsigned char>;

// Takes two digits for each byte, so "42584C32" gives four bytes. A single digit left at the end
// is ignored.
Bytes FromHex(const char* hex)
{
    Bytes out;
    for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    return out;
}

// A writer whose sink collects the document; asked for bytes it does not have, it reads them from the
// message's data source, as the client's socket writer does.
struct Capture
{
    // The writer is created inside this memory, so the array must be aligned for it and live as
    // long as it does. The sink is also given this object's address, so a Capture must not be
    // copied or moved once built.
    alignas(8) unsigned char memory[256];
    zelBinxmlWriter* writer;
    zelKivraEncoder encoder;
    Bytes bytes;

    Capture()
    {
        zelBinxmlWriterCallbacks callbacks{&Sink, nullptr, nullptr};
        writer = zelBinxmlWriterCreate(memory, sizeof(memory), &callbacks, this);
        zelKivraEncoderInit(&encoder);
    }
    // Returns how many bytes it took; a result below the count makes the writer fail. A null data
    // pointer is the request to fetch the bytes from the message's source.
    static uint32_t Sink(void* user, const void* data, uint32_t count)
    {
        auto* self = static_cast<Capture*>(user);
        if (data != nullptr)
        {
            const auto* p = static_cast<const unsigned char*>(data);
            self->bytes.insert(self->bytes.end(), p, p + count);
            return count;
        }
        // Without a source there is nothing to read, and 0 reports that as a failure.
        const zelKivraDataSource* source = self->encoder.dataSource;
        if (source == nullptr)
            return 0;
        Bytes piece(count);
        const uint32_t got = source->read(source->state, piece.data(), count);
        // Only the bytes really read are kept, so a short read does not add zeros to the captured
        // document.
        self->bytes.insert(self->bytes.end(), piece.begin(), piece.begin() + got);
        return got;
    }
};

// A data source over a string. The position moves forward with each read and is never set back, so
// one object serves one message.
struct MemorySource
{
    std::string bytes;
    size_t at = 0;
    static uint64_t Size(void* state) { return static_cast<MemorySource*>(state)->bytes.size(); }
    static uint32_t Read(void* state, void* buffer, uint32_t count)
    {
        auto* self = static_cast<MemorySource*>(state);
        // Never hands out more than is left; once the string is used up, the result is 0.
        const size_t n = std::min<size_t>(count, self->bytes.size() - self->at);
        std::memcpy(buffer, self->bytes.data() + self->at, n);
        self->at += n;
        return static_cast<uint32_t>(n);
    }
};

TEST(KivraMessageTest, ALogTextIsTheFixedFieldsAndOneMessageElement)
{
    // The last byte of each node's first four is its length, counting those four: 8 for a begin
    // node with its 4-byte hash, 8 for "abc" with its NUL, and 12 for the timestamp.
    const Bytes expected = {
        0x42, 0x58, 0x4C, 0x32, 0x00, 0x01, 0x00, 0x00,                         // header
        0x01, 0x00, 0x00, 0x08, 0x34, 0xA6, 0xFB, 0x76,                         // begin "kivrastream"
        0x01, 0x00, 0x00, 0x08, 0xA3, 0xFD, 0xB2, 0xA7,                         // begin "productid"
        0x04, 0x02, 0x00, 0x08, 0x01, 0x02, 0x03, 0x04, 0x02, 0x00, 0x00, 0x04, //   type 2 {0x01020304}, end
        0x01, 0x00, 0x00, 0x08, 0xAC, 0xD4, 0x91, 0x54,                         // begin "sessionid"
        0x04, 0x02, 0x00, 0x08, 0x00, 0x00, 0x00, 0x05, 0x02, 0x00, 0x00, 0x04, //   {5}, end
        0x01, 0x00, 0x00, 0x08, 0xC1, 0x22, 0x94, 0x78,                         // begin "counter"
        0x04, 0x02, 0x00, 0x08, 0x00, 0x00, 0x00, 0x06, 0x02, 0x00, 0x00, 0x04, //   {6}, end
        0x01, 0x00, 0x00, 0x08, 0xD0, 0x7A, 0x8B, 0x00,                         // begin "eventtype"
        0x04, 0x02, 0x00, 0x08, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x04, //   {1}, end
        0x01, 0x00, 0x00, 0x08, 0xA5, 0xD6, 0xE6, 0x3E,                         // begin "timestamp"
        0x04, 0x05, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x65, 0xA1, 0xB2, 0xC3, //   8 raw bytes, big-endian
        0x02, 0x00, 0x00, 0x04,                                                 //   end
        0x01, 0x00, 0x00, 0x08, 0xB6, 0xBD, 0x30, 0x7F,                         // begin "message"
        0x04, 0x04, 0x00, 0x08, 0x61, 0x62, 0x63, 0x00, 0x02, 0x00, 0x00, 0x04, //   "abc" NUL, end
        0x02, 0x00, 0x00, 0x04,                                                 // end "kivrastream"
        0x0A, 0x00, 0x00, 0x04,                                                 // end of document
    };
    Capture c;
    // Starting from all zeros leaves the other texts null, so "message" is the only optional
    // element expected.
    zelKivraMessage m{};
    // Four different bytes make the byte order visible in the output.
    m.productId = 0x01020304;
    m.sessionId = 5;
    m.counter = 6;
    m.eventType = 1;
    m.timestamp = 0x65A1B2C3;
    m.message = "abc";
    EXPECT_TRUE(zelKivraSerializeMessage(c.writer, &m, &c.encoder));
    EXPECT_EQ(c.bytes, expected);

    // The writer is reset before each document: a second message is a whole document of its own.
    c.bytes.clear();
    EXPECT_TRUE(zelKivraSerializeMessage(c.writer, &m, &c.encoder));
    EXPECT_EQ(c.bytes, expected);
    // The count starts again with each document, so it equals the size of one and not of both.
    EXPECT_EQ(zelBinxmlWriterGetBytesWritten(c.writer), expected.size());
}

// The texts here have lengths that need padding. "host" with its NUL takes 5 bytes, so its node
// states a length of 9 and is then filled with zeros to 12. The five bytes of "DATA!" have no NUL,
// but are padded in the same way.
TEST(KivraMessageTest, EveryOptionalFieldInItsOrderWithDataFromTheSource)
{
    // productname, productversion, sessionname, hostname, labelname, labelvalue, filename, linenumber,
    // binaryfilename, message, data, after the fixed fields.
    const Bytes expected = FromHex(
        "42584C32000100000100000834A6FB7601000008A3FDB2A704020008000000000200000401000008ACD4915404020008"
        "000000000200000401000008C122947804020008000000020200000401000008D07A8B00040200080000000802000004"
        "01000008A5D6E63E0405000C11223344556677880200000401000008F36733E304040006500000000200000401000008"
        "245375E404040008312E320002000004010000086E91FFC604040006730000000200000401000008E551C01104040009"
        "686F737400000000020000040100000827AA3E48040400066B00000002000004010000088C6ABDE30404000676000000"
        "02000004010000083C0BE96504040008662E63000200000401000008E32CD44B040200080000002A0200000401000008"
        "92C2023C0404000A642E646D700000000200000401000008B6BD307F040400066D0000000200000401000008ADF3F363"
        "04050009444154412100000002000004020000040A000004");
    MemorySource source{"DATA!"};
    // The product and session numbers stay 0 and still appear in the expected bytes, unlike a text
    // left null.
    zelKivraMessage m{};
    m.counter = 2;
    m.eventType = 8;
    // Eight different bytes show that the upper half of the timestamp is written too.
    m.timestamp = 0x1122334455667788ull;
    m.productName = "P";
    m.productVersion = "1.2";
    m.sessionName = "s";
    m.hostName = "host";
    m.labelName = "k";
    m.labelValue = "v";
    m.fileName = "f.c";
    m.lineNumber = 42;
    m.binaryFileName = "d.dmp";
    m.message = "m";
    // The source's address is passed as the state, which both functions cast back, so it has to
    // outlive the call that serialises the message.
    m.data = {&MemorySource::Size, &MemorySource::Read, &source};
    Capture c;
    EXPECT_TRUE(zelKivraSerializeMessage(c.writer, &m, &c.encoder));
    EXPECT_EQ(c.bytes, expected);
    EXPECT_EQ(c.encoder.dataSource, nullptr); // only set while the message is written
}

TEST(KivraMessageTest, RefusesWhatItCannotEncodeBeforeWritingAnything)
{
    Capture c;
    zelKivraMessage label{};
    // The label value stays null, and a name without a value is refused.
    label.labelName = "k";
    EXPECT_FALSE(zelKivraSerializeMessage(c.writer, &label, &c.encoder));

    struct Huge
    {
        // One more than the largest 32-bit number, so the smallest size that has to be refused.
        // Read is there only to fill the structure.
        static uint64_t Size(void*) { return 0x100000000ull; }
        static uint32_t Read(void*, void*, uint32_t) { return 0; }
    };
    zelKivraMessage file{};
    file.data = {&Huge::Size, &Huge::Read, nullptr};
    EXPECT_FALSE(zelKivraSerializeMessage(c.writer, &file, &c.encoder));
    // Both refused messages used the same capture, so this one check covers them both.
    EXPECT_TRUE(c.bytes.empty());

    // A data source that runs dry fails the message.
    MemorySource shortSource{"abc"};
    struct Lying
    {
        // Announces 10 bytes while the string holds 3, so the sink comes up short and the writer
        // fails. By then part of the document has been written, which is why no check for empty
        // output follows.
        static uint64_t Size(void*) { return 10; }
    };
    zelKivraMessage dry{};
    dry.data = {&Lying::Size, &MemorySource::Read, &shortSource};
    EXPECT_FALSE(zelKivraSerializeMessage(c.writer, &dry, &c.encoder));
}

TEST(KivraMessageTest, ImportanceByEventTypeAndLevel)
{
    struct Case
    {
        uint32_t type;
        bool atLevel[4]; // levels 0..3
    };
    // Types 12 and 34 come just after listed ones (11 and 33) and, like 0 and 1, must fall under
    // the default rule, which asks for level 3.
    const Case cases[] = {
        {8, {true, true, true, true}},     {9, {true, true, true, true}},
        {10, {true, true, true, true}},    {11, {true, true, true, true}},
        {33, {true, true, true, true}},    {3, {false, false, true, true}},
        {4, {false, false, true, true}},   {5, {false, true, true, true}},
        {6, {false, true, true, true}},    {7, {false, true, true, true}},
        {0, {false, false, false, true}},  {1, {false, false, false, true}},
        {12, {false, false, false, true}}, {34, {false, false, false, true}},
    };
    for (const Case& c : cases)
        for (int level = 0; level < 4; ++level)
            EXPECT_EQ(zelKivraIsImportantEvent(c.type, level), c.atLevel[level]) << c.type << " at " << level;
}

TEST(KivraMessageTest, InitMessageCarriesTheParametersAndTheHostName)
{
    // The extra byte is for the terminator, so a name of the full permitted length would still
    // fit.
    char host[ZEL_KIVRA_HOST_NAME_MAX + 1];
    // Left uninitialised on purpose of the checks below: the null message and data fields can only
    // be relied on because the function resets the whole structure.
    zelKivraMessage m;
    zelKivraBuildInitMessage(&m, 0, 0, "zel_crashreport_uploader", "1.0", "session", host, sizeof(host));
    char expected[ZEL_KIVRA_HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(gethostname(expected, ZEL_KIVRA_HOST_NAME_MAX), 0);
    ASSERT_NE(m.hostName, nullptr);
    EXPECT_STREQ(m.hostName, expected);
    EXPECT_EQ(m.eventType, 0u);
    EXPECT_EQ(m.counter, 0u);
    EXPECT_STREQ(m.productName, "zel_crashreport_uploader");
    EXPECT_STREQ(m.productVersion, "1.0");
    EXPECT_STREQ(m.sessionName, "session");
    EXPECT_EQ(m.message, nullptr);
    EXPECT_EQ(m.data.size, nullptr);

    // Without a buffer no host name is looked up. The message still holds the name from the first
    // call, so the null shows that it was reset.
    zelKivraBuildInitMessage(&m, 0, 0, "p", nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(m.hostName, nullptr);
}

} // namespace
