/*
 * Tells which node kinds carry a name hash, computes that hash, and ends the process when an
 * assertion fails.
 */
#include "uploader/binxml/binxml_format.h"

#include <cstdio>
#include <cstdlib>

bool zelBinxmlKindIsNamed(unsigned kind)
{
    return kind == ZEL_BINXML_BEGIN_ELEMENT || kind == ZEL_BINXML_ATTRIBUTE ||
           kind == ZEL_BINXML_NAMED_STRING || kind == ZEL_BINXML_SYMBOL;
}

uint32_t zelBinxmlHashBytes(const void* bytes, size_t length)
{
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i)
    {
        crc ^= p[i];
        // 0u - (crc & 1u) is all ones when the low bit is set and 0 otherwise, so the polynomial
        // is applied without a branch.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

uint32_t zelBinxmlHashName(const char* name)
{
    // A null name hashes like an empty one: no byte is fed in, and ~0xFFFFFFFF gives 0.
    if (name == nullptr)
        return zelBinxmlHashBytes("", 0);
    size_t length = 0;
    while (name[length] != '\0')
        ++length;
    return zelBinxmlHashBytes(name, length);
}

void zelBinxmlAssertionFailed(const char* file, int line)
{
    std::fprintf(stderr, "ASSERTION AT %s: %d\n", file, line);
    std::fflush(stderr);
    std::abort();
}
