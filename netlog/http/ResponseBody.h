#pragma once

#include "foundation/Array.h"

namespace TinyHttp
{

// The byte buffer of a response body, handed to the owner as the RefArray it is. Storage of 1 MiB and
// more is memory mapped for the buffer alone, so that a body whose size is not announced grows by moving
// its pages (mremap) instead of copying its bytes, and gives back its spare room the same way; smaller
// storage comes from the allocation hooks like that of any array.
class ResponseBody : public TarnUtil::RefArray<unsigned char>
{
public:
    static constexpr int kMappedBytes = 1 << 20;

    ResponseBody() = default;
    ~ResponseBody() override;
    ResponseBody(const ResponseBody&) = delete;
    ResponseBody& operator=(const ResponseBody&) = delete;

    // Room for exactly capacity bytes when there is less; the bytes stay.
    void Grow(int capacity);
    // Gives back the room beyond the count: always for mapped storage (no copy), and for heap storage
    // when more than an eighth is spare (one copy).
    void Trim();

protected:
    unsigned char* Allocate(int count, int& capacity, bool exact) override;
    void Free(unsigned char* storage, int capacity) override;
};

} // namespace TinyHttp
