/*
 * Checks the reader against fixed byte streams and then against the writer's output. TracingReader
 * turns callbacks into lines of text, so a run can be compared with an expected list such as
 * kEveryKindTrace however its input was cut. Later tests cover malformed and truncated input,
 * absent callbacks and small blocks. The last one writes data too long for a single node and puts
 * it together again from what the reader delivers.
 */
#include "uploader/binxml/binxml_sax.h"
#include "uploader/binxml/binxml_testutil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace binxml_test;

namespace
{

// A reader that writes one line per callback, so that runs can be compared as a whole.
struct TracingReader
{
    // Holds the reader and its node buffer, so it must not be resized while sax is in use. The
    // object's own address is the userData, so a TracingReader must also stay where it was built.
    std::vector<unsigned char> memory;
    zelBinxmlSax* sax = nullptr;
    std::vector<std::string> trace;
    std::vector<std::string> errors;

    // The default buffer, 0xFFFC bytes, takes the largest node the format allows; tests pass
    // smaller sizes to reach the limit checks.
    explicit TracingReader(size_t bufferSize = 0xFFFC, bool withDefault = false)
        : memory(zelBinxmlSaxGetSize() + bufferSize)
    {
        zelBinxmlSaxCallbacks callbacks{};
        // Only kinds without a callback of their own go to the default, and every kind gets one
        // below, so this changes nothing in the traces of this reader.
        callbacks.defaultNode = withDefault ? &Node : nullptr;
        callbacks.startDocument = &Start;
        callbacks.endDocument = &Node;
        callbacks.beginElement = &Node;
        callbacks.endElement = &Node;
        callbacks.attribute = &Node;
        callbacks.text = &Node;
        callbacks.string = &Node;
        callbacks.namedString = &Node;
        callbacks.symbol = &Node;
        callbacks.beginSymbolTable = &Node;
        callbacks.endSymbolTable = &Node;
        callbacks.error = &Error;
        sax = zelBinxmlSaxCreate(memory.data(), memory.size(), &callbacks, this);
    }
    int Parse(const Bytes& bytes) { return zelBinxmlSaxParse(sax, bytes.data(), bytes.size()); }

    static void Start(void* user, const zelBinxmlHeader* header)
    {
        static_cast<TracingReader*>(user)->trace.push_back("start v" +
                                                           std::to_string(zelBinxmlHeaderGetVersion(header)));
    }
    static void Node(void* user, const zelBinxmlNode* node)
    {
        char line[96];
        // A line starts with kind, type and hash; numbers, quoted text or a raw length follow,
        // depending on the type. "3/2 bf396750 7" is an attribute of type 2 holding the value 7.
        // Kinds without a hash show zeros.
        std::snprintf(line, sizeof(line), "%u/%u %08x", node->kind, node->type, zelBinxmlNodeGetHash(node));
        std::string text = line;
        for (uint32_t i = 0; i < zelBinxmlNodeGetValueCount(node); ++i)
            text += " " + std::to_string(zelBinxmlNodeGetValue(node, i));
        // Null for other types, so only strings get quotes. The text is built from the stated
        // length, so a wrong length shows up in the trace.
        if (const char* s = zelBinxmlNodeGetString(node))
            text += " '" + std::string(s, zelBinxmlNodeGetStringLength(node)) + "'";
        if (node->type == ZEL_BINXML_TYPE_RAW)
            text += " raw" + std::to_string(zelBinxmlNodeGetDataLength(node));
        static_cast<TracingReader*>(user)->trace.push_back(text);
    }
    // Keeps the text and drops the severity, so these tests do not check severities.
    static void Error(void* user, const char* text, int)
    {
        static_cast<TracingReader*>(user)->errors.emplace_back(text);
    }
};

// The numbers also check byte order: left unconverted on a little-endian machine, the 1 in the
// "4/1" line would read as 16777216.
const std::vector<std::string> kEveryKindTrace = {
    "start v1",
    "1/0 1f1b251e",
    "3/2 bf396750 7",
    "3/4 5e237e06 'ab'",
    "4/1 00000000 1 4294967295",
    "5/4 00000000 'xyz'",
    "6/4 85d94462 '7'",
    "4/5 00000000 raw3",
    "8/0 00000000",
    "7/4 6408d041 'sym'",
    "9/0 00000000",
    "2/0 00000000",
    "10/0 00000000",
};

TEST(BinxmlSaxTest, ReadsEveryNodeKindInHostOrder)
{
    TracingReader r;
    EXPECT_EQ(r.Parse(kEveryKind), 0);
    EXPECT_EQ(r.trace, kEveryKindTrace);
    EXPECT_TRUE(r.errors.empty());
    // The end-of-document node has closed the document, so the reader now waits for a new header.
    EXPECT_FALSE(zelBinxmlSaxInDocument(r.sax));
}

TEST(BinxmlSaxTest, GivesTheSameCallbacksForEverySplitOfTheInput)
{
    // Both ends are included: at 0 the first piece is empty, and at the full size the last one is.
    for (size_t split = 0; split <= kEveryKind.size(); ++split)
    {
        TracingReader r;
        EXPECT_EQ(zelBinxmlSaxParse(r.sax, kEveryKind.data(), split), 0);
        // A call without bytes in the middle of a node takes nothing (and reads no input).
        EXPECT_EQ(zelBinxmlSaxParse(r.sax, nullptr, 0), 0);
        EXPECT_EQ(zelBinxmlSaxParse(r.sax, kEveryKind.data() + split, kEveryKind.size() - split), 0);
        EXPECT_EQ(r.trace, kEveryKindTrace) << "split at " << split;
    }
    TracingReader bytewise;
    // Each byte is passed from the loop variable, whose content changes with every round, so the
    // trace comes out right only if the reader copies what it needs and keeps no pointer to
    // earlier input.
    for (unsigned char byte : kEveryKind)
        EXPECT_EQ(zelBinxmlSaxParse(bytewise.sax, &byte, 1), 0);
    EXPECT_EQ(bytewise.trace, kEveryKindTrace);
}

TEST(BinxmlSaxTest, ReadsDocumentsBackToBack)
{
    TracingReader r;
    Bytes two = kElementWithText;
    // The second header follows directly, and is accepted because the first document's end node
    // cleared the in-document state.
    two.insert(two.end(), kEveryKind.begin(), kEveryKind.end());
    EXPECT_EQ(r.Parse(two), 0);
    std::vector<std::string> expected = {"start v1", "1/0 e8b7be43", "4/4 00000000 'hi'", "2/0 00000000",
                                         "10/0 00000000"};
    expected.insert(expected.end(), kEveryKindTrace.begin(), kEveryKindTrace.end());
    EXPECT_EQ(r.trace, expected);
}

TEST(BinxmlSaxTest, RejectsMalformedInputForGood)
{
    const Bytes header = {0x42, 0x58, 0x4C, 0x32, 0x00, 0x01, 0x00, 0x00};
    // Puts the node behind a good header, so the error comes from the node check and not from the
    // header.
    auto after = [&](Bytes node)
    {
        Bytes all = header;
        all.insert(all.end(), node.begin(), node.end());
        return all;
    };
    struct Case
    {
        const char* what;
        Bytes input;
        const char* error;
    };
    // Sizes are in the third and fourth node bytes. 0x45 is 69, over the 64-byte buffer, and is
    // refused though no payload follows. In "string without NUL" the size of 7 ends at 0x21; the
    // zero after it is padding and doesn't count as the terminator. The named string of size 9 has
    // one payload byte, 0x41.
    const Case cases[] = {
        {"digit 1 for 2",
         {0x42, 0x58, 0x4C, 0x31, 0x00, 0x01, 0x00, 0x00},
         "binary stream header does not match BXL2"},
        {"kind 0", after({0x00, 0x00, 0x00, 0x04}), "invalid node kind"},
        {"kind 11", after({0x0B, 0x00, 0x00, 0x04}), "invalid node kind"},
        {"size 0", after({0x02, 0x00, 0x00, 0x00}), "node size is smaller than its kind requires"},
        {"begin element without hash", after({0x01, 0x00, 0x00, 0x04}),
         "node size is smaller than its kind requires"},
        {"attribute of 7 bytes", after({0x03, 0x04, 0x00, 0x07, 1, 2, 3, 0}),
         "node size is smaller than its kind requires"},
        {"node larger than the buffer", after({0x04, 0x05, 0x00, 0x45}),
         "internal buffer not big enough to hold entire node"},
        {"string without NUL", after({0x04, 0x04, 0x00, 0x07, 0x68, 0x69, 0x21, 0x00}),
         "string node is not NUL-terminated"},
        {"named string without NUL", after({0x06, 0x04, 0x00, 0x09, 0, 0, 0, 1, 0x41, 0, 0, 0}),
         "string node is not NUL-terminated"},
    };
    for (const Case& c : cases)
    {
        TracingReader r(64);
        EXPECT_EQ(r.Parse(c.input), 1) << c.what;
        EXPECT_FALSE(zelBinxmlSaxIsValid(r.sax)) << c.what;
        // An ASSERT, because errors[0] is read next. One bad unit must give exactly one message.
        ASSERT_EQ(r.errors.size(), 1u) << c.what;
        EXPECT_EQ(r.errors[0], c.error) << c.what;
        // Nothing after the bad unit is read, valid or not.
        EXPECT_EQ(r.Parse(kElementWithText), 1) << c.what;
        EXPECT_EQ(r.errors.back(), "zelBinxmlSaxParse() called on a sax parser in an invalid state")
            << c.what;
        // The start line may be there because the header came first; in the case with the wrong
        // header digit there is none.
        EXPECT_LE(r.trace.size(), 1u) << c.what;
    }
}

TEST(BinxmlSaxTest, ATruncatedDocumentStaysOpenAndIsReportedAtDestruction)
{
    TracingReader r;
    const Bytes cut(kEveryKind.begin(), kEveryKind.begin() + 30); // inside the second attribute
    // A cut document is not an error, since more bytes could follow. The header takes 8 bytes, the
    // element 8 and the first attribute 12, which makes 28, so the cut leaves 2 bytes of the next
    // node, less than its 4-byte header.
    EXPECT_EQ(r.Parse(cut), 0);
    EXPECT_EQ(r.trace, (std::vector<std::string>(kEveryKindTrace.begin(), kEveryKindTrace.begin() + 3)));
    EXPECT_TRUE(zelBinxmlSaxInDocument(r.sax));
    // The warning bypasses the error callback, so standard error is captured to check it apart
    // from the reported message.
    testing::internal::CaptureStderr();
    void* buffer = nullptr;
    size_t size = 0;
    zelBinxmlSaxDestroy(r.sax, &buffer, &size);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning - Assertion failed: sax->inDocument == false\n");
    EXPECT_EQ(r.errors,
              (std::vector<std::string>{"sax parser being destroyed, but not finished parsing document"}));
    // The buffer handed back lies inside r.memory, right behind the reader, so it is still owned
    // by the vector and must not be freed.
    EXPECT_EQ(buffer, r.memory.data() + zelBinxmlSaxGetSize());
    EXPECT_EQ(size, 0xFFFCu);
}

TEST(BinxmlSaxTest, NodesWithoutACallbackGoToTheDefaultOrAreReported)
{
    std::vector<unsigned char> memory(zelBinxmlSaxGetSize() + 64);
    std::vector<std::string> errors;
    zelBinxmlSaxCallbacks callbacks{};
    callbacks.error = [](void* user, const char* text, int)
    { static_cast<std::vector<std::string>*>(user)->emplace_back(text); };
    zelBinxmlSax* sax = zelBinxmlSaxCreate(memory.data(), memory.size(), &callbacks, &errors);
    EXPECT_EQ(zelBinxmlSaxParse(sax, kElementWithText.data(), kElementWithText.size()), 0);
    // One message for each node: begin element, text, end element and end of document. The header
    // adds none, because a missing startDocument callback is passed over silently.
    EXPECT_EQ(errors, std::vector<std::string>(4, "node not handled, no appropriate callback available"));
    EXPECT_TRUE(zelBinxmlSaxIsValid(sax));

    TracingReader withDefault(64, true);
    zelBinxmlSaxCallbacks onlyDefault{};
    onlyDefault.defaultNode = &TracingReader::Node;
    // Builds a second reader over the same block, replacing the one made by the constructor;
    // withDefault.sax is not used after this. Its callback record has no startDocument, so the
    // trace has no "start" line.
    zelBinxmlSax* second =
        zelBinxmlSaxCreate(withDefault.memory.data(), withDefault.memory.size(), &onlyDefault, &withDefault);
    EXPECT_EQ(zelBinxmlSaxParse(second, kElementWithText.data(), kElementWithText.size()), 0);
    EXPECT_EQ(withDefault.trace, (std::vector<std::string>{"1/0 e8b7be43", "4/4 00000000 'hi'",
                                                           "2/0 00000000", "10/0 00000000"}));
}

TEST(BinxmlSaxTest, CreateChecksItsBlock)
{
    std::vector<unsigned char> memory(zelBinxmlSaxGetSize() + 8);
    std::vector<std::string> errors;
    zelBinxmlSaxCallbacks callbacks{};
    callbacks.error = [](void* user, const char* text, int)
    { static_cast<std::vector<std::string>*>(user)->emplace_back(text); };
    // These three calls return null without a message, which the check on errors below confirms.
    // The short block after them is reported, although no reader exists yet.
    EXPECT_EQ(zelBinxmlSaxCreate(nullptr, memory.size(), &callbacks, &errors), nullptr);
    EXPECT_EQ(zelBinxmlSaxCreate(memory.data(), 0, &callbacks, &errors), nullptr);
    EXPECT_EQ(zelBinxmlSaxCreate(memory.data(), memory.size(), nullptr, &errors), nullptr);
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(zelBinxmlSaxCreate(memory.data(), zelBinxmlSaxGetSize() - 1, &callbacks, &errors), nullptr);
    EXPECT_EQ(errors, (std::vector<std::string>{"memory not large enough to construct sax object"}));

    // A block of exactly the reader's size has no node buffer: its first parse fails.
    errors.clear();
    zelBinxmlSax* bare = zelBinxmlSaxCreate(memory.data(), zelBinxmlSaxGetSize(), &callbacks, &errors);
    ASSERT_NE(bare, nullptr);
    // A single byte is enough, because the buffer size is checked before any input is taken.
    EXPECT_EQ(zelBinxmlSaxParse(bare, kElementWithText.data(), 1), 1);
    EXPECT_EQ(errors, (std::vector<std::string>{"not enough memory to construct an internal buffer",
                                                "internal buffer not big enough to hold document header"}));

    // Eight bytes hold the header and the 4- and 8-byte nodes, not the 12-byte text node.
    TracingReader small(8);
    EXPECT_EQ(small.Parse(kElementWithText), 0);
    // The first node here that is over 8 bytes is the attribute with one value: 4 for the header,
    // 4 for the hash and 4 for the value make 12. The first document fits, since its text node
    // takes 4 + 3 = 7.
    EXPECT_EQ(small.Parse(kEveryKind), 1);
    EXPECT_EQ(small.errors, (std::vector<std::string>{"internal buffer not big enough to hold entire node"}));
}

TEST(BinxmlSaxTest, ReadsBackWhatTheWriterWrote)
{
    CapturingWriter w;
    // Longer than the 65524 characters one node can hold, so the text needs at least two nodes.
    // The 20000 values likewise exceed the limit of 16382.
    const std::string longText(70000, 'L');
    std::vector<uint32_t> values(20000);
    for (uint32_t i = 0; i < values.size(); ++i)
        values[i] = i * 2654435761u;
    zelBinxmlWriterBeginDocument(w.writer);
    zelBinxmlWriterBeginElementByName(w.writer, "root");
    zelBinxmlWriterAttributeType3ByName(w.writer, "n", values.data(), 3);
    zelBinxmlWriterTextString(w.writer, longText.data(), static_cast<uint32_t>(longText.size()));
    zelBinxmlWriterTextType2(w.writer, values.data(), static_cast<uint32_t>(values.size()));
    zelBinxmlWriterEndElement(w.writer);
    zelBinxmlWriterEndDocument(w.writer);
    ASSERT_TRUE(w.errors.empty());

    struct Collected
    {
        std::string text;
        std::vector<uint32_t> values;
        std::vector<uint32_t> attribute;
        int ends = 0;
    } got;
    zelBinxmlSaxCallbacks callbacks{};
    // As the only node callback, it receives every kind. Text and numbers are appended, so pieces
    // from several nodes join up in order; attribute values go to their own list, and element
    // nodes match no branch and are ignored.
    callbacks.defaultNode = [](void* user, const zelBinxmlNode* node)
    {
        auto* c = static_cast<Collected*>(user);
        if (node->kind == ZEL_BINXML_TEXT && node->type == ZEL_BINXML_TYPE_STRING)
            c->text.append(zelBinxmlNodeGetString(node), zelBinxmlNodeGetStringLength(node));
        else if (node->kind == ZEL_BINXML_TEXT || node->kind == ZEL_BINXML_ATTRIBUTE)
            for (uint32_t i = 0; i < zelBinxmlNodeGetValueCount(node); ++i)
                (node->kind == ZEL_BINXML_TEXT ? c->values : c->attribute)
                    .push_back(zelBinxmlNodeGetValue(node, i));
        else if (node->kind == ZEL_BINXML_END_DOCUMENT)
            c->ends++;
    };
    // The writer may fill nodes up to the format's limit of 0xFFFC bytes, so a smaller buffer
    // could make the reader reject its output.
    std::vector<unsigned char> memory(zelBinxmlSaxGetSize() + 0xFFFC);
    zelBinxmlSax* sax = zelBinxmlSaxCreate(memory.data(), memory.size(), &callbacks, &got);
    // Pieces of 256 bytes, as a socket hands them over.
    for (size_t at = 0; at < w.bytes.size(); at += 256)
        ASSERT_EQ(zelBinxmlSaxParse(sax, w.bytes.data() + at, std::min<size_t>(256, w.bytes.size() - at)), 0);
    // Equality also shows that no terminator got into the joined text, since each piece is
    // appended by its length without the NUL.
    EXPECT_EQ(got.text, longText);
    EXPECT_EQ(got.values, values);
    EXPECT_EQ(got.attribute, std::vector<uint32_t>(values.begin(), values.begin() + 3));
    EXPECT_EQ(got.ends, 1);
}

} // namespace
