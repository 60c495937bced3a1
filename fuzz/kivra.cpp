// Kivra messages and replies: any reply stream through the reply reader; replies written with the BXL2
// writer give their session id and status back; and every message the client serialises reads back, by
// element, as the fields it was made from.

#include "fuzz/FuzzSupport.h"
#include "uploader/binxml/binxml_sax.h"
#include "uploader/kivra/kivra_message.h"
#include "uploader/kivra/kivra_reply.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace
{

// Three runs share these helpers: arbitrary bytes through the reply reader, a random message
// serialised and read back, and a known reply written and read back in small steps. Written bytes
// gather in Sink, which also pulls a message's data from Source when the writer hands it no
// pointer. For a message, Read turns the bytes into a map from element hash to text by way of the
// Fields callbacks, and that map must equal one built from the message's own fields. For replies,
// the outcome is checked in the reader's state.
struct Sink
{
    std::vector<unsigned char> bytes;
    const zelKivraDataSource* source = nullptr;
    static uint32_t Take(void* user, const void* data, uint32_t count)
    {
        auto* self = static_cast<Sink*>(user);
        if (data == nullptr)
        {
            // The message's data: read from its source, as the socket writer does.
            std::vector<unsigned char> piece(count);
            uint32_t got = self->source ? self->source->read(self->source->state, piece.data(), count) : 0;
            // Only the bytes the source delivered are kept, and the same number is returned, so a
            // short read does not leave filler zeros in the stream.
            self->bytes.insert(self->bytes.end(), piece.begin(), piece.begin() + got);
            return got;
        }
        const auto* p = static_cast<const unsigned char*>(data);
        self->bytes.insert(self->bytes.end(), p, p + count);
        return count;
    }
};

// Message data held in memory behind the two functions that zelKivraDataSource takes. The read
// position only moves forward, so one object serves a single serialisation.
struct Source
{
    std::string bytes;
    size_t at = 0;
    static uint64_t Size(void* state) { return static_cast<Source*>(state)->bytes.size(); }
    static uint32_t Read(void* state, void* buffer, uint32_t count)
    {
        auto* self = static_cast<Source*>(state);
        // The last read may be short and later ones give 0: 10 bytes read 4 at a time come as 4,
        // 4, 2 and 0.
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(count, self->bytes.size() - self->at));
        std::memcpy(buffer, self->bytes.data() + self->at, n);
        self->at += n;
        return n;
    }
};

// The text of each element by name hash, as the reader delivers it: strings, raw bytes, and numbers as
// their decimal text.
struct Fields
{
    // Hashes of the elements begun and not yet ended, the innermost last.
    std::vector<uint32_t> open;
    std::map<uint32_t, std::string> values;
    static void Begin(void* user, const zelBinxmlNode* node)
    {
        static_cast<Fields*>(user)->open.push_back(zelBinxmlNodeGetHash(node));
    }
    static void End(void* user, const zelBinxmlNode*)
    {
        auto* self = static_cast<Fields*>(user);
        if (!self->open.empty())
            self->open.pop_back();
    }
    static void Text(void* user, const zelBinxmlNode* node)
    {
        auto* self = static_cast<Fields*>(user);
        // Text is filed under the innermost open element, so text outside of any element is a
        // failure.
        FUZZ_CHECK(!self->open.empty());
        // Appended to, not replaced, so an element's text may arrive in several nodes. Elements
        // that share a name share one entry.
        std::string& value = self->values[self->open.back()];
        // Strings and raw bytes are tried first and numbers are what is left. Several numbers in
        // one node are joined without a separator: 1 and 23 give 123.
        if (const char* s = zelBinxmlNodeGetString(node))
            value.append(s, zelBinxmlNodeGetStringLength(node));
        else if (node->type == ZEL_BINXML_TYPE_RAW)
            value.append(static_cast<const char*>(zelBinxmlNodeGetPayload(node)), zelBinxmlNodeGetDataLength(node));
        else
            for (uint32_t i = 0; i < zelBinxmlNodeGetValueCount(node); ++i)
                value += std::to_string(zelBinxmlNodeGetValue(node, i));
    }
};

// Parses one complete document in a single call. The parse must succeed, the reader must be
// outside a document afterwards, and no element may be left open.
std::map<uint32_t, std::string> Read(const std::vector<unsigned char>& bytes)
{
    Fields fields;
    zelBinxmlSaxCallbacks callbacks{};
    callbacks.beginElement = &Fields::Begin;
    callbacks.endElement = &Fields::End;
    callbacks.text = &Fields::Text;
    callbacks.defaultNode = [](void*, const zelBinxmlNode*) {};
    // Room for the reader's own state and for a node of the largest size, so that no node is
    // turned down for lack of space.
    std::vector<unsigned char> memory(zelBinxmlSaxGetSize() + ZEL_BINXML_NODE_MAX_SIZE + 4);
    zelBinxmlSax* sax = zelBinxmlSaxCreate(memory.data(), memory.size(), &callbacks, &fields);
    FUZZ_CHECK(zelBinxmlSaxParse(sax, bytes.data(), bytes.size()) == 0);
    FUZZ_CHECK(!zelBinxmlSaxInDocument(sax));
    zelBinxmlSaxDestroy(sax, nullptr, nullptr);
    FUZZ_CHECK(fields.open.empty());
    return fields.values;
}

// The eight bytes of the number, most significant first, as the timestamp is expected to come
// back: 258 gives six zero bytes, then 1 and 2.
std::string Timestamp(uint64_t seconds)
{
    std::string s;
    for (int shift = 56; shift >= 0; shift -= 8)
        s += static_cast<char>(seconds >> shift);
    return s;
}

void Message(FuzzedDataProvider& input)
{
    std::string texts[9];
    // Going through c_str cuts the text at its first NUL. The message holds plain C strings, so
    // anything behind a NUL could not come back.
    for (std::string& t : texts)
        t = std::string(input.ConsumeRandomLengthString(300).c_str());
    bool set[9];
    for (bool& s : set)
        s = input.ConsumeBool();
    zelKivraMessage m{};
    // Index i pairs this list with texts, set and the hashes further down, so a field added or
    // moved here needs the same place there.
    const char** slots[9] = {&m.fileName, &m.message, &m.hostName, &m.productName, &m.productVersion,
                             &m.sessionName, &m.binaryFileName, &m.labelName, &m.labelValue};
    // Null and empty are different cases: a null text must leave its element out, while an empty
    // one is still expected.
    for (int i = 0; i < 9; ++i)
        *slots[i] = set[i] ? texts[i].c_str() : nullptr;
    m.lineNumber = input.ConsumeIntegral<uint32_t>();
    m.productId = input.ConsumeIntegral<uint32_t>();
    m.sessionId = input.ConsumeIntegral<uint32_t>();
    m.timestamp = input.ConsumeIntegral<uint64_t>();
    m.eventType = input.ConsumeIntegral<uint32_t>();
    m.counter = input.ConsumeIntegral<uint32_t>();
    Source source;
    if (input.ConsumeBool())
    {
        // Can be far larger than the 4096 bytes the writer gets below, so such data cannot be held
        // there at once.
        source.bytes = input.ConsumeRandomLengthString(200000);
        m.data = {&Source::Size, &Source::Read, &source};
    }

    alignas(8) static unsigned char memory[4096];
    Sink sink;
    zelBinxmlWriterCallbacks callbacks{&Sink::Take, [](void*, const char*, int) {}, nullptr};
    zelBinxmlWriter* writer = zelBinxmlWriterCreate(memory, sizeof(memory), &callbacks, &sink);
    zelKivraEncoder encoder;
    zelKivraEncoderInit(&encoder);
    // Has to be set before serialising starts, as Take looks at it whenever the writer passes a
    // null pointer.
    sink.source = &m.data;
    const bool written = zelKivraSerializeMessage(writer, &m, &encoder);
    zelBinxmlWriterDestroy(writer, nullptr, nullptr);
    // A label name without a value must be refused before a single byte goes out. A value without
    // a name is no error and is merely left out.
    if (m.labelName != nullptr && m.labelValue == nullptr)
    {
        FUZZ_CHECK(!written && sink.bytes.empty());
        return;
    }
    FUZZ_CHECK(written);

    const zelKivraElementHashes& h = encoder.hashes;
    // These five elements are expected in each message, even when their numbers are 0; the others
    // depend on what was set.
    std::map<uint32_t, std::string> expected = {
        {h.productid, std::to_string(m.productId)}, {h.sessionid, std::to_string(m.sessionId)},
        {h.counter, std::to_string(m.counter)},     {h.eventtype, std::to_string(m.eventType)},
        {h.timestamp, Timestamp(m.timestamp)},
    };
    const uint32_t hashes[9] = {h.filename,    h.message,        h.hostname,  h.productname, h.productversion,
                                h.sessionname, h.binaryfilename, h.labelname, h.labelvalue};
    for (int i = 0; i < 9; ++i)
        if (*slots[i] != nullptr)
            expected[hashes[i]] = texts[i];
    // A label is sent only with its name.
    if (m.labelName == nullptr)
        expected.erase(h.labelvalue);
    // The line number travels only with a file name, so without one it must not appear, whatever
    // its value.
    if (m.fileName != nullptr)
        expected[h.linenumber] = std::to_string(m.lineNumber);
    if (m.data.size != nullptr)
        expected[h.data] = source.bytes;
    std::map<uint32_t, std::string> got = Read(sink.bytes);
    // Empty texts leave an element without a text node; only the filled ones are compared by value.
    for (auto& [hash, value] : expected)
    {
        // emplace adds an entry only where none arrived, so unexpected text in an element that
        // should be empty still counts as a difference.
        if (value.empty())
            got.emplace(hash, "");
    }
    if (got != expected)
    {
        // The largest size_t is printed for an element that did not arrive, to tell it from one
        // that came back empty.
        for (auto& [hash, value] : expected)
            std::fprintf(stderr, "expected %08x: %zu bytes, got %zu\n", hash, value.size(),
                         got.count(hash) ? got[hash].size() : size_t(-1));
        for (auto& [hash, value] : got)
            if (!expected.count(hash))
                std::fprintf(stderr, "unexpected %08x: %zu bytes\n", hash, value.size());
    }
    FUZZ_CHECK(got == expected);
}

bool g_fresh = false;
bool OnServerMessage(int state, bool fresh, const char* text)
{
    FUZZ_CHECK(state >= 0 && state <= 2);
    g_fresh = fresh;
    // Walks to the terminator, so that a memory checker notices a text that does not end within
    // its buffer.
    if (text != nullptr)
        (void)std::strlen(text);
    return false;
}

void Replies(FuzzedDataProvider& input)
{
    zelKivraReplyState state;
    zelKivraReplyInit(&state, 0, &OnServerMessage);
    zelBinxmlSaxCallbacks callbacks;
    zelKivraReplyFillCallbacks(&callbacks);
    callbacks.error = [](void*, const char*, int) {};
    // With 0 the reader has nothing beyond its own state; creating it must succeed all the same.
    size_t bufferSize = input.ConsumeIntegralInRange<size_t>(0, 70000);
    std::vector<unsigned char> memory(zelBinxmlSaxGetSize() + bufferSize);
    zelBinxmlSax* sax = zelBinxmlSaxCreate(memory.data(), memory.size(), &callbacks, &state);
    FUZZ_CHECK(sax != nullptr);
    while (input.remaining_bytes() > 0)
    {
        std::string piece = input.ConsumeRandomLengthString(500);
        // An empty draw sends all the remaining input as one piece, so pieces above 500 bytes
        // occur too.
        if (piece.empty())
            piece = input.ConsumeRemainingBytesAsString();
        // The result is ignored, as arbitrary bytes may well fail to parse. Later pieces still go
        // in after a failure, and the state must stay in range then as well.
        zelBinxmlSaxParse(sax, piece.data(), piece.size());
        FUZZ_CHECK(state.callstackState >= 0 && state.callstackState <= 2);
    }
    zelBinxmlSaxDestroy(sax, nullptr, nullptr);
}

void WrittenReply(FuzzedDataProvider& input)
{
    const uint32_t session = input.ConsumeIntegral<uint32_t>();
    const int status = input.ConsumeIntegralInRange<int>(0, 2);
    // The added mark keeps the text from being empty, so the message element has content in each
    // run.
    const std::string message = std::string(input.ConsumeRandomLengthString(100).c_str()) + "!";
    alignas(8) static unsigned char memory[4096];
    Sink sink;
    zelBinxmlWriterCallbacks callbacks{&Sink::Take, [](void*, const char*, int) {}, nullptr};
    zelBinxmlWriter* writer = zelBinxmlWriterCreate(memory, sizeof(memory), &callbacks, &sink);
    const char* statusText = status == 2 ? "Complete" : status == 1 ? "Queued" : "Failed";
    // A call gives non-zero on failure, and the chain stops at the first one. Begins and ends must
    // stay balanced: kivrastream holds sessionid and corestatus, and corestatus holds status and
    // message.
    bool failed = zelBinxmlWriterBeginDocument(writer) || zelBinxmlWriterBeginElementByName(writer, "kivrastream") ||
                  zelBinxmlWriterBeginElementByName(writer, "sessionid") ||
                  zelBinxmlWriterTextType2(writer, &session, 1) || zelBinxmlWriterEndElement(writer) ||
                  zelBinxmlWriterBeginElementByName(writer, "corestatus") ||
                  zelBinxmlWriterBeginElementByName(writer, "status") ||
                  zelBinxmlWriterTextString(writer, statusText, static_cast<uint32_t>(std::strlen(statusText))) ||
                  zelBinxmlWriterEndElement(writer) || zelBinxmlWriterBeginElementByName(writer, "message") ||
                  zelBinxmlWriterTextString(writer, message.c_str(), static_cast<uint32_t>(message.size())) ||
                  zelBinxmlWriterEndElement(writer) || zelBinxmlWriterEndElement(writer) ||
                  zelBinxmlWriterEndElement(writer) || zelBinxmlWriterEndDocument(writer);
    zelBinxmlWriterDestroy(writer, nullptr, nullptr);
    FUZZ_CHECK(!failed);

    zelKivraReplyState state;
    zelKivraReplyInit(&state, 0, &OnServerMessage);
    zelBinxmlSaxCallbacks readers;
    zelKivraReplyFillCallbacks(&readers);
    std::vector<unsigned char> buffer(zelBinxmlSaxGetSize() + 1024);
    zelBinxmlSax* sax = zelBinxmlSaxCreate(buffer.data(), buffer.size(), &readers, &state);
    // Steps of 5 bytes cut nodes across calls, so the reader has to keep unfinished ones: 12 bytes
    // arrive as 5, 5 and 2.
    for (size_t at = 0; at < sink.bytes.size(); at += 5)
        FUZZ_CHECK(zelBinxmlSaxParse(sax, sink.bytes.data() + at, std::min<size_t>(5, sink.bytes.size() - at)) == 0);
    zelBinxmlSaxDestroy(sax, nullptr, nullptr);
    FUZZ_CHECK(state.sessionId.load() == session);
    FUZZ_CHECK(state.callstackState == status);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The order here fixes the mode numbers that the seeds carry: 0, 1 and 2. A run put in front
    // of the others would shift them.
    return Fuzz::RunMode(data, size, {&Replies, &Message, &WrittenReply});
}
