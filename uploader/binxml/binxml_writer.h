// BXL2 push writer: turns begin/end and node calls into the byte stream of binxml_format.h and hands the
// bytes to a caller's sink. The writer lives in a memory block that the caller provides (at least
// zelBinxmlWriterGetSize() bytes, aligned to 8 bytes, the alignment of a pointer) and allocates nothing.
//
// Every node operation returns true on FAILURE (the error is also reported through the error callback).
#pragma once

#include "uploader/binxml/binxml_format.h"

#include <cstddef>
#include <cstdint>

struct zelBinxmlWriter;

// Takes `count` bytes and returns how many it took. `bytes` is null when a raw text node was written without
// data: the sink then supplies those bytes itself (for example from a file).
typedef uint32_t (*zelBinxmlWriterSinkFn)(void* userData, const void* bytes, uint32_t count);
// Severity 1 for misuse, 2 for possible data corruption.
typedef void (*zelBinxmlErrorFn)(void* userData, const char* text, int severity);
// Reports the hash of each name that a by-name operation hashed.
typedef void (*zelBinxmlWriterSymbolFn)(void* userData, uint32_t hash, const char* name);

struct zelBinxmlWriterCallbacks
{
    zelBinxmlWriterSinkFn sink;     // required
    zelBinxmlErrorFn error;         // optional: messages go to the standard error stream without it
    zelBinxmlWriterSymbolFn symbol; // optional
};

size_t zelBinxmlWriterGetSize();
// Returns null for a missing block, size, callback record or sink, and for a block that is too small.
zelBinxmlWriter* zelBinxmlWriterCreate(void* memory, size_t size, const zelBinxmlWriterCallbacks* callbacks,
                                       void* userData);
void zelBinxmlWriterReset(zelBinxmlWriter* writer);
// Clears the writer and hands back its memory block and the block's size (either output may be null).
void zelBinxmlWriterDestroy(zelBinxmlWriter* writer, void** memoryOut, size_t* sizeOut);
// Bytes of all nodes written since the last reset, padding included.
uint64_t zelBinxmlWriterGetBytesWritten(const zelBinxmlWriter* writer);
int zelBinxmlWriterGetDepth(const zelBinxmlWriter* writer);

bool zelBinxmlWriterBeginDocument(zelBinxmlWriter* writer);
bool zelBinxmlWriterEndDocument(zelBinxmlWriter* writer);
bool zelBinxmlWriterBeginElement(zelBinxmlWriter* writer, uint32_t hash);
bool zelBinxmlWriterEndElement(zelBinxmlWriter* writer);

// Unnamed nodes; a payload longer than one node continues in further nodes of the same kind and type.
bool zelBinxmlWriterTextString(zelBinxmlWriter* writer, const char* text, uint32_t length);
bool zelBinxmlWriterTextType1(zelBinxmlWriter* writer, const uint32_t* values, uint32_t count);
bool zelBinxmlWriterTextType2(zelBinxmlWriter* writer, const uint32_t* values, uint32_t count);
bool zelBinxmlWriterTextType3(zelBinxmlWriter* writer, const uint32_t* values, uint32_t count);
bool zelBinxmlWriterTextRaw(zelBinxmlWriter* writer, const void* bytes, uint32_t length);
bool zelBinxmlWriterString(zelBinxmlWriter* writer, const char* text, uint32_t length);

// Named nodes; never split, refused when they do not fit one node.
bool zelBinxmlWriterAttributeString(zelBinxmlWriter* writer, uint32_t hash, const char* text,
                                    uint32_t length);
bool zelBinxmlWriterAttributeType1(zelBinxmlWriter* writer, uint32_t hash, const uint32_t* values,
                                   uint32_t count);
bool zelBinxmlWriterAttributeType2(zelBinxmlWriter* writer, uint32_t hash, const uint32_t* values,
                                   uint32_t count);
bool zelBinxmlWriterAttributeType3(zelBinxmlWriter* writer, uint32_t hash, const uint32_t* values,
                                   uint32_t count);
bool zelBinxmlWriterNamedString(zelBinxmlWriter* writer, uint32_t hash, const char* text, uint32_t length);
bool zelBinxmlWriterSymbol(zelBinxmlWriter* writer, uint32_t hash, const char* text, uint32_t length);
bool zelBinxmlWriterBeginSymbolTable(zelBinxmlWriter* writer);
bool zelBinxmlWriterEndSymbolTable(zelBinxmlWriter* writer);

// By-name forms: hash the name, report (hash, name) to the symbol callback, then write as above.
bool zelBinxmlWriterBeginElementByName(zelBinxmlWriter* writer, const char* name);
bool zelBinxmlWriterAttributeStringByName(zelBinxmlWriter* writer, const char* name, const char* text,
                                          uint32_t length);
bool zelBinxmlWriterAttributeType1ByName(zelBinxmlWriter* writer, const char* name, const uint32_t* values,
                                         uint32_t count);
bool zelBinxmlWriterAttributeType2ByName(zelBinxmlWriter* writer, const char* name, const uint32_t* values,
                                         uint32_t count);
bool zelBinxmlWriterAttributeType3ByName(zelBinxmlWriter* writer, const char* name, const uint32_t* values,
                                         uint32_t count);
bool zelBinxmlWriterNamedStringByName(zelBinxmlWriter* writer, const char* name, const char* text,
                                      uint32_t length);
// The symbol carries the name itself as its text.
bool zelBinxmlWriterSymbolByName(zelBinxmlWriter* writer, const char* name);
