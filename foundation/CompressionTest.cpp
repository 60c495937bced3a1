/*
 * Checks the three frame formats against streams made by other tools, then by round trips, then
 * with damaged input. Small helpers assemble frames from a stream, a length and the magic, so a
 * test can pair good data with a false length. Failure cases sit in tables whose names appear in
 * the messages. The LZMA stream is also driven directly through LzmaDecodeStream, to test its
 * result codes and its handling of split input.
 */
#include "foundation/Compression.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace TarnUtil;

namespace
{

using Bytes = std::vector<unsigned char>;

// An array without storage gives an empty vector, so empty results compare like others.
Bytes ToBytes(const Array<unsigned char>& array)
{
    const unsigned char* data = array.GetData();
    return data == nullptr ? Bytes() : Bytes(data, data + array.GetCount());
}

Bytes ToBytes(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// Takes a by value and extends that copy, so the shared constants stay unchanged.
Bytes Concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Written out here instead of shared with the code under test, so an error in byte order there
// cannot cancel out. 1000 becomes 00 00 03 E8.
Bytes BigEndian(uint32_t value)
{
    return {static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
            static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
}

const Bytes kMagic = {0xA1, 0xB2, 0xC3, 0xD4};

int Size(const Bytes& bytes)
{
    return static_cast<int>(bytes.size());
}

// zlib.compress(b"hello hello hello hello", 6) in Python.
const Bytes kZlibHello = {0x78, 0x9C, 0xCB, 0x48, 0xCD, 0xC9, 0xC9, 0x57,
                          0xC8, 0x40, 0x27, 0x01, 0x68, 0x03, 0x08, 0xB1};
// zlib.compress(bytes(1000), 6) in Python.
const Bytes kZlibZeros = {0x78, 0x9C, 0x63, 0x60, 0x18, 0x05, 0xA3, 0x60, 0x14,
                          0x0C, 0x77, 0x00, 0x00, 0x03, 0xE8, 0x00, 0x01};

} // namespace

// Compares byte for byte, so it depends on the linked zlib making the same matching choices as the
// one that produced the constants. The level must stay 6 for the same reason.
TEST(ZlibFrameTest, CompressMatchesReferenceStreams)
{
    std::string hello = "hello hello hello hello";
    unsigned char out[64];
    int n = ZlibCompress(hello.data(), Size(ToBytes(hello)), out, sizeof(out), 6, false);
    ASSERT_EQ(n, Size(kZlibHello));
    EXPECT_EQ(Bytes(out, out + n), kZlibHello);

    Bytes zeros(1000, 0);
    n = ZlibCompress(zeros.data(), 1000, out, sizeof(out), 6, true);
    Bytes expected = Concat(Concat(kMagic, BigEndian(1000)), kZlibZeros);
    // 8 header bytes and 17 stream bytes, 25 in all.
    ASSERT_EQ(n, 8 + Size(kZlibZeros));
    EXPECT_EQ(Bytes(out, out + n), expected);
    EXPECT_EQ(ZlibHeaderLength(out, n), 1000);
    // The bare stream does not start with the magic, so no length is found.
    EXPECT_EQ(ZlibHeaderLength(kZlibZeros.data(), Size(kZlibZeros)), -1);
}

TEST(ZlibFrameTest, CompressFailsWhenTheOutputCannotHoldIt)
{
    Bytes input(100, 'x');
    unsigned char out[64];
    std::memset(out, 0x5A, sizeof(out));
    // 11 is the largest capacity refused up front, before anything is written; the 0x5A fill makes
    // a stray write visible.
    EXPECT_EQ(ZlibCompress(input.data(), 100, out, 11, 6, false), -1);
    EXPECT_EQ(out[0], 0x5A); // untouched

    Bytes noise(200);
    for (size_t i = 0; i < noise.size(); ++i)
    {
        // Varied bytes give deflate little to shorten, so 200 of them do not fit into 64 bytes, or
        // into the 56 left behind a header.
        noise[i] = static_cast<unsigned char>(i * 151 + (i >> 3) * 17);
    }
    EXPECT_EQ(ZlibCompress(noise.data(), 200, out, sizeof(out), 6, false), -1);
    EXPECT_EQ(ZlibCompress(noise.data(), 200, out, sizeof(out), 6, true), -1);
}

TEST(ZlibFrameTest, UncompressHonoursTheHeaderLength)
{
    Bytes framed = Concat(Concat(kMagic, BigEndian(1000)), kZlibZeros);
    std::vector<unsigned char> out(1000, 0xFF);
    // One byte less than announced is refused before inflating starts.
    EXPECT_EQ(ZlibUncompress(framed.data(), Size(framed), out.data(), 999), -1);
    EXPECT_EQ(ZlibUncompress(framed.data(), Size(framed), out.data(), 1000), 1000);
    EXPECT_EQ(out, Bytes(1000, 0));

    // The announced length caps the output, whatever room the caller gives.
    std::vector<unsigned char> roomy(2000, 0xFF);
    EXPECT_EQ(ZlibUncompress(framed.data(), Size(framed), roomy.data(), 2000), 1000);
    Bytes understated = Concat(Concat(kMagic, BigEndian(999)), kZlibZeros);
    // The stream holds 1000 bytes but the frame announces 999, so inflate runs out of space at 999
    // although the caller offers 2000.
    EXPECT_EQ(ZlibUncompress(understated.data(), Size(understated), roomy.data(), 2000), -1);
    // This zero was written by the successful call before, which filled the first 1000 bytes. The
    // 0xFF behind it shows that neither call went further.
    EXPECT_EQ(roomy[999], 0x00);
    EXPECT_EQ(roomy[1000], 0xFF) << "nothing written past the announced length";

    std::vector<unsigned char> hello(64);
    // The stream has no frame header, so only the capacity limits it. The text is four words of 5
    // letters and three spaces, 23 bytes.
    EXPECT_EQ(ZlibUncompress(kZlibHello.data(), Size(kZlibHello), hello.data(), 64), 23);
    EXPECT_EQ(std::string(hello.begin(), hello.begin() + 23), "hello hello hello hello");
}

TEST(ZlibFrameTest, HeaderNeedsMoreThanEightBytes)
{
    // Magic and length without a stream byte; the ninth byte added below is enough for the header
    // to count, whether or not a valid stream follows.
    Bytes eight = Concat(kMagic, BigEndian(5));
    EXPECT_EQ(ZlibHeaderLength(eight.data(), 8), -1);
    Bytes nine = Concat(eight, {0x78});
    EXPECT_EQ(ZlibHeaderLength(nine.data(), 9), 5);
}

TEST(ZlibFrameTest, UncompressRejectsBadInput)
{
    Bytes badChecksum = kZlibHello;
    badChecksum.back() ^= 1;
    // A zlib stream ends in a 4-byte checksum, so cutting 3 bytes leaves the compressed text whole
    // and still has to fail.
    Bytes truncated(kZlibHello.begin(), kZlibHello.end() - 3);
    Bytes badHeader = kZlibHello;
    // The first two bytes of a zlib stream, read as a big-endian number, must be a multiple of 31.
    // 0x789C is 31 * 996; 0x799C leaves 8 over.
    badHeader[0] = 0x79;
    struct Case
    {
        const char* name;
        Bytes input;
        int capacity;
    } cases[] = {
        {"checksum", badChecksum, 64},
        {"truncated", truncated, 64},
        {"zlib header", badHeader, 64},
        {"output too small", kZlibHello, 22},
        {"empty", {}, 64},
    };
    // The capacity of 22 is one byte short of the text. The empty input is refused for its length
    // before its pointer matters.
    for (const Case& c : cases)
    {
        unsigned char out[64];
        EXPECT_EQ(ZlibUncompress(c.input.data(), Size(c.input), out, c.capacity), -1) << c.name;
    }
}

TEST(ZlibFrameTest, RoundTripOfLargerData)
{
    Bytes input;
    for (int i = 0; i < 200000; ++i)
    {
        // Mixes a short cycle with a slowly changing value, so the data has repeats without being
        // uniform, and 200000 bytes reach well beyond zlib's 32 KiB window.
        input.push_back(static_cast<unsigned char>((i % 251) ^ (i / 1000)));
    }
    Bytes packed(input.size() + 1024);
    int n = ZlibCompress(input.data(), Size(input), packed.data(), Size(packed), 9, true);
    ASSERT_GT(n, 8);
    Bytes out(input.size());
    // out has exactly the announced size, the smallest capacity that the header check lets
    // through.
    ASSERT_EQ(ZlibUncompress(packed.data(), n, out.data(), Size(out)), Size(input));
    EXPECT_EQ(out, input);
}

namespace
{

// A literal-only LZ4 block written by hand: token F0 (15+ literals, no match), 85 more literals, 100 bytes.
Bytes LiteralBlock(const Bytes& literals)
{
    // The count is fixed in the two leading bytes: 15 from the token and 0x55 = 85 more. literals
    // must therefore hold exactly 100 bytes.
    return Concat({0xF0, 0x55}, literals);
}

Bytes HundredBytes()
{
    Bytes bytes(100);
    for (int i = 0; i < 100; ++i)
    {
        // 37 is odd, so the 100 values are all different modulo 256 and LZ4 finds no match to
        // shorten them by.
        bytes[i] = static_cast<unsigned char>(i * 37 + 11);
    }
    return bytes;
}

// The block that the lz4 tool wrote for 40 repetitions of "Kestrix frames " (600 bytes): 15 literals, a
// match at offset 15 of 580 bytes, then the last 5 literals.
const Bytes kToolBlock = {0xFF, 0x00, 0x4B, 0x65, 0x73, 0x74, 0x72, 0x69, 0x78, 0x20, 0x66, 0x72, 0x61, 0x6D,
                          0x65, 0x73, 0x20, 0x0F, 0x00, 0xFF, 0xFF, 0x33, 0x50, 0x61, 0x6D, 0x65, 0x73, 0x20};

Bytes ToolText()
{
    std::string text;
    // 40 repetitions of 15 characters give the 600 bytes that the block above stands for: 15 + 580
    // + 5.
    for (int i = 0; i < 40; ++i)
    {
        text += "Kestrix frames ";
    }
    return ToBytes(text);
}

// length is written as given and not checked against the block, so that tests can build frames
// that lie.
Bytes WithFooter(const Bytes& block, uint32_t length)
{
    return Concat(Concat(block, BigEndian(length)), kMagic);
}

} // namespace

TEST(Lz4FrameTest, DecodesReferenceBlocks)
{
    Array<unsigned char> out;
    // A bare block with its exact size; the footer is not looked for when a size is given.
    ASSERT_TRUE(Lz4Decompress(kToolBlock.data(), Size(kToolBlock), out, 600));
    EXPECT_EQ(ToBytes(out), ToolText());
    // A known size is an upper bound.
    ASSERT_TRUE(Lz4Decompress(kToolBlock.data(), Size(kToolBlock), out, 4096));
    EXPECT_EQ(ToBytes(out), ToolText());

    Bytes framed = WithFooter(kToolBlock, 600);
    EXPECT_EQ(Lz4FooterLength(framed.data(), Size(framed)), 600);
    // A size of 0 selects the footer, which must then match the decoded length exactly.
    ASSERT_TRUE(Lz4Decompress(framed.data(), Size(framed), out, 0));
    EXPECT_EQ(ToBytes(out), ToolText());

    // Incompressible data: the footer's length is smaller than the frame.
    Bytes literal = WithFooter(LiteralBlock(HundredBytes()), 100);
    // The frame is 102 + 8 = 110 bytes for 100 decoded ones, so a length below the frame size has
    // to be accepted.
    ASSERT_TRUE(Lz4Decompress(literal.data(), Size(literal), out, 0));
    EXPECT_EQ(ToBytes(out), HundredBytes());
}

TEST(Lz4FrameTest, CompressWritesTheFooterBehindTheOffset)
{
    Array<unsigned char> out;
    // Three bytes of the caller's own stand before the block and must survive the resizing inside
    // Lz4Compress.
    out.SetCount(3);
    std::memcpy(out.GetData(), "hdr", 3);
    Bytes input = HundredBytes();
    ASSERT_TRUE(Lz4Compress(input.data(), 100, out, 3, true));
    Bytes packed = ToBytes(out);
    // 11 is the 3-byte prefix plus the 8-byte footer, so anything above it leaves room for a
    // block.
    ASSERT_GT(packed.size(), 11u);
    EXPECT_EQ(Bytes(packed.begin(), packed.begin() + 3), ToBytes(std::string("hdr")));
    // 0x64 is 100, the length of the input and not of the block.
    EXPECT_EQ(Bytes(packed.end() - 8, packed.end()), Bytes({0x00, 0x00, 0x00, 0x64, 0xA1, 0xB2, 0xC3, 0xD4}));

    Array<unsigned char> back;
    // The prefix is no part of the frame, so the decoder starts behind it.
    ASSERT_TRUE(Lz4Decompress(packed.data() + 3, Size(packed) - 3, back, 0));
    EXPECT_EQ(ToBytes(back), input);

    // Reuses the array with offset 0, so the old prefix and footer must not show up. Without a
    // footer the size has to be passed back in.
    ASSERT_TRUE(Lz4Compress(input.data(), 100, out, 0, false));
    ASSERT_TRUE(Lz4Decompress(out.GetData(), out.GetCount(), back, 100));
    EXPECT_EQ(ToBytes(back), input);
}

TEST(Lz4FrameTest, RoundTripsOfShortAndLargeInput)
{
    Bytes large;
    for (int i = 0; i < 300000; ++i)
    {
        // Every seventh byte varies and the rest repeat, which gives a mix of literals and
        // matches.
        large.push_back(static_cast<unsigned char>(i % 7 == 0 ? i * 13 : 'k'));
    }
    // The empty input still compresses to a block of at least one byte, so its frame is longer
    // than 8 bytes and the footer is found. It then decodes to 0 bytes, the case where
    // Lz4Decompress points the decoder at a local byte.
    for (const Bytes& input : {Bytes(), Bytes{'z'}, ToolText(), large})
    {
        Array<unsigned char> packed;
        ASSERT_TRUE(Lz4Compress(input.data(), Size(input), packed, 0, true)) << input.size();
        Array<unsigned char> back;
        ASSERT_TRUE(Lz4Decompress(packed.GetData(), packed.GetCount(), back, 0)) << input.size();
        EXPECT_EQ(ToBytes(back), input);
    }
}

TEST(Lz4FrameTest, RejectsBadFrames)
{
    Bytes truncatedBlock(kToolBlock.begin(), kToolBlock.end() - 1);
    Bytes badOffset = kToolBlock;
    badOffset[17] = 0x40; // match offset 64 reaches before the start of the output
    struct Case
    {
        const char* name;
        Bytes input;
        int knownSize;
    } cases[] = {
        {"footer one short", WithFooter(kToolBlock, 599), 0},
        {"footer one long", WithFooter(kToolBlock, 601), 0},
        {"footer beyond any expansion", WithFooter(kToolBlock, 0x7FFFFFFF), 0},
        {"footer length above int", WithFooter(kToolBlock, 0xFFFFFFF0u), 0},
        {"no footer and no size", kToolBlock, 0},
        {"truncated block", truncatedBlock, 600},
        {"known size too small", kToolBlock, 599},
        {"bad match offset", badOffset, 600},
        {"truncated framed block", WithFooter(truncatedBlock, 600), 0},
        {"empty", {}, 100},
    };
    for (const Case& c : cases)
    {
        Array<unsigned char> out;
        // A count other than 0 beforehand shows that the failing call empties the array.
        out.SetCount(5);
        // With 599 the decoder lacks a byte of room, with 601 it stops at 600 and the counts
        // differ. 0x7FFFFFFF exceeds 28 * 255 = 7140, and 0xFFFFFFF0 does not fit an int, so those
        // two fail before decoding.
        EXPECT_FALSE(Lz4Decompress(c.input.data(), Size(c.input), out, c.knownSize)) << c.name;
        EXPECT_EQ(out.GetCount(), 0) << c.name;
    }

    Bytes eight = Concat(BigEndian(1), kMagic);
    EXPECT_EQ(Lz4FooterLength(eight.data(), 8), -1);
}

namespace
{

// `xz --format=lzma` of the 109-byte text below: properties 5D, dictionary 8 MiB, unknown size, end marker.
const Bytes kLzmaStream = {
    0x5d, 0x00, 0x00, 0x80, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x25, 0x99, 0x4a,
    0x67, 0x6f, 0xc0, 0x72, 0x8d, 0x2c, 0xec, 0x21, 0xe1, 0x2c, 0x49, 0x10, 0xf4, 0x4b, 0xcb, 0x3b, 0x91,
    0x17, 0x6a, 0x28, 0x5d, 0xdf, 0x8f, 0x83, 0xdf, 0xc5, 0x11, 0xa7, 0x81, 0x33, 0x3a, 0xe2, 0x8e, 0x67,
    0x35, 0x44, 0x0b, 0x31, 0x4c, 0x8d, 0x67, 0xee, 0x49, 0xea, 0xa9, 0x05, 0xe6, 0x53, 0xc5, 0xf7, 0xd7,
    0x91, 0x73, 0x01, 0xf2, 0x47, 0x3c, 0x89, 0xfb, 0x2f, 0x97, 0x37, 0x7f, 0xfe, 0xd0, 0x80, 0x80};
const char kLzmaText[] =
    "Kestrix LZMA test: the quick brown fox jumps over the lazy dog. the quick brown fox "
    "jumps over the lazy dog.\n";

// trailer is independent of the stream, so it can be set too small, too large or to a value that
// must not be read.
Bytes LzmaFile(const Bytes& stream, uint32_t trailer)
{
    return Concat(stream, BigEndian(trailer));
}

Bytes WithHeaderSize(Bytes stream, uint64_t size)
{
    for (int i = 0; i < 8; ++i)
    {
        // The size field takes header bytes 5 to 12, lowest byte first, so 109 puts 0x6D in byte 5
        // and zeros in the rest. The compressed bytes are not touched.
        stream[5 + i] = static_cast<unsigned char>(size >> (8 * i));
    }
    return stream;
}

} // namespace

TEST(LzmaFrameTest, DecodesReferenceStream)
{
    Bytes text = ToBytes(std::string(kLzmaText));
    // Guards the constants: the sizes used in these tests rest on the text being 109 bytes.
    ASSERT_EQ(text.size(), 109u);
    Bytes file = LzmaFile(kLzmaStream, 109);
    Array<unsigned char> out;
    ASSERT_TRUE(LzmaDecompress(file.data(), Size(file), out, 0));
    EXPECT_EQ(ToBytes(out), text);

    // An explicit size is an upper bound and the trailer is not read then; bytes after the stream are
    // ignored.
    Bytes padded = Concat(Concat(kLzmaStream, {1, 2, 3}), BigEndian(0xFFFFFFFF));
    // 8388608 is below LzmaMaxOutputSize, while the trailer of 0xFFFFFFFF is above it and would
    // fail the call if it were read.
    ASSERT_TRUE(LzmaDecompress(padded.data(), Size(padded), out, 8388608));
    EXPECT_EQ(ToBytes(out), text);

    // The same stream with its size in the header.
    Bytes sized = LzmaFile(WithHeaderSize(kLzmaStream, 109), 109);
    ASSERT_TRUE(LzmaDecompress(sized.data(), Size(sized), out, 0));
    EXPECT_EQ(ToBytes(out), text);
}

TEST(LzmaFrameTest, RejectsBadStreams)
{
    Bytes badProperties = kLzmaStream;
    // 225 is the first value above the valid range of the properties byte.
    badProperties[0] = 225;
    Bytes hugeDictionary = kLzmaStream;
    // A dictionary of almost 4 GiB against a decoder limit of 128 MiB.
    hugeDictionary[1] = hugeDictionary[2] = hugeDictionary[3] = hugeDictionary[4] = 0xFF;
    Bytes corrupt = kLzmaStream;
    corrupt[40] ^= 0x55;
    // size 0 takes the trailer as the size. With a size of 108 the 109 bytes use up the spare
    // byte, and with a trailer of 100 the output space ends at 101. A header size of 200 fails
    // because the data stops at 109.
    struct Case
    {
        const char* name;
        Bytes file;
        int size;
    } cases[] = {
        {"decodes to more than the size", LzmaFile(kLzmaStream, 109), 108},
        {"trailer smaller than the stream", LzmaFile(kLzmaStream, 100), 0},
        {"truncated", LzmaFile(Bytes(kLzmaStream.begin(), kLzmaStream.end() - 10), 109), 0},
        {"header only", LzmaFile(Bytes(kLzmaStream.begin(), kLzmaStream.begin() + 13), 109), 0},
        {"header size larger than the data", LzmaFile(WithHeaderSize(kLzmaStream, 200), 200), 0},
        {"bad properties", LzmaFile(badProperties, 109), 0},
        {"dictionary above the memory limit", LzmaFile(hugeDictionary, 109), 0},
        {"corrupt data", LzmaFile(corrupt, 109), 0},
        {"trailer above the output limit", LzmaFile(kLzmaStream, 0xFFFFFFFF), 0},
        {"size above the output limit", LzmaFile(kLzmaStream, 109), LzmaMaxOutputSize + 1},
        {"only the trailer", BigEndian(109), 0},
    };
    for (const Case& c : cases)
    {
        Array<unsigned char> out;
        // Only the result is checked, since LzmaDecompress does not promise an empty array after a
        // failure.
        EXPECT_FALSE(LzmaDecompress(c.file.data(), Size(c.file), out, c.size)) << c.name;
    }
}

TEST(LzmaFrameTest, StreamTakesOneByteAtATime)
{
    LzmaDecodeStream stream;
    ASSERT_EQ(LzmaDecodeStream::Init(&stream), LzmaDecodeStream::Ok);
    unsigned char out[200];
    stream.nextOut = out;
    stream.availOut = sizeof(out);
    size_t fed = 0;
    // The header is taken byte by byte without output. After the thirteenth byte liblzma's decoder
    // exists and has the header, but there is no compressed data yet, so the answer is still
    // NeedInput.
    for (; fed < 13; ++fed)
    {
        stream.nextIn = &kLzmaStream[fed];
        stream.availIn = 1;
        ASSERT_EQ(LzmaDecodeStream::Decode(&stream, LzmaDecodeStream::Run), LzmaDecodeStream::NeedInput)
            << fed;
        EXPECT_EQ(stream.availIn, 0);
    }
    EXPECT_EQ(stream.totalIn, 13u);
    EXPECT_EQ(stream.totalOut, 0u);

    int result = LzmaDecodeStream::NeedInput;
    // Under Run even the step that reaches the end returns NeedInput, so a good stream leaves the
    // loop only when its bytes run out; an error code would leave it early and show in the check
    // of fed below.
    while (fed < kLzmaStream.size() && result == LzmaDecodeStream::NeedInput)
    {
        stream.nextIn = &kLzmaStream[fed++];
        stream.availIn = 1;
        result = LzmaDecodeStream::Decode(&stream, LzmaDecodeStream::Run);
    }
    EXPECT_EQ(fed, kLzmaStream.size());
    // No input is left and the end is already recorded, so the answer depends on the action alone:
    // Finish gets StreamEnd, Flush gets NeedInput.
    EXPECT_EQ(LzmaDecodeStream::Decode(&stream, LzmaDecodeStream::Finish), LzmaDecodeStream::StreamEnd);
    EXPECT_EQ(LzmaDecodeStream::Decode(&stream, LzmaDecodeStream::Flush), LzmaDecodeStream::NeedInput);
    EXPECT_EQ(stream.totalOut, 109u);
    EXPECT_EQ(std::string(out, out + stream.totalOut), kLzmaText);
    EXPECT_EQ(LzmaDecodeStream::End(&stream), LzmaDecodeStream::Ok);
    // End clears the pointer, so the stream does not hold on to freed state.
    EXPECT_EQ(stream.state, nullptr);
}

TEST(LzmaFrameTest, StreamReportsBadPropertiesAndMemoryLimit)
{
    Bytes badProperties = kLzmaStream;
    badProperties[0] = 9 * 5 * 5;
    Bytes wideLiterals = kLzmaStream;
    // The value is 21: 21 % 9 = 3 for lc, then 21 / 9 = 2 gives lp 2 and pb 0. The byte is in
    // range, so it is the sum of 5 that fails.
    wideLiterals[0] = 3 + 9 * 2; // lc 3, lp 2: more than liblzma's limit of 4 for lc + lp
    Bytes hugeDictionary = kLzmaStream;
    // The highest byte of the little-endian dictionary size, which raises it to over 3 GiB.
    hugeDictionary[4] = 0xF0;
    struct Case
    {
        const char* name;
        Bytes input;
        int result;
    } cases[] = {
        {"properties byte", badProperties, LzmaDecodeStream::DataError},
        {"lc + lp", wideLiterals, LzmaDecodeStream::DataError},
        {"dictionary", hugeDictionary, LzmaDecodeStream::MemoryError},
    };
    for (const Case& c : cases)
    {
        LzmaDecodeStream stream;
        ASSERT_EQ(LzmaDecodeStream::Init(&stream), LzmaDecodeStream::Ok);
        unsigned char out[200];
        stream.nextIn = c.input.data();
        stream.availIn = Size(c.input);
        stream.nextOut = out;
        stream.availOut = sizeof(out);
        // The first two cases stop at the fifth header byte in our own check. The dictionary
        // passes that check and is refused by liblzma when it reads the header copy, which is why
        // it comes back as MemoryError.
        EXPECT_EQ(LzmaDecodeStream::Decode(&stream, LzmaDecodeStream::Finish), c.result) << c.name;
        // Needed after a failed Decode too, since the state stays allocated until End.
        LzmaDecodeStream::End(&stream);
    }
}
