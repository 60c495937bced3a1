// The BXL2 reader on any byte stream, fed in pieces of any size into node buffers of any size: every node
// it hands out lies within its buffer and its accessors stay inside the node; and streams written by the
// BXL2 writer from any sequence of calls read back as the same nodes.

#include "fuzz/FuzzSupport.h"
#include "uploader/binxml/binxml_sax.h"
#include "uploader/binxml/binxml_writer.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

// One node as a plain value, built by Reader from what was read and by RoundTrip from what was
// written. The payload is a copy, so comparing nodes needs neither the reader's memory nor the
// writer's.
struct Node
{
    // RoundTrip pairs the kinds with writer calls: 1 and 2 begin and end an element, 3 is an
    // attribute, 4 a text, 5 a string, 6 a named string, 7 a symbol, 8 and 9 begin and end a
    // symbol table, and 10 ends the document.
    unsigned kind;
    // 1 to 3 are the word types, 4 is a string, 5 is raw data, and 0 stands for nodes without a
    // payload.
    unsigned type;
    uint32_t hash;
    std::string payload; // values as big-endian words, strings without their NUL, raw bytes
    bool operator==(const Node& o) const
    {
        return kind == o.kind && type == o.type && hash == o.hash && payload == o.payload;
    }
};

// A reader built inside its own memory block, which records what the callbacks report. The
// callbacks get this object's address as their user pointer, so a Reader must stay where it was
// constructed.
struct Reader
{
    std::vector<unsigned char> memory;
    zelBinxmlSax* sax = nullptr;
    std::vector<Node> nodes;
    int headers = 0;

    // The block holds the reader's own state plus bufferSize bytes for nodes. Creation has to
    // succeed for a bufferSize of 0 too, since Parse may draw that.
    explicit Reader(size_t bufferSize) : memory(zelBinxmlSaxGetSize() + bufferSize)
    {
        zelBinxmlSaxCallbacks callbacks{};
        callbacks.defaultNode = &OnNode;
        callbacks.startDocument = &OnHeader;
        callbacks.error = &OnError;
        sax = zelBinxmlSaxCreate(memory.data(), memory.size(), &callbacks, this);
        FUZZ_CHECK(sax != nullptr);
    }
    ~Reader() { zelBinxmlSaxDestroy(sax, nullptr, nullptr); }

    static void OnError(void*, const char* text, int)
    {
        if (std::getenv("KESTRIX_FUZZ_LOG") != nullptr)
            std::fprintf(stderr, "reader: %s\n", text);
    }
    static void OnHeader(void* user, const zelBinxmlHeader* header)
    {
        (void)zelBinxmlHeaderGetVersion(header);
        ++static_cast<Reader*>(user)->headers;
    }
    // Checks and copies one node. The order matters: the node is shown to lie in memory first,
    // then the payload in the node, and after that the values and text in the payload, so each
    // check covers the reads that follow it.
    static void OnNode(void* user, const zelBinxmlNode* node)
    {
        auto* self = static_cast<Reader*>(user);
        const auto* begin = reinterpret_cast<const unsigned char*>(node);
        const unsigned char* bufferEnd = self->memory.data() + self->memory.size();
        FUZZ_CHECK(begin >= self->memory.data() && begin + node->size <= bufferEnd);
        const auto* payload = static_cast<const unsigned char*>(zelBinxmlNodeGetPayload(node));
        const uint32_t payloadSize = zelBinxmlNodeGetPayloadSize(node);
        FUZZ_CHECK(payload >= begin && payload + payloadSize <= begin + node->size);
        Node seen{node->kind, node->type, zelBinxmlNodeGetHash(node), std::string()};
        const uint32_t values = zelBinxmlNodeGetValueCount(node);
        // Each value is a 32-bit word, so 3 values need a payload of at least 12 bytes.
        FUZZ_CHECK(values * 4 <= payloadSize);
        for (uint32_t i = 0; i < values; ++i)
        {
            uint32_t v = zelBinxmlNodeGetValue(node, i);
            // High byte first: 0x01020304 is appended as 01 02 03 04. The words lambda in
            // RoundTrip must use the same order or equal values would compare as different.
            for (int shift = 24; shift >= 0; shift -= 8)
                seen.payload += static_cast<char>(v >> shift);
        }
        if (const char* text = zelBinxmlNodeGetString(node))
        {
            const uint32_t length = zelBinxmlNodeGetStringLength(node);
            // An empty payload reads as the empty text; any other text is the payload with its NUL.
            FUZZ_CHECK((payloadSize == 0 && length == 0) ||
                       (reinterpret_cast<const unsigned char*>(text) >= payload &&
                        reinterpret_cast<const unsigned char*>(text) + length < payload + payloadSize));
            FUZZ_CHECK(text[length] == '\0');
            // assign replaces whatever the value loop appended, so a text is compared by its
            // characters alone.
            seen.payload.assign(text, length);
        }
        else if (node->type == 5)
        {
            const uint32_t length = zelBinxmlNodeGetDataLength(node);
            // The data length may be below the payload size, and just that many bytes are kept for
            // the comparison.
            FUZZ_CHECK(length <= payloadSize);
            seen.payload.assign(reinterpret_cast<const char*>(payload), length);
        }
        (void)zelBinxmlNodeGetDataLength(node);
        self->nodes.push_back(seen);
    }
};

// Collects the writer's output in memory. Take reports every byte as accepted, so the writer does
// not see a short write here, and Error merely logs because RoundTrip learns of failures from the
// return values.
struct Sink
{
    std::vector<unsigned char> bytes;
    static uint32_t Take(void* user, const void* data, uint32_t count)
    {
        auto* self = static_cast<Sink*>(user);
        FUZZ_CHECK(data != nullptr);
        const auto* p = static_cast<const unsigned char*>(data);
        self->bytes.insert(self->bytes.end(), p, p + count);
        return count;
    }
    static void Error(void*, const char* text, int)
    {
        if (std::getenv("KESTRIX_FUZZ_LOG") != nullptr)
            std::fprintf(stderr, "writer: %s\n", text);
    }
};

// Nodes of one unnamed kind and type that follow each other are one payload split by the writer.
std::vector<Node> Joined(const std::vector<Node>& nodes)
{
    std::vector<Node> out;
    for (const Node& n : nodes)
    {
        bool unnamed = n.kind == 4 || n.kind == 5;
        // Dropping empty nodes lets their neighbours meet: "ab", "" and "cd" of one kind and type
        // become "abcd". Named nodes are kept even when empty.
        if (unnamed && n.payload.empty())
            continue;
        if (unnamed && !out.empty() && out.back().kind == n.kind && out.back().type == n.type)
            out.back().payload += n.payload;
        else
            out.push_back(n);
    }
    return out;
}

// Feeds raw input to a reader with a random buffer size. The checks are those in OnNode and the
// ones on the result here. The loop goes on after a result of 1, so a reader that has reported an
// error is given more input as well.
void Parse(FuzzedDataProvider& input)
{
    size_t bufferSize = input.ConsumeIntegralInRange<size_t>(0, 70000);
    Reader reader(bufferSize);
    while (input.remaining_bytes() > 0)
    {
        // When one or two bytes remain, drawing the length uses them up and the piece comes out
        // empty, so a call with size 0 is covered too.
        std::vector<unsigned char> piece = input.ConsumeBytes<unsigned char>(input.ConsumeIntegralInRange<size_t>(1, 300));
        int result = zelBinxmlSaxParse(reader.sax, piece.data(), piece.size());
        FUZZ_CHECK(result == 0 || result == 1);
        // A result of 0 requires the reader to call itself valid, while after a result of 1 either
        // answer passes.
        FUZZ_CHECK((result == 0) == zelBinxmlSaxIsValid(reader.sax) || result == 1);
        (void)zelBinxmlSaxInDocument(reader.sax);
    }
}

// Makes up to 200 random writer calls and keeps, next to the stream in sink, the list of nodes a
// reader should report. The stream is then read back twice and compared with that list.
void RoundTrip(FuzzedDataProvider& input)
{
    // Shared by all runs, which works because each run destroys its writer before it returns.
    // Payloads can be far larger than this block: 20000 words take 80000 bytes.
    alignas(8) static unsigned char memory[4096];
    Sink sink;
    zelBinxmlWriterCallbacks callbacks{&Sink::Take, &Sink::Error, nullptr};
    zelBinxmlWriter* writer = zelBinxmlWriterCreate(memory, sizeof(memory), &callbacks, &sink);
    FUZZ_CHECK(writer != nullptr);
    std::vector<Node> expected;
    int documents = 0;
    bool inDocument = false;
    int depth = 0;
    auto words = [](const std::vector<uint32_t>& values) {
        std::string s;
        for (uint32_t v : values)
            for (int shift = 24; shift >= 0; shift -= 8)
                s += static_cast<char>(v >> shift);
        return s;
    };
    for (int step = 0; step < 200 && input.remaining_bytes() > 0; ++step)
    {
        uint32_t hash = input.ConsumeIntegral<uint32_t>();
        // Nodes only inside a document, as every user of the writer keeps them.
        int op = inDocument ? input.ConsumeIntegralInRange<int>(1, 11) : 0;
        // A coin toss chooses between short payloads and ones of up to 70000 bytes, so small edge
        // cases stay frequent.
        size_t length = input.ConsumeBool() ? input.ConsumeIntegralInRange<size_t>(0, 40)
                                            : input.ConsumeIntegralInRange<size_t>(0, 70000);
        // The filler letter depends on the step, 'b' for step 27, and at most the first 64
        // characters come from the input. Long texts therefore use up little of it.
        std::string text(length, 'a' + step % 26);
        std::string bytes = input.ConsumeBytesAsString(std::min<size_t>(length, 64));
        // A NUL becomes '0' so that no string ends early. bytes is never longer than text, so the
        // index stays in range.
        for (size_t i = 0; i < bytes.size(); ++i)
            text[i] = bytes[i] == '\0' ? '0' : bytes[i];
        // Computed from the index and the hash, so that the words cost no input; values[0] is the
        // hash itself.
        std::vector<uint32_t> values(std::min<size_t>(length, 20000));
        for (size_t i = 0; i < values.size(); ++i)
            values[i] = static_cast<uint32_t>(i * 2654435761u) ^ hash;
        const uint32_t n = static_cast<uint32_t>(text.size());
        const uint32_t count = static_cast<uint32_t>(values.size());
        // The writer calls return true on failure. Each case below makes its call and prepares the
        // node that the reader should report for it.
        bool failed = false;
        Node node{0, 0, 0, std::string()};
        switch (op)
        {
        case 0:
            failed = zelBinxmlWriterBeginDocument(writer);
            // Kind 0 is not added to expected, because the reader reports a document start through
            // OnHeader. It is counted in documents instead.
            node = {0, 0, 0, ""};
            FUZZ_CHECK(!failed);
            ++documents;
            inDocument = true;
            break;
        case 1:
            // Open elements are closed before the document ends, and each closing call owes the
            // reader a node of kind 2.
            while (depth > 0)
            {
                FUZZ_CHECK(!zelBinxmlWriterEndElement(writer));
                expected.push_back({2, 0, 0, ""});
                --depth;
            }
            failed = zelBinxmlWriterEndDocument(writer);
            node = {10, 0, 0, ""};
            inDocument = false;
            break;
        case 2:
            failed = zelBinxmlWriterBeginElement(writer, hash);
            node = {1, 0, hash, ""};
            // depth follows the calls that succeeded, so that it matches the elements really open
            // in the stream.
            depth += failed ? 0 : 1;
            break;
        case 3:
            // With no element open there is nothing to end; continue leaves the whole step, so no
            // node is added either.
            if (depth == 0)
                continue;
            failed = zelBinxmlWriterEndElement(writer);
            node = {2, 0, 0, ""};
            depth -= failed ? 0 : 1;
            break;
        case 4:
            failed = zelBinxmlWriterTextString(writer, text.data(), n);
            node = {4, 4, 0, text};
            break;
        case 5:
        {
            int type = input.ConsumeIntegralInRange<int>(1, 3);
            failed = type == 1   ? zelBinxmlWriterTextType1(writer, values.data(), count)
                     : type == 2 ? zelBinxmlWriterTextType2(writer, values.data(), count)
                                 : zelBinxmlWriterTextType3(writer, values.data(), count);
            // The three word types share one payload form and differ in the type number alone.
            node = {4, static_cast<unsigned>(type), 0, words(values)};
            break;
        }
        case 6:
            failed = zelBinxmlWriterTextRaw(writer, text.data(), n);
            node = {4, 5, 0, text};
            break;
        case 7:
            failed = zelBinxmlWriterString(writer, text.data(), n);
            node = {5, 4, 0, text};
            break;
        case 8:
            failed = zelBinxmlWriterAttributeString(writer, hash, text.data(), n);
            node = {3, 4, hash, text};
            break;
        case 9:
        {
            int type = input.ConsumeIntegralInRange<int>(1, 3);
            failed = type == 1   ? zelBinxmlWriterAttributeType1(writer, hash, values.data(), count)
                     : type == 2 ? zelBinxmlWriterAttributeType2(writer, hash, values.data(), count)
                                 : zelBinxmlWriterAttributeType3(writer, hash, values.data(), count);
            node = {3, static_cast<unsigned>(type), hash, words(values)};
            break;
        }
        case 10:
            if (input.ConsumeBool())
            {
                failed = zelBinxmlWriterNamedString(writer, hash, text.data(), n);
                node = {6, 4, hash, text};
            }
            else
            {
                failed = zelBinxmlWriterSymbol(writer, hash, text.data(), n);
                node = {7, 4, hash, text};
            }
            break;
        default:
            if (input.ConsumeBool())
            {
                // Tables may be begun and ended in any order here, so the writer is free to refuse
                // these calls.
                failed = zelBinxmlWriterBeginSymbolTable(writer);
                node = {8, 0, 0, ""};
            }
            else
            {
                failed = zelBinxmlWriterEndSymbolTable(writer);
                node = {9, 0, 0, ""};
            }
            break;
        }
        // A refused call must leave no node in the stream: it is not expected here, so a trace of
        // it would show up in the comparison below.
        if (!failed && node.kind != 0)
            expected.push_back(node);
    }
    // Closes a document that the input left open, so that the reader gets a complete stream.
    if (inDocument)
    {
        for (; depth > 0; --depth)
        {
            FUZZ_CHECK(!zelBinxmlWriterEndElement(writer));
            expected.push_back({2, 0, 0, ""});
        }
        FUZZ_CHECK(!zelBinxmlWriterEndDocument(writer));
        expected.push_back({10, 0, 0, ""});
    }
    zelBinxmlWriterDestroy(writer, nullptr, nullptr);

    // What the reader sees of the written stream, fed in one piece and in small pieces, must agree.
    if (std::getenv("KESTRIX_FUZZ_LOG") != nullptr)
        for (size_t i = 0; i < std::min<size_t>(sink.bytes.size(), 256); ++i)
            std::fprintf(stderr, "%02x%s", sink.bytes[i], i % 16 == 15 ? "\n" : " ");
    // Has room for a node of the largest size, because every node of this stream must be read,
    // unlike in Parse, where the buffer may be too small.
    Reader whole(ZEL_BINXML_NODE_MAX_SIZE + 4);
    FUZZ_CHECK(zelBinxmlSaxParse(whole.sax, sink.bytes.data(), sink.bytes.size()) == 0);
    Reader pieces(ZEL_BINXML_NODE_MAX_SIZE + 4);
    // Pieces of 7 bytes cut through 4-byte words; a stream of 15 bytes arrives as 7, 7 and 1.
    for (size_t at = 0; at < sink.bytes.size(); at += 7)
        FUZZ_CHECK(zelBinxmlSaxParse(pieces.sax, sink.bytes.data() + at, std::min<size_t>(7, sink.bytes.size() - at)) == 0);
    // Compared without joining, since the way the stream is fed must not change how nodes are
    // split.
    FUZZ_CHECK(whole.nodes == pieces.nodes && whole.headers == pieces.headers);
    FUZZ_CHECK(whole.headers == documents);
    // Joined on both sides, because the writer may split one long payload where expected holds a
    // single node.
    if (Joined(whole.nodes) != Joined(expected))
    {
        std::fprintf(stderr, "wrote %zu nodes, read %zu\n", expected.size(), whole.nodes.size());
        for (size_t i = 0; i < std::max(expected.size(), whole.nodes.size()); ++i)
        {
            // The shorter list is padded with zeros, so the first row that differs shows where the
            // two part.
            const Node* w = i < expected.size() ? &expected[i] : nullptr;
            const Node* r = i < whole.nodes.size() ? &whole.nodes[i] : nullptr;
            std::fprintf(stderr, "  %u/%u/%08x/%zu   %u/%u/%08x/%zu\n", w ? w->kind : 0, w ? w->type : 0,
                         w ? w->hash : 0, w ? w->payload.size() : 0, r ? r->kind : 0, r ? r->type : 0,
                         r ? r->hash : 0, r ? r->payload.size() : 0);
        }
        // Repeats the failed comparison to end the run once the table is printed.
        FUZZ_CHECK(Joined(whole.nodes) == Joined(expected));
    }
}

} // namespace

// An even first byte runs Parse and an odd one RoundTrip, so 7 selects RoundTrip.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return Fuzz::RunMode(data, size, {&Parse, &RoundTrip});
}
