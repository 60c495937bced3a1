/*
 * Serialises nodes straight to the caller's sink, holding no document in memory, only a depth, a
 * byte total and three context flags. Text calls wrap their arguments in a Payload and go through
 * Text to WriteUnnamed, which splits long payloads; attributes, named strings and symbols go to
 * WriteNamed, which refuses what one node can't hold. Both end in WriteNode, which emits header,
 * big-endian values and padding. Attributes are accepted only after a begin element and before
 * other content, symbols only between the symbol table calls. A failed call doesn't take back
 * bytes the sink already has.
 */
#include "uploader/binxml/binxml_writer.h"

#include <cstdio>
#include <cstring>
#include <new>

// Sits at the start of the caller's block. Reset clears the depth, the total and the three flags,
// but keeps the callbacks, the block's address and size, and the user pointer.
struct zelBinxmlWriter
{
    zelBinxmlWriterCallbacks callbacks;
    // Kept with memorySize so that Destroy can hand the block back as it was given to Create.
    void* memory;
    size_t memorySize;
    // Begin elements minus end elements. It is signed, so surplus end calls take it below zero
    // instead of wrapping.
    int depth;
    // Adds up the document header and padded node sizes as they should be, even when the sink
    // takes fewer bytes.
    uint64_t total;
    // Read only by Reset and Destroy for their warnings; the node functions don't test it.
    bool inDocument;
    // Set by a begin element and left set by attributes, so several can follow one another; other
    // nodes clear it.
    bool attributeAllowed;
    bool inSymbolTable;
    void* userData;
};

namespace
{

// What a node carries after its header and hash.
struct Payload
{
    unsigned type;
    const void* data; // values, string bytes or raw bytes; null raw bytes come from the sink
    uint32_t length;  // values for types 1-3, bytes otherwise (a string's NUL not counted)
};

// Size of the payload as it stands in the stream, without padding. The arithmetic is 32-bit, so
// callers must bound the length first: 0x40000000 values would give 0 here.
uint32_t PayloadBytes(const Payload& payload)
{
    switch (payload.type)
    {
    case ZEL_BINXML_TYPE_1:
    case ZEL_BINXML_TYPE_2:
    case ZEL_BINXML_TYPE_3:
        return payload.length * 4u;
    case ZEL_BINXML_TYPE_STRING:
        return payload.length + 1u;
    default:
        return payload.length;
    }
}

// Doesn't stop the writer; callers return their own failure result where the problem counts as
// one. Without a callback the severity is dropped.
void Report(zelBinxmlWriter* writer, const char* text, int severity)
{
    if (writer->callbacks.error != nullptr)
        writer->callbacks.error(writer->userData, text, severity);
    else
        std::fprintf(stderr, "%s\n", text);
}

// Empty writes never reach the callback. That lets an empty string come with a null pointer, and
// keeps null data with a count meaning that the sink supplies the bytes.
uint32_t Sink(zelBinxmlWriter* writer, const void* bytes, uint32_t count)
{
    if (count == 0)
        return 0;
    return writer->callbacks.sink(writer->userData, bytes, count);
}

// Shifts make the byte order independent of the host: 0xE8B7BE43 goes out as E8 B7 BE 43.
void PutBigEndian32(unsigned char* out, uint32_t value)
{
    out[0] = static_cast<unsigned char>(value >> 24);
    out[1] = static_cast<unsigned char>(value >> 16);
    out[2] = static_cast<unsigned char>(value >> 8);
    out[3] = static_cast<unsigned char>(value);
}

// Writes one node whose size (header, hash and payload) is at most ZEL_BINXML_NODE_MAX_SIZE; the caller
// splits or refuses larger payloads. Returns true on failure.
bool WriteNode(zelBinxmlWriter* writer, unsigned kind, bool named, uint32_t hash, const Payload& payload)
{
    // The size covers header, hash and payload but not padding, so a text node "hi" stores 4 + 2 +
    // 1 = 7 and occupies 8 bytes. A reader has to round up to find the next node.
    const uint64_t size = (named ? 8u : 4u) + static_cast<uint64_t>(PayloadBytes(payload));
    if (size > ZEL_BINXML_NODE_MAX_SIZE)
    {
        // Reported before anything is sent, so the stream still ends on a whole node.
        Report(writer, "node size value is larger than ZEL_BINXML_NODE_MAX_SIZE, possible data corruption",
               2);
        return true;
    }
    // Rounds up to a multiple of 4: 7 becomes 8, 11 becomes 12, and 12 stays 12.
    const uint32_t padded = static_cast<uint32_t>((size + 3u) & ~3ull);

    uint64_t sent = 0;
    // The size field is two bytes, high byte first. Unnamed nodes send only the first four bytes,
    // so the hash part may stay unset.
    unsigned char head[8];
    head[0] = static_cast<unsigned char>(kind);
    head[1] = static_cast<unsigned char>(payload.type);
    head[2] = static_cast<unsigned char>(size >> 8);
    head[3] = static_cast<unsigned char>(size);
    if (named)
        PutBigEndian32(head + 4, hash);
    sent += Sink(writer, head, named ? 8u : 4u);

    switch (payload.type)
    {
    case ZEL_BINXML_TYPE_1:
    case ZEL_BINXML_TYPE_2:
    case ZEL_BINXML_TYPE_3:
    {
        // Values are converted through a small stack buffer because the caller's array is in host
        // order and must not be changed. The buffer holds 256 / 4 = 64 values, so 150 values reach
        // the sink in runs of 64, 64 and 22.
        const uint32_t* values = static_cast<const uint32_t*>(payload.data);
        unsigned char chunk[256];
        uint32_t done = 0;
        while (done < payload.length)
        {
            uint32_t n = payload.length - done;
            if (n > sizeof(chunk) / 4)
                n = sizeof(chunk) / 4;
            for (uint32_t i = 0; i < n; ++i)
                PutBigEndian32(chunk + 4 * i, values[done + i]);
            sent += Sink(writer, chunk, n * 4u);
            done += n;
        }
        break;
    }
    case ZEL_BINXML_TYPE_STRING:
    {
        // The terminator is sent separately, so the caller's text needs no NUL at text[length].
        static const unsigned char nul = 0;
        sent += Sink(writer, payload.data, payload.length);
        sent += Sink(writer, &nul, 1);
        break;
    }
    // Raw bytes go out unchanged, and a null pointer is passed on for the sink to fill. Bare nodes
    // also land here with length 0 and send nothing.
    default:
        sent += Sink(writer, payload.data, payload.length);
        break;
    }

    // At most three zero bytes are needed; a size already divisible by 4 gives a count of 0, which
    // Sink skips.
    static const unsigned char zeros[4] = {0, 0, 0, 0};
    sent += Sink(writer, zeros, padded - static_cast<uint32_t>(size));
    writer->total += padded;
    // Sink results are summed and compared only once, so a short write doesn't stop the later
    // pieces of the same node. After this failure the total and the sink's real position may
    // differ.
    if (sent != padded)
    {
        Report(writer, "bytes written does not match bytes expected, possible data corruption", 2);
        return true;
    }
    return false;
}

// Relies on the type constants being consecutive. The type used by bare nodes is rejected, so a
// caller can't attach it to a payload.
bool ValidType(unsigned type)
{
    return type >= ZEL_BINXML_TYPE_1 && type <= ZEL_BINXML_TYPE_RAW;
}

// Kinds 3, 6 and 7: one node or none.
bool WriteNamed(zelBinxmlWriter* writer, unsigned kind, uint32_t hash, const Payload& payload)
{
    if (!ValidType(payload.type))
    {
        Report(writer, "unknown data type when trying to write a named node (attribute)", 1);
        return true;
    }
    // Computed in 64 bits so that a huge count can't wrap to a small size: 0x40000000 values give
    // 4294967296 bytes and are refused, where PayloadBytes would return 0.
    uint64_t bytes = payload.length;
    if (payload.type <= ZEL_BINXML_TYPE_3)
        bytes *= 4u;
    else if (payload.type == ZEL_BINXML_TYPE_STRING)
        bytes += 1u;
    // Tests the padded size, 8 bytes of header and hash included, while WriteNode tests the
    // unpadded one. Refusing here sends nothing and reports misuse (severity 1), not corruption.
    if (((8u + bytes + 3u) & ~3ull) > ZEL_BINXML_NODE_MAX_SIZE)
    {
        Report(writer, "node is too large", 1);
        return true;
    }
    return WriteNode(writer, kind, true, hash, payload);
}

// Kinds 4 and 5: split into as many nodes as the payload needs (at least one).
bool WriteUnnamed(zelBinxmlWriter* writer, unsigned kind, const Payload& payload)
{
    // Counted in elements of the payload, not bytes: values for types 1 to 3, characters without
    // the NUL for strings.
    uint32_t perNode;
    uint32_t unit; // bytes per element of payload.data
    switch (payload.type)
    {
    case ZEL_BINXML_TYPE_1:
    case ZEL_BINXML_TYPE_2:
    case ZEL_BINXML_TYPE_3:
        perNode = ZEL_BINXML_MAX_VALUES;
        unit = 4;
        break;
    case ZEL_BINXML_TYPE_STRING:
        perNode = ZEL_BINXML_MAX_STRING_CHARS;
        unit = 1;
        break;
    case ZEL_BINXML_TYPE_RAW:
        perNode = ZEL_BINXML_MAX_RAW_BYTES;
        unit = 1;
        break;
    default:
        Report(writer, "unknown data type when trying to write a unnamed node (text)", 1);
        return true;
    }
    uint32_t done = 0;
    // The body runs at least once, so an empty payload still yields a node: an empty string
    // becomes a 5-byte node padded to 8. Each piece of a split string gets its own NUL, which a
    // reader must drop when joining them.
    do
    {
        Payload piece = payload;
        piece.length = payload.length - done;
        if (piece.length > perNode)
            piece.length = perNode;
        // Null raw data must stay null in each piece, as offsetting it would hand the sink a bogus
        // pointer. Otherwise the offset is in bytes, so value 10 starts at byte 40.
        if (payload.data != nullptr)
            piece.data = static_cast<const unsigned char*>(payload.data) + static_cast<size_t>(done) * unit;
        // Stops at the first failed piece; the ones before it are already in the stream.
        if (WriteNode(writer, kind, false, 0, piece))
            return true;
        done += piece.length;
    } while (done < payload.length);
    return false;
}

// Four bytes in all, for example 02 00 00 04 for an end element.
bool WriteBare(zelBinxmlWriter* writer, unsigned kind)
{
    return WriteNode(writer, kind, false, 0, Payload{ZEL_BINXML_TYPE_NONE, nullptr, 0});
}

// Leaves attributeAllowed as it is, so a refused or oversized attribute doesn't prevent the next
// one.
bool Attribute(zelBinxmlWriter* writer, uint32_t hash, const Payload& payload)
{
    ZEL_BINXML_ASSERT(writer != nullptr);
    if (!writer->attributeAllowed)
    {
        Report(writer, "attribute node not allowed in current context", 1);
        return true;
    }
    return WriteNamed(writer, ZEL_BINXML_ATTRIBUTE, hash, payload);
}

bool Text(zelBinxmlWriter* writer, unsigned kind, const Payload& payload)
{
    ZEL_BINXML_ASSERT(writer != nullptr);
    // Only raw data may be null with a nonzero length, since strings and values are read here or
    // by the sink.
    ZEL_BINXML_ASSERT(payload.data != nullptr || payload.length == 0 || payload.type == ZEL_BINXML_TYPE_RAW);
    // Cleared before writing, so attributes are shut out even if the text fails or is empty.
    writer->attributeAllowed = false;
    return WriteUnnamed(writer, kind, payload);
}

// Runs before the node is checked or written, so the symbol callback also hears of names whose
// node is then refused.
uint32_t HashAndReport(zelBinxmlWriter* writer, const char* name)
{
    ZEL_BINXML_ASSERT(writer != nullptr && name != nullptr);
    const uint32_t hash = zelBinxmlHashName(name);
    if (writer->callbacks.symbol != nullptr)
        writer->callbacks.symbol(writer->userData, hash, name);
    return hash;
}

// Stores the pointer only; the array is read before the public call returns and isn't kept.
Payload Values(unsigned type, const uint32_t* values, uint32_t count)
{
    ZEL_BINXML_ASSERT(values != nullptr || count == 0);
    return Payload{type, values, count};
}

Payload Str(const char* text, uint32_t length)
{
    ZEL_BINXML_ASSERT(text != nullptr || length == 0);
    return Payload{ZEL_BINXML_TYPE_STRING, text, length};
}

} // namespace

// Rounded up to a multiple of 8, so a 100-byte struct would ask for 104.
size_t zelBinxmlWriterGetSize()
{
    return (sizeof(zelBinxmlWriter) + 7u) & ~size_t(7);
}

zelBinxmlWriter* zelBinxmlWriterCreate(void* memory, size_t size, const zelBinxmlWriterCallbacks* callbacks,
                                       void* userData)
{
    if (memory == nullptr || size == 0 || callbacks == nullptr || callbacks->sink == nullptr)
        return nullptr;
    ZEL_BINXML_ASSERT(reinterpret_cast<uintptr_t>(memory) % alignof(zelBinxmlWriter) == 0);
    // There is no writer yet, so Report can't be used and the callback is taken from the caller's
    // record.
    if (size < zelBinxmlWriterGetSize())
    {
        if (callbacks->error != nullptr)
            callbacks->error(userData, "not enough memory to create writer", 2);
        else
            std::fprintf(stderr, "not enough memory to create writer\n");
        return nullptr;
    }
    // Clears the caller's whole block, not just the part the writer uses, so nothing in it
    // survives.
    std::memset(memory, 0, size);
    zelBinxmlWriter* writer = new (memory) zelBinxmlWriter{};
    // The record is copied, so the caller's own may go away after Create; userData is only a
    // pointer and must stay valid as long as callbacks use it.
    writer->callbacks = *callbacks;
    writer->memory = memory;
    writer->memorySize = size;
    writer->userData = userData;
    return writer;
}

// Readies the same writer for a new stream. An unfinished document gets a warning but is abandoned
// all the same, with no closing nodes written.
void zelBinxmlWriterReset(zelBinxmlWriter* writer)
{
    ZEL_BINXML_ASSERT(writer != nullptr);
    if (writer->inDocument)
        Report(writer,
               "zelBinxmlWriterReset() called, but the writer has not finished writing a complete document",
               1);
    writer->depth = 0;
    writer->total = 0;
    writer->inDocument = false;
    writer->attributeAllowed = false;
    writer->inSymbolTable = false;
}

void zelBinxmlWriterDestroy(zelBinxmlWriter* writer, void** memoryOut, size_t* sizeOut)
{
    ZEL_BINXML_ASSERT(writer != nullptr);
    if (writer->inDocument)
        Report(writer,
               "zelBinxmlWriterDestroy() called, but the writer has not finished writing a complete document",
               1);
    // Both values live inside the struct that is about to be wiped, so they must be read first.
    void* memory = writer->memory;
    const size_t size = writer->memorySize;
    writer->~zelBinxmlWriter();
    // Wipes the struct alone; the rest of the block is left alone, and freeing it is up to the
    // caller.
    std::memset(static_cast<void*>(writer), 0, sizeof(zelBinxmlWriter));
    if (memoryOut != nullptr)
        *memoryOut = memory;
    if (sizeOut != nullptr)
        *sizeOut = size;
}

uint64_t zelBinxmlWriterGetBytesWritten(const zelBinxmlWriter* writer)
{
    ZEL_BINXML_ASSERT(writer != nullptr);
    return writer->total;
}

int zelBinxmlWriterGetDepth(const zelBinxmlWriter* writer)
{
    ZEL_BINXML_ASSERT(writer != nullptr);
    return writer->depth;
}

// Doesn't touch the depth or total, so a second document without a Reset adds to the first one's
// count.
bool zelBinxmlWriterBeginDocument(zelBinxmlWriter* writer)
{
    ZEL_BINXML_ASSERT(writer != nullptr);
    const unsigned char header[ZEL_BINXML_HEADER_SIZE] = {'B', 'X', 'L', '2', 0, ZEL_BINXML_VERSION, 0, 0};
    writer->inDocument = true;
    writer->attributeAllowed = false;
    const uint32_t sent = Sink(writer, header, sizeof(header));
    writer->total += sizeof(header);
    if (sent != sizeof(header))
    {
        Report(writer, "bytes written does not match bytes expected, possible data corruption", 2);
        return true;
    }
    return false;
}

bool zelBinxmlWriterEndDocument(zelBinxmlWriter* writer)
{
    ZEL_BINXML_ASSERT(writer != nullptr);
    // Unbalanced elements are only reported: the end node is still written, and the result tells
    // just whether that write worked.
    if (writer->depth != 0)
        Report(writer, "end document called, but there are mismatched calls to begin/end element", 1);
    writer->inDocument = false;
    writer->attributeAllowed = false;
    return WriteBare(writer, ZEL_BINXML_END_DOCUMENT);
}

// The depth and flag change before the write, so they stand even if it fails.
bool zelBinxmlWriterBeginElement(zelBinxmlWriter* writer, uint32_t hash)
{
    ZEL_BINXML_ASSERT(writer != nullptr);
    writer->depth++;
    writer->attributeAllowed = true;
    return WriteNode(writer, ZEL_BINXML_BEGIN_ELEMENT, true, hash, Payload{ZEL_BINXML_TYPE_NONE, nullptr, 0});
}

bool zelBinxmlWriterEndElement(zelBinxmlWriter* writer)
{
    ZEL_BINXML_ASSERT(writer != nullptr);
    writer->depth--;
    writer->attributeAllowed = false;
    return WriteBare(writer, ZEL_BINXML_END_ELEMENT);
}

bool zelBinxmlWriterTextString(zelBinxmlWriter* writer, const char* text, uint32_t length)
{
    return Text(writer, ZEL_BINXML_TEXT, Str(text, length));
}

bool zelBinxmlWriterTextType1(zelBinxmlWriter* writer, const uint32_t* values, uint32_t count)
{
    return Text(writer, ZEL_BINXML_TEXT, Values(ZEL_BINXML_TYPE_1, values, count));
}

bool zelBinxmlWriterTextType2(zelBinxmlWriter* writer, const uint32_t* values, uint32_t count)
{
    return Text(writer, ZEL_BINXML_TEXT, Values(ZEL_BINXML_TYPE_2, values, count));
}

bool zelBinxmlWriterTextType3(zelBinxmlWriter* writer, const uint32_t* values, uint32_t count)
{
    return Text(writer, ZEL_BINXML_TEXT, Values(ZEL_BINXML_TYPE_3, values, count));
}

bool zelBinxmlWriterTextRaw(zelBinxmlWriter* writer, const void* bytes, uint32_t length)
{
    return Text(writer, ZEL_BINXML_TEXT, Payload{ZEL_BINXML_TYPE_RAW, bytes, length});
}

bool zelBinxmlWriterString(zelBinxmlWriter* writer, const char* text, uint32_t length)
{
    return Text(writer, ZEL_BINXML_STRING, Str(text, length));
}

bool zelBinxmlWriterAttributeString(zelBinxmlWriter* writer, uint32_t hash, const char* text, uint32_t length)
{
    return Attribute(writer, hash, Str(text, length));
}

bool zelBinxmlWriterAttributeType1(zelBinxmlWriter* writer, uint32_t hash, const uint32_t* values,
                                   uint32_t count)
{
    return Attribute(writer, hash, Values(ZEL_BINXML_TYPE_1, values, count));
}

bool zelBinxmlWriterAttributeType2(zelBinxmlWriter* writer, uint32_t hash, const uint32_t* values,
                                   uint32_t count)
{
    return Attribute(writer, hash, Values(ZEL_BINXML_TYPE_2, values, count));
}

bool zelBinxmlWriterAttributeType3(zelBinxmlWriter* writer, uint32_t hash, const uint32_t* values,
                                   uint32_t count)
{
    return Attribute(writer, hash, Values(ZEL_BINXML_TYPE_3, values, count));
}

// Closes the attribute list like text does, but needs no particular context of its own.
bool zelBinxmlWriterNamedString(zelBinxmlWriter* writer, uint32_t hash, const char* text, uint32_t length)
{
    ZEL_BINXML_ASSERT(writer != nullptr);
    writer->attributeAllowed = false;
    return WriteNamed(writer, ZEL_BINXML_NAMED_STRING, hash, Str(text, length));
}

bool zelBinxmlWriterSymbol(zelBinxmlWriter* writer, uint32_t hash, const char* text, uint32_t length)
{
    ZEL_BINXML_ASSERT(writer != nullptr);
    // Tested before any state changes, so a refused symbol leaves the attribute list open.
    if (!writer->inSymbolTable)
    {
        Report(writer, "symbol node not allowed in current context", 1);
        return true;
    }
    writer->attributeAllowed = false;
    return WriteNamed(writer, ZEL_BINXML_SYMBOL, hash, Str(text, length));
}

bool zelBinxmlWriterBeginSymbolTable(zelBinxmlWriter* writer)
{
    ZEL_BINXML_ASSERT(writer != nullptr);
    writer->inSymbolTable = true;
    writer->attributeAllowed = false;
    return WriteBare(writer, ZEL_BINXML_BEGIN_SYMBOL_TABLE);
}

bool zelBinxmlWriterEndSymbolTable(zelBinxmlWriter* writer)
{
    ZEL_BINXML_ASSERT(writer != nullptr);
    writer->inSymbolTable = false;
    writer->attributeAllowed = false;
    return WriteBare(writer, ZEL_BINXML_END_SYMBOL_TABLE);
}

// The hash argument is evaluated first, so the symbol callback runs before the element's bytes
// reach the sink.
bool zelBinxmlWriterBeginElementByName(zelBinxmlWriter* writer, const char* name)
{
    return zelBinxmlWriterBeginElement(writer, HashAndReport(writer, name));
}

bool zelBinxmlWriterAttributeStringByName(zelBinxmlWriter* writer, const char* name, const char* text,
                                          uint32_t length)
{
    return zelBinxmlWriterAttributeString(writer, HashAndReport(writer, name), text, length);
}

bool zelBinxmlWriterAttributeType1ByName(zelBinxmlWriter* writer, const char* name, const uint32_t* values,
                                         uint32_t count)
{
    return zelBinxmlWriterAttributeType1(writer, HashAndReport(writer, name), values, count);
}

bool zelBinxmlWriterAttributeType2ByName(zelBinxmlWriter* writer, const char* name, const uint32_t* values,
                                         uint32_t count)
{
    return zelBinxmlWriterAttributeType2(writer, HashAndReport(writer, name), values, count);
}

bool zelBinxmlWriterAttributeType3ByName(zelBinxmlWriter* writer, const char* name, const uint32_t* values,
                                         uint32_t count)
{
    return zelBinxmlWriterAttributeType3(writer, HashAndReport(writer, name), values, count);
}

bool zelBinxmlWriterNamedStringByName(zelBinxmlWriter* writer, const char* name, const char* text,
                                      uint32_t length)
{
    return zelBinxmlWriterNamedString(writer, HashAndReport(writer, name), text, length);
}

// The name needs a terminating NUL. The hash is taken into a local, so HashAndReport has checked
// the name before strlen reads it.
bool zelBinxmlWriterSymbolByName(zelBinxmlWriter* writer, const char* name)
{
    const uint32_t hash = HashAndReport(writer, name);
    return zelBinxmlWriterSymbol(writer, hash, name, static_cast<uint32_t>(std::strlen(name)));
}
