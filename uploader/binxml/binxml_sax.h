// BXL2 incremental reader: takes a stream of documents in pieces of any size and calls back once per complete
// node. The reader lives in a memory block that the caller provides (aligned to 8 bytes): its first
// zelBinxmlSaxGetSize() bytes hold the reader, the rest is the buffer that holds one node at a time, so the
// largest node it can read is the block's size minus zelBinxmlSaxGetSize().
//
// Nodes reach the callbacks converted to host byte order (size, hash, and the 32-bit values of types 1-3).
// Use the accessors below to reach their fields; the node is valid only during the callback.
#pragma once

#include "uploader/binxml/binxml_format.h"

#include <cstddef>
#include <cstdint>

struct zelBinxmlSax;

// A node as held in the reader's buffer: kind, data type and size, then hash and payload.
struct zelBinxmlNode
{
    uint8_t kind;
    uint8_t type;
    uint16_t size;
};

struct zelBinxmlHeader
{
    char magic[4];
    uint16_t version;
    uint16_t reserved;
};

typedef void (*zelBinxmlSaxNodeFn)(void* userData, const zelBinxmlNode* node);
typedef void (*zelBinxmlSaxHeaderFn)(void* userData, const zelBinxmlHeader* header);
typedef void (*zelBinxmlSaxErrorFn)(void* userData, const char* text, int severity);

// Every callback is optional. A node whose kind has no callback goes to `defaultNode`; with neither, the
// error callback hears "node not handled, no appropriate callback available" and reading goes on.
struct zelBinxmlSaxCallbacks
{
    zelBinxmlSaxNodeFn defaultNode;
    zelBinxmlSaxHeaderFn startDocument;
    zelBinxmlSaxNodeFn endDocument;
    zelBinxmlSaxNodeFn beginElement;
    zelBinxmlSaxNodeFn endElement;
    zelBinxmlSaxNodeFn attribute;
    zelBinxmlSaxNodeFn text;
    zelBinxmlSaxNodeFn string;
    zelBinxmlSaxNodeFn namedString;
    zelBinxmlSaxNodeFn symbol;
    zelBinxmlSaxNodeFn beginSymbolTable;
    zelBinxmlSaxNodeFn endSymbolTable;
    zelBinxmlSaxErrorFn error; // messages go to the standard error stream without it
};

size_t zelBinxmlSaxGetSize();
// Returns null for a missing block, size or callback record, and for a block below zelBinxmlSaxGetSize().
zelBinxmlSax* zelBinxmlSaxCreate(void* memory, size_t size, const zelBinxmlSaxCallbacks* callbacks,
                                 void* userData);
// Clears the reader and hands back its node buffer and the buffer's size (either output may be null).
void zelBinxmlSaxDestroy(zelBinxmlSax* sax, void** bufferOut, size_t* sizeOut);
// Returns 0 when all bytes were taken, 1 when the stream is invalid. An invalid reader stays invalid: every
// later call reports it and returns 1.
int zelBinxmlSaxParse(zelBinxmlSax* sax, const void* bytes, size_t count);
bool zelBinxmlSaxIsValid(const zelBinxmlSax* sax);
bool zelBinxmlSaxInDocument(const zelBinxmlSax* sax);

// Node accessors.
uint32_t zelBinxmlNodeGetHash(const zelBinxmlNode* node);       // 0 for kinds without a hash
const void* zelBinxmlNodeGetPayload(const zelBinxmlNode* node); // aligned to 4 bytes
uint32_t zelBinxmlNodeGetPayloadSize(const zelBinxmlNode* node);
// Values of a node of type 1, 2 or 3; 0 for other types.
uint32_t zelBinxmlNodeGetValueCount(const zelBinxmlNode* node);
uint32_t zelBinxmlNodeGetValue(const zelBinxmlNode* node, uint32_t index);
// A string node's text (NUL-terminated) and its length without the NUL; null and 0 for other types.
const char* zelBinxmlNodeGetString(const zelBinxmlNode* node);
uint32_t zelBinxmlNodeGetStringLength(const zelBinxmlNode* node);
// Bytes of an unnamed node of type 4 or 5 (a string's NUL included); 0 otherwise.
uint32_t zelBinxmlNodeGetDataLength(const zelBinxmlNode* node);
uint16_t zelBinxmlHeaderGetVersion(const zelBinxmlHeader* header);
