// BXL2 binary XML: the parts of the format shared by the writer and the reader.
//
// A stream is a sequence of documents. Each document is an 8-byte header ("BXL2", a 16-bit version, 16 zero
// bits) followed by nodes that start at multiples of 4. A node is a kind byte, a data-type byte and a 16-bit
// size (header plus payload, without the padding), then a 32-bit name hash for the named kinds, then the
// payload, then zero bytes up to the next multiple of 4. Every number is big-endian on the wire.
#pragma once

#include <cstddef>
#include <cstdint>

#define ZEL_BINXML_NODE_MAX_SIZE 0xFFFCu
#define ZEL_BINXML_HEADER_SIZE 8u
#define ZEL_BINXML_VERSION 1u

enum zelBinxmlNodeKind
{
    ZEL_BINXML_BEGIN_ELEMENT = 1,
    ZEL_BINXML_END_ELEMENT = 2,
    ZEL_BINXML_ATTRIBUTE = 3,
    ZEL_BINXML_TEXT = 4,
    ZEL_BINXML_STRING = 5,
    ZEL_BINXML_NAMED_STRING = 6,
    ZEL_BINXML_SYMBOL = 7,
    ZEL_BINXML_BEGIN_SYMBOL_TABLE = 8,
    ZEL_BINXML_END_SYMBOL_TABLE = 9,
    ZEL_BINXML_END_DOCUMENT = 10,
};

enum zelBinxmlDataType
{
    ZEL_BINXML_TYPE_NONE = 0,
    ZEL_BINXML_TYPE_1 = 1, // arrays of 32-bit values
    ZEL_BINXML_TYPE_2 = 2, // (the Kivra protocol uses type 2 for unsigned numbers)
    ZEL_BINXML_TYPE_3 = 3,
    ZEL_BINXML_TYPE_STRING = 4, // NUL-terminated bytes, the NUL counted in the size
    ZEL_BINXML_TYPE_RAW = 5,
};

// Largest payloads of one unnamed node.
#define ZEL_BINXML_MAX_STRING_CHARS 65524u // plus its NUL
#define ZEL_BINXML_MAX_RAW_BYTES 65528u
#define ZEL_BINXML_MAX_VALUES 16382u

// True for the kinds that carry a name hash after the node header (1, 3, 6, 7).
bool zelBinxmlKindIsNamed(unsigned kind);

// CRC-32 (reflected polynomial 0xEDB88320, initial value all ones, result complemented) of the name's bytes.
uint32_t zelBinxmlHashName(const char* name);
uint32_t zelBinxmlHashBytes(const void* bytes, size_t length);

// Programming errors: prints "ASSERTION AT <file>: <line>" on the standard error stream and stops.
[[noreturn]] void zelBinxmlAssertionFailed(const char* file, int line);
#define ZEL_BINXML_ASSERT(condition)                                                                         \
    do                                                                                                       \
    {                                                                                                        \
        if (!(condition))                                                                                    \
            zelBinxmlAssertionFailed(__FILE__, __LINE__);                                                    \
    } while (0)
