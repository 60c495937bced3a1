/*
 * Reads the stream as a resumable state machine that handles one unit, a document header or a
 * node, at a time. zelBinxmlSaxParse() skips leftover padding, gathers the unit through Collect()
 * and checks it; DeliverNode() then converts a node in place and picks its callback. Progress
 * stays in held, expected, padding and inDocument, so a call may end at any byte and the next one
 * goes on from there. A format error clears valid for good. The node accessors expect host order,
 * so they work on nodes that DeliverNode() has converted.
 */
#include "uploader/binxml/binxml_sax.h"

#include <cstdio>
#include <cstring>
#include <new>

struct zelBinxmlSax
{
    // Copied by value, so the caller's record may go away after creation. What userData points to
    // must outlive the reader if the callbacks use it.
    zelBinxmlSaxCallbacks callbacks;
    void* userData;
    unsigned char* buffer; // node buffer, aligned to 8 bytes; null when the block had no room for it
    size_t bufferSize;
    size_t held; // bytes of the current unit in the buffer
    size_t
        expected; // bytes of the current unit: 8 for a header, 4 until a node's size is known, then its size
    // The unread part of the current call's input. Bytes needed later are copied to the buffer, so
    // the caller may reuse its memory after each call.
    const unsigned char* input;
    size_t remaining;
    uint32_t padding; // bytes still to skip after the previous unit
    bool inDocument;
    // Set at creation and cleared by Fail(); nothing sets it again, so a failed reader can't be
    // revived.
    bool valid;
};

namespace
{

uint16_t Get16(const unsigned char* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t Get32(const unsigned char* p)
{
    // Each byte is widened before the shift: as a plain int, a first byte of 0x80 or more shifted
    // by 24 would not fit.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// The severity reaches only the callback; the standard error fallback prints the text alone.
void Report(zelBinxmlSax* sax, const char* text, int severity)
{
    if (sax->callbacks.error != nullptr)
        sax->callbacks.error(sax->userData, text, severity);
    else
        std::fprintf(stderr, "%s\n", text);
}

// Ends reading for good, while Report() alone leaves the reader usable. The return value is the
// parser's own error result, so callers can return it directly.
int Fail(zelBinxmlSax* sax, const char* text, int severity)
{
    Report(sax, text, severity);
    sax->valid = false;
    return 1;
}

// Smallest size of a node of each kind: header, plus hash for the named kinds.
uint32_t FixedPart(unsigned kind)
{
    return zelBinxmlKindIsNamed(kind) ? 8u : 4u;
}

// Moves input bytes into the buffer until it holds `want` bytes; true when it does.
bool Collect(zelBinxmlSax* sax, size_t want)
{
    // A larger want would let the copy run past the buffer, so callers compare the unit's size
    // with bufferSize first.
    ZEL_BINXML_ASSERT(want <= sax->bufferSize && sax->held <= want);
    if (sax->held < want)
    {
        // Takes no more than the unit still lacks, so bytes of the next unit stay in the input.
        // With want 8, held 3 and 2 bytes remaining, it copies 2, leaves held at 5 and returns
        // false.
        size_t n = want - sax->held;
        if (n > sax->remaining)
            n = sax->remaining;
        if (n == 0)
            return false; // no input left; it may be null (a call with no bytes)
        std::memcpy(sax->buffer + sax->held, sax->input, n);
        sax->held += n;
        sax->input += n;
        sax->remaining -= n;
    }
    return sax->held >= want;
}

zelBinxmlSaxNodeFn CallbackFor(const zelBinxmlSax* sax, unsigned kind)
{
    const zelBinxmlSaxCallbacks& c = sax->callbacks;
    switch (kind)
    {
    case ZEL_BINXML_BEGIN_ELEMENT:
        return c.beginElement;
    case ZEL_BINXML_END_ELEMENT:
        return c.endElement;
    case ZEL_BINXML_ATTRIBUTE:
        return c.attribute;
    case ZEL_BINXML_TEXT:
        return c.text;
    case ZEL_BINXML_STRING:
        return c.string;
    case ZEL_BINXML_NAMED_STRING:
        return c.namedString;
    case ZEL_BINXML_SYMBOL:
        return c.symbol;
    case ZEL_BINXML_BEGIN_SYMBOL_TABLE:
        return c.beginSymbolTable;
    case ZEL_BINXML_END_SYMBOL_TABLE:
        return c.endSymbolTable;
    // The parser lets only kinds 1 to 10 through, so what arrives here is the end of a document.
    default:
        return c.endDocument;
    }
}

// A complete node in the buffer: convert it to host order and hand it on. Returns 1 when it breaks the
// format.
int DeliverNode(zelBinxmlSax* sax)
{
    unsigned char* raw = sax->buffer;
    const unsigned kind = raw[0];
    const unsigned type = raw[1];
    // Read before the header is overwritten: from node->size on, the field is in host order and
    // Get16() would give a swapped value on a little-endian machine.
    const uint32_t size = Get16(raw + 2);
    const uint32_t fixed = FixedPart(kind);

    // A string payload must hold its NUL, so that callbacks can treat it as a C string.
    if (type == ZEL_BINXML_TYPE_STRING && size > fixed && raw[size - 1] != 0)
        return Fail(sax, "string node is not NUL-terminated", 2);

    zelBinxmlNode* node = reinterpret_cast<zelBinxmlNode*>(raw);
    node->size = static_cast<uint16_t>(size);
    if (fixed == 8u)
    {
        const uint32_t hash = Get32(raw + 4);
        std::memcpy(raw + 4, &hash, 4);
    }
    if (type >= ZEL_BINXML_TYPE_1 && type <= ZEL_BINXML_TYPE_3)
    {
        // A tail of fewer than 4 bytes is left as it came, and zelBinxmlNodeGetValueCount()
        // doesn't count it either. A named node of size 15 has one value at offset 8; offset 12
        // fails because 16 > 15.
        for (uint32_t offset = fixed; offset + 4u <= size; offset += 4u)
        {
            const uint32_t value = Get32(raw + offset);
            std::memcpy(raw + offset, &value, 4);
        }
    }

    zelBinxmlSaxNodeFn callback = CallbackFor(sax, kind);
    if (callback == nullptr)
        callback = sax->callbacks.defaultNode;
    if (callback != nullptr)
        callback(sax->userData, node);
    else
        Report(sax, "node not handled, no appropriate callback available", 1);
    // Cleared after the callback, so the reader still counts as inside the document while
    // endDocument runs. The next unit must then be a header.
    if (kind == ZEL_BINXML_END_DOCUMENT)
        sax->inDocument = false;
    return 0;
}

} // namespace

size_t zelBinxmlSaxGetSize()
{
    // Rounds up to a multiple of 8, for example 90 to 96, so the node buffer behind the reader
    // keeps the block's 8-byte alignment.
    return (sizeof(zelBinxmlSax) + 7u) & ~size_t(7);
}

zelBinxmlSax* zelBinxmlSaxCreate(void* memory, size_t size, const zelBinxmlSaxCallbacks* callbacks,
                                 void* userData)
{
    if (memory == nullptr || size == 0 || callbacks == nullptr)
        return nullptr;
    ZEL_BINXML_ASSERT(reinterpret_cast<uintptr_t>(memory) % alignof(zelBinxmlSax) == 0);
    const size_t own = zelBinxmlSaxGetSize();
    if (size < own)
    {
        // No reader exists yet, so Report() can't be used and its choice between callback and
        // standard error is made by hand.
        if (callbacks->error != nullptr)
            callbacks->error(userData, "memory not large enough to construct sax object", 2);
        else
            std::fprintf(stderr, "memory not large enough to construct sax object\n");
        return nullptr;
    }
    std::memset(memory, 0, own);
    // Built inside the caller's block with no allocation; that is why zelBinxmlSaxDestroy() runs
    // the destructor and frees nothing.
    zelBinxmlSax* sax = new (memory) zelBinxmlSax{};
    sax->callbacks = *callbacks;
    sax->userData = userData;
    sax->valid = true;
    // The reader is still returned as valid, but bufferSize stays 0 and the first parse fails at
    // the header size check.
    if (size == own)
    {
        Report(sax, "not enough memory to construct an internal buffer", 2);
    }
    else
    {
        sax->buffer = static_cast<unsigned char*>(memory) + own;
        sax->bufferSize = size - own;
    }
    return sax;
}

void zelBinxmlSaxDestroy(zelBinxmlSax* sax, void** bufferOut, size_t* sizeOut)
{
    ZEL_BINXML_ASSERT(sax != nullptr);
    // An unfinished document is only reported; the teardown goes on. The warning goes to standard
    // error even when an error callback is set.
    if (sax->inDocument)
    {
        std::fprintf(stderr, "Warning - Assertion failed: %s\n", "sax->inDocument == false");
        Report(sax, "sax parser being destroyed, but not finished parsing document", 1);
    }
    // Saved first, because the memset below clears these fields. It covers the reader alone, so
    // the buffer's bytes are left as they are.
    void* buffer = sax->buffer;
    const size_t size = sax->bufferSize;
    sax->~zelBinxmlSax();
    std::memset(static_cast<void*>(sax), 0, sizeof(zelBinxmlSax));
    if (bufferOut != nullptr)
        *bufferOut = buffer;
    if (sizeOut != nullptr)
        *sizeOut = size;
}

bool zelBinxmlSaxIsValid(const zelBinxmlSax* sax)
{
    ZEL_BINXML_ASSERT(sax != nullptr);
    return sax->valid;
}

bool zelBinxmlSaxInDocument(const zelBinxmlSax* sax)
{
    ZEL_BINXML_ASSERT(sax != nullptr);
    return sax->inDocument;
}

int zelBinxmlSaxParse(zelBinxmlSax* sax, const void* bytes, size_t count)
{
    ZEL_BINXML_ASSERT(sax != nullptr);
    if (!sax->valid)
    {
        Report(sax, "zelBinxmlSaxParse() called on a sax parser in an invalid state", 1);
        return 1;
    }
    if (bytes == nullptr && count != 0)
    {
        // This is a mistake in the call, not in the stream, so valid is kept and a later correct
        // call can go on.
        Report(sax, "zelBinxmlSaxParse() called without bytes", 1);
        return 1;
    }
    sax->input = static_cast<const unsigned char*>(bytes);
    sax->remaining = count;

    for (;;)
    {
        // The count survives between calls, so padding may be split across pieces. Its bytes are
        // dropped without checking that they are zero.
        while (sax->padding > 0 && sax->remaining > 0)
        {
            --sax->padding;
            ++sax->input;
            --sax->remaining;
        }
        if (sax->padding > 0)
            break;

        if (!sax->inDocument)
        {
            // Has to come before Collect(), which would abort the process on a buffer this small
            // instead of returning an error.
            if (sax->bufferSize < ZEL_BINXML_HEADER_SIZE)
                return Fail(sax, "internal buffer not big enough to hold document header", 2);
            sax->expected = ZEL_BINXML_HEADER_SIZE;
            if (!Collect(sax, sax->expected))
                break;
            // The next unit will start at the front of the buffer, but the header bytes remain
            // there until then, so the callback can still read them.
            sax->held = 0;
            if (std::memcmp(sax->buffer, "BXL2", 4) != 0)
                return Fail(sax, "binary stream header does not match BXL2", 2);
            zelBinxmlHeader* header = reinterpret_cast<zelBinxmlHeader*>(sax->buffer);
            // Converted in place. The version number is not compared with anything, so the
            // startDocument callback is the one that sees it.
            header->version = Get16(sax->buffer + 4);
            header->reserved = Get16(sax->buffer + 6);
            sax->inDocument = true;
            if (sax->callbacks.startDocument != nullptr)
                sax->callbacks.startDocument(sax->userData, header);
            continue;
        }

        if (sax->bufferSize < 4)
            return Fail(sax, "internal buffer not big enough to hold entire node", 2);
        // Runs until the first 4 bytes are in. After that, later calls skip it and continue with
        // the size stored in expected.
        if (sax->held < 4)
        {
            sax->expected = 4;
            if (!Collect(sax, 4))
                break;
            const unsigned kind = sax->buffer[0];
            const uint32_t size = Get16(sax->buffer + 2);
            if (kind < ZEL_BINXML_BEGIN_ELEMENT || kind > ZEL_BINXML_END_DOCUMENT)
                return Fail(sax, "invalid node kind", 2);
            // The fixed part is at least 4, so expected can't be less than the 4 bytes already
            // held, which Collect() asserts. Checking here also rejects a bad size before the rest
            // of the node arrives.
            if (size < FixedPart(kind))
                return Fail(sax, "node size is smaller than its kind requires", 2);
            if (size > sax->bufferSize)
                return Fail(sax, "internal buffer not big enough to hold entire node", 2);
            sax->expected = size;
        }
        if (!Collect(sax, sax->expected))
            break;
        const uint32_t size = static_cast<uint32_t>(sax->expected);
        sax->held = 0;
        sax->expected = 0;
        // The distance to the next multiple of 4: size 7 rounds up to 8 and leaves 1 byte to skip,
        // while size 8 leaves none.
        sax->padding = ((size + 3u) & ~3u) - size;
        if (DeliverNode(sax) != 0)
            return 1;
    }
    sax->input = nullptr;
    return 0;
}

uint32_t zelBinxmlNodeGetHash(const zelBinxmlNode* node)
{
    ZEL_BINXML_ASSERT(node != nullptr);
    if (!zelBinxmlKindIsNamed(node->kind))
        return 0;
    uint32_t hash;
    std::memcpy(&hash, reinterpret_cast<const unsigned char*>(node) + 4, 4);
    return hash;
}

const void* zelBinxmlNodeGetPayload(const zelBinxmlNode* node)
{
    ZEL_BINXML_ASSERT(node != nullptr);
    return reinterpret_cast<const unsigned char*>(node) + FixedPart(node->kind);
}

uint32_t zelBinxmlNodeGetPayloadSize(const zelBinxmlNode* node)
{
    ZEL_BINXML_ASSERT(node != nullptr);
    const uint32_t fixed = FixedPart(node->kind);
    // The parser rejects a node smaller than its fixed part; for any other node the comparison
    // keeps the unsigned subtraction from wrapping.
    return node->size > fixed ? node->size - fixed : 0;
}

uint32_t zelBinxmlNodeGetValueCount(const zelBinxmlNode* node)
{
    ZEL_BINXML_ASSERT(node != nullptr);
    if (node->type < ZEL_BINXML_TYPE_1 || node->type > ZEL_BINXML_TYPE_3)
        return 0;
    return zelBinxmlNodeGetPayloadSize(node) / 4u;
}

uint32_t zelBinxmlNodeGetValue(const zelBinxmlNode* node, uint32_t index)
{
    // Nodes of other types have a count of 0, so asking one of them for a value aborts at any
    // index.
    ZEL_BINXML_ASSERT(index < zelBinxmlNodeGetValueCount(node));
    uint32_t value;
    std::memcpy(&value, static_cast<const unsigned char*>(zelBinxmlNodeGetPayload(node)) + 4u * index, 4);
    return value;
}

const char* zelBinxmlNodeGetString(const zelBinxmlNode* node)
{
    ZEL_BINXML_ASSERT(node != nullptr);
    if (node->type != ZEL_BINXML_TYPE_STRING)
        return nullptr;
    // An empty payload (allowed for a string type) reads as the empty text.
    if (zelBinxmlNodeGetPayloadSize(node) == 0)
        return "";
    return static_cast<const char*>(zelBinxmlNodeGetPayload(node));
}

uint32_t zelBinxmlNodeGetStringLength(const zelBinxmlNode* node)
{
    ZEL_BINXML_ASSERT(node != nullptr);
    if (node->type != ZEL_BINXML_TYPE_STRING)
        return 0;
    const uint32_t payload = zelBinxmlNodeGetPayloadSize(node);
    // Takes off the NUL: the text "hi" has a payload of 3 and a length of 2. An empty payload has
    // no NUL to take off.
    return payload > 0 ? payload - 1u : 0;
}

uint32_t zelBinxmlNodeGetDataLength(const zelBinxmlNode* node)
{
    ZEL_BINXML_ASSERT(node != nullptr);
    if (zelBinxmlKindIsNamed(node->kind) ||
        (node->type != ZEL_BINXML_TYPE_STRING && node->type != ZEL_BINXML_TYPE_RAW))
        return 0;
    return zelBinxmlNodeGetPayloadSize(node);
}

uint16_t zelBinxmlHeaderGetVersion(const zelBinxmlHeader* header)
{
    ZEL_BINXML_ASSERT(header != nullptr);
    return header->version;
}
