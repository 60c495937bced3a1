/*
 * Drives the binary-XML writer through its C functions and checks the exact bytes, the reported
 * names and the error texts that come out. A CapturingWriter usually acts as the sink, so the
 * effect of a call shows up in w.bytes, w.symbols and w.errors. The writer's node calls return
 * false for success and true for failure, which is why the steps that should work sit in
 * EXPECT_FALSE. Long outputs are checked through Headers(), which walks from node to node by the
 * size fields instead of comparing whole buffers.
 */
#include "uploader/binxml/binxml_writer.h"
#include "uploader/binxml/binxml_testutil.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

using namespace binxml_test;

namespace
{

TEST(BinxmlHashTest, IsTheStandardCrc32OfTheName)
{
    // Check values of the standard CRC-32.
    EXPECT_EQ(zelBinxmlHashName("123456789"), 0xCBF43926u);
    EXPECT_EQ(zelBinxmlHashName(""), 0u);
    EXPECT_EQ(zelBinxmlHashName("kivrastream"), 0x34A6FB76u);
}

TEST(BinxmlWriterTest, WritesAnElementWithTextAsThirtyTwoBytes)
{
    CapturingWriter w;
    ASSERT_NE(w.writer, nullptr);
    EXPECT_FALSE(zelBinxmlWriterBeginDocument(w.writer));
    EXPECT_FALSE(zelBinxmlWriterBeginElementByName(w.writer, "a"));
    EXPECT_FALSE(zelBinxmlWriterTextString(w.writer, "hi", 2));
    EXPECT_FALSE(zelBinxmlWriterEndElement(w.writer));
    EXPECT_FALSE(zelBinxmlWriterEndDocument(w.writer));
    // The 32 bytes are 8 for begin document, 8 for begin element, 8 for the text (4 header + "hi"
    // + NUL = 7, padded to 8) and 4 each for the two end nodes.
    EXPECT_EQ(w.bytes, kElementWithText);
    EXPECT_EQ(zelBinxmlWriterGetBytesWritten(w.writer), 32u);
    EXPECT_TRUE(w.errors.empty());
}

TEST(BinxmlWriterTest, WritesEveryNodeKindAndReportsHashedNames)
{
    CapturingWriter w;
    const uint32_t id[] = {7};
    const uint32_t values[] = {1, 0xFFFFFFFF};
    const unsigned char raw[] = {0xDE, 0xAD, 0xBE};
    EXPECT_FALSE(zelBinxmlWriterBeginDocument(w.writer));
    EXPECT_FALSE(zelBinxmlWriterBeginElement(w.writer, kHashItem));
    EXPECT_FALSE(zelBinxmlWriterAttributeType2(w.writer, kHashId, id, 1));
    EXPECT_FALSE(zelBinxmlWriterAttributeStringByName(w.writer, "name", "ab", 2));
    EXPECT_FALSE(zelBinxmlWriterTextType1(w.writer, values, 2));
    EXPECT_FALSE(zelBinxmlWriterString(w.writer, "xyz", 3));
    EXPECT_FALSE(zelBinxmlWriterNamedString(w.writer, kHashCount, "7", 1));
    EXPECT_FALSE(zelBinxmlWriterTextRaw(w.writer, raw, 3));
    EXPECT_FALSE(zelBinxmlWriterBeginSymbolTable(w.writer));
    EXPECT_FALSE(zelBinxmlWriterSymbolByName(w.writer, "sym"));
    EXPECT_FALSE(zelBinxmlWriterEndSymbolTable(w.writer));
    EXPECT_FALSE(zelBinxmlWriterEndElement(w.writer));
    EXPECT_FALSE(zelBinxmlWriterEndDocument(w.writer));
    EXPECT_EQ(w.bytes, kEveryKind);
    EXPECT_EQ(zelBinxmlWriterGetBytesWritten(w.writer), kEveryKind.size());
    // Only the ByName calls report a name, as a pair of hash and text and in call order. The nodes
    // given by hash (kHashItem, kHashId, kHashCount) add nothing here.
    ASSERT_EQ(w.symbols.size(), 2u);
    EXPECT_EQ(w.symbols[0], std::make_pair(kHashName, std::string("name")));
    EXPECT_EQ(w.symbols[1], std::make_pair(kHashSym, std::string("sym")));
    EXPECT_TRUE(w.errors.empty());
}

// Node headers (kind, type, size) found by walking the written bytes.
std::vector<std::array<uint32_t, 3>> Headers(const Bytes& bytes)
{
    std::vector<std::array<uint32_t, 3>> headers;
    size_t at = 0;
    while (at + 4 <= bytes.size())
    {
        // The size is a big-endian 16-bit field that includes the 4-byte header, so one node can't
        // describe more than 65,535 bytes.
        const uint32_t size = (uint32_t(bytes[at + 2]) << 8) | bytes[at + 3];
        headers.push_back({bytes[at], bytes[at + 1], size});
        // The size field leaves out the padding, while the next node starts on a 4-byte boundary:
        // a size of 11 moves on by 12.
        at += (size + 3u) & ~3u;
    }
    // Landing exactly on the end shows that the last node's padding was written too and that no
    // stray bytes follow.
    EXPECT_EQ(at, bytes.size());
    return headers;
}

TEST(BinxmlWriterTest, SplitsLongUnnamedNodesAtTheirLimits)
{
    const std::string longText(65530, 'q');
    const Bytes raw(70000, 0x5A);
    // 16383 values take 65,532 bytes, which with the 4-byte header makes 65,536, one more than the
    // size field can hold.
    const std::vector<uint32_t> values(16383, 3);

    CapturingWriter w;
    EXPECT_FALSE(zelBinxmlWriterTextString(w.writer, longText.data(), 65530));
    // The first piece takes 65,524 characters: 4 + 65524 + NUL = 65529 = 0xFFF9, padded to 65,532.
    // The other 6 characters give 4 + 6 + 1 = 11, in a node that starts at offset 65532.
    EXPECT_EQ(Headers(w.bytes), (std::vector<std::array<uint32_t, 3>>{{4, 4, 0xFFF9}, {4, 4, 11}}));
    EXPECT_EQ(w.bytes[4 + 65524], 0); // each piece carries its own NUL
    EXPECT_EQ(w.bytes[65532 + 4 + 6], 0);

    w.bytes.clear();
    EXPECT_FALSE(zelBinxmlWriterTextRaw(w.writer, raw.data(), 70000));
    // 65,528 and 4,472 bytes of payload.
    EXPECT_EQ(Headers(w.bytes), (std::vector<std::array<uint32_t, 3>>{{4, 5, 0xFFFC}, {4, 5, 0x117C}}));

    w.bytes.clear();
    EXPECT_FALSE(zelBinxmlWriterTextType3(w.writer, values.data(), 16383));
    // 16382 values fill the first node (4 + 65528 = 0xFFFC) and the one left over makes a node of
    // 4 + 4 = 8, so no value is cut in two.
    EXPECT_EQ(Headers(w.bytes), (std::vector<std::array<uint32_t, 3>>{{4, 3, 0xFFFC}, {4, 3, 8}}));

    w.bytes.clear();
    EXPECT_FALSE(zelBinxmlWriterString(w.writer, "", 0)); // an empty text is one node with its NUL
    // The size is 5, the header and the NUL; the last three zeros are padding that the size does
    // not count.
    EXPECT_EQ(w.bytes, (Bytes{0x05, 0x04, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_TRUE(w.errors.empty());
}

TEST(BinxmlWriterTest, RawTextWithoutBytesAsksTheSinkForThem)
{
    CapturingWriter w;
    EXPECT_FALSE(zelBinxmlWriterTextRaw(w.writer, nullptr, 70000));
    // The requests cover the payload alone. Headers are still written by the writer, and the split
    // is the same as with real bytes: 4 + 65528 and 4 + 4472.
    EXPECT_EQ(w.nullRequests, 70000u);
    EXPECT_EQ(w.bytes.size(), 65532u + 4476u + 0u);
}

TEST(BinxmlWriterTest, RefusesNamedNodesThatDoNotFitOneNode)
{
    CapturingWriter w;
    const std::string fits(65523, 'n'); // 8 + 65523 + NUL = 0xFFFC
    // One character more makes 8 + 65524 + 1 = 0xFFFD, just past the limit of 0xFFFC. A named node
    // is refused here, whereas unnamed text of such a length is split.
    const std::string tooLong(65524, 'n');
    EXPECT_FALSE(zelBinxmlWriterNamedString(w.writer, 1, fits.data(), 65523));
    EXPECT_EQ(Headers(w.bytes), (std::vector<std::array<uint32_t, 3>>{{6, 4, 0xFFFC}}));
    w.bytes.clear();
    EXPECT_TRUE(zelBinxmlWriterNamedString(w.writer, 1, tooLong.data(), 65524));
    // 0x40000000 values are 2^32 bytes: refused, not wrapped around to an empty node.
    const uint32_t values[1] = {0};
    // An attribute needs an open begin element before it; without this call the next one would
    // fail for its place and not for its size.
    EXPECT_FALSE(zelBinxmlWriterBeginElement(w.writer, 2));
    // The array holds a single value, so the count has to be refused before any value is read.
    EXPECT_TRUE(zelBinxmlWriterAttributeType1(w.writer, 3, values, 0x40000000u));
    // The bytes were cleared before the first refusal, so 8 also proves that neither refused node
    // left a partial header behind.
    EXPECT_EQ(w.bytes.size(), 8u); // only the begin element
    EXPECT_EQ(w.errors, (std::vector<std::string>{"node is too large", "node is too large"}));
}

TEST(BinxmlWriterTest, RefusesAttributesAndSymbolsOutOfPlace)
{
    CapturingWriter w;
    const uint32_t one[] = {1};
    EXPECT_FALSE(zelBinxmlWriterBeginElement(w.writer, 5));
    EXPECT_FALSE(zelBinxmlWriterAttributeType1(w.writer, 6, one, 1));
    EXPECT_FALSE(zelBinxmlWriterAttributeString(w.writer, 7, "s", 1)); // several may follow the element
    EXPECT_FALSE(zelBinxmlWriterTextString(w.writer, "t", 1));
    const size_t before = w.bytes.size();
    // The text node has closed the element's attribute list, although the element itself is still
    // open. The symbol below fails because no symbol table was begun.
    EXPECT_TRUE(zelBinxmlWriterAttributeString(w.writer, 8, "late", 4));
    EXPECT_TRUE(zelBinxmlWriterSymbol(w.writer, 9, "s", 1));
    // A refused node leaves the writer usable: the end element still succeeds, and its 4 bytes are
    // the only growth since the snapshot.
    EXPECT_FALSE(zelBinxmlWriterEndElement(w.writer));
    EXPECT_TRUE(zelBinxmlWriterAttributeType2(w.writer, 6, one, 1)); // not after an end element either
    EXPECT_EQ(w.bytes.size(), before + 4);
    EXPECT_EQ(w.errors, (std::vector<std::string>{"attribute node not allowed in current context",
                                                  "symbol node not allowed in current context",
                                                  "attribute node not allowed in current context"}));
}

TEST(BinxmlWriterTest, EndDocumentInsideAnElementReportsButStillWritesTheEndNode)
{
    CapturingWriter w;
    zelBinxmlWriterBeginDocument(w.writer);
    zelBinxmlWriterBeginElement(w.writer, kHashA);
    // The mismatch goes to the error callback only. The return value still says success, so a
    // caller that looks at nothing else won't notice the open element.
    EXPECT_FALSE(zelBinxmlWriterEndDocument(w.writer));
    EXPECT_EQ(Bytes(w.bytes.end() - 4, w.bytes.end()), (Bytes{0x0A, 0x00, 0x00, 0x04}));
    EXPECT_EQ(w.errors, (std::vector<std::string>{
                            "end document called, but there are mismatched calls to begin/end element"}));
}

TEST(BinxmlWriterTest, ASinkThatTakesTooFewBytesFailsTheNode)
{
    CapturingWriter w;
    w.shortBy = 1;
    // The failure is judged by the count the sink returns, compared with what the writer handed
    // over.
    EXPECT_TRUE(zelBinxmlWriterTextString(w.writer, "abc", 3));
    EXPECT_EQ(w.errors, (std::vector<std::string>{
                            "bytes written does not match bytes expected, possible data corruption"}));
    // Set again so that the begin document node comes up short as well, whatever the first call
    // did with the setting.
    w.shortBy = 1;
    EXPECT_TRUE(zelBinxmlWriterBeginDocument(w.writer));
}

TEST(BinxmlWriterTest, CreateResetAndDestroy)
{
    alignas(8) unsigned char memory[512];
    std::vector<std::string> errors;
    // A lambda without captures converts to the plain function pointer the callbacks need; the
    // vector reaches it through the user pointer.
    auto error = [](void* user, const char* text, int)
    { static_cast<std::vector<std::string>*>(user)->emplace_back(text); };
    zelBinxmlWriterCallbacks callbacks{&CapturingWriter::Sink, error, nullptr};
    zelBinxmlWriterCallbacks noSink{nullptr, error, nullptr};
    // Missing memory, a zero size, missing callbacks or a missing sink give null without a
    // message, even where an error callback is at hand.
    EXPECT_EQ(zelBinxmlWriterCreate(nullptr, sizeof(memory), &callbacks, &errors), nullptr);
    EXPECT_EQ(zelBinxmlWriterCreate(memory, 0, &callbacks, &errors), nullptr);
    EXPECT_EQ(zelBinxmlWriterCreate(memory, sizeof(memory), nullptr, &errors), nullptr);
    EXPECT_EQ(zelBinxmlWriterCreate(memory, sizeof(memory), &noSink, &errors), nullptr);
    EXPECT_TRUE(errors.empty());
    // One byte below the required size is the case that does report, since memory and callbacks
    // are both usable by then.
    EXPECT_EQ(zelBinxmlWriterCreate(memory, zelBinxmlWriterGetSize() - 1, &callbacks, &errors), nullptr);
    EXPECT_EQ(errors, (std::vector<std::string>{"not enough memory to create writer"}));

    CapturingWriter w;
    zelBinxmlWriterBeginDocument(w.writer);
    zelBinxmlWriterBeginElement(w.writer, 1);
    // Resetting with a document and an element open reports the unfinished document, then clears
    // the byte count and the depth.
    zelBinxmlWriterReset(w.writer);
    EXPECT_EQ(zelBinxmlWriterGetBytesWritten(w.writer), 0u);
    EXPECT_EQ(zelBinxmlWriterGetDepth(w.writer), 0);
    EXPECT_TRUE(zelBinxmlWriterAttributeString(w.writer, 2, "x", 1)); // the reset ends the element's context
    zelBinxmlWriterReset(w.writer);                                   // nothing open: no message
    zelBinxmlWriterBeginDocument(w.writer);
    void* back = nullptr;
    size_t size = 0;
    // Destroy hands the block and its size back to the caller, who owns the memory. Only begin
    // document was called since the reset, and that alone counts as unfinished.
    zelBinxmlWriterDestroy(w.writer, &back, &size);
    EXPECT_EQ(back, w.memory);
    EXPECT_EQ(size, sizeof(w.memory));
    EXPECT_EQ(w.errors,
              (std::vector<std::string>{
                  "zelBinxmlWriterReset() called, but the writer has not finished writing a complete "
                  "document",
                  "attribute node not allowed in current context",
                  "zelBinxmlWriterDestroy() called, but the writer has not finished writing a complete "
                  "document"}));
}

TEST(BinxmlWriterDeathTest, MisalignedMemoryIsAProgrammingError)
{
    alignas(8) unsigned char memory[512];
    zelBinxmlWriterCallbacks callbacks{&CapturingWriter::Sink, nullptr, nullptr};
    // The array is aligned to 8, so memory + 4 is certain to be misaligned, and 256 bytes from
    // there still lie inside it. The call runs in a child process because the assertion ends it.
    EXPECT_DEATH(zelBinxmlWriterCreate(memory + 4, 256, &callbacks, nullptr),
                 "ASSERTION AT .*binxml_writer.cpp: ");
}

} // namespace
