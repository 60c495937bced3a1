#pragma once

#include "foundation/Array.h"

namespace TinyHttp
{

// The byte buffer of a response body, handed to the owner as the RefArray it is. Its storage comes from
// the C heap through realloc, so that a body whose size is not announced grows and gives back its spare
// room without copying where the heap can avoid it (large blocks are remapped, not copied).
class ResponseBody : public TarnUtil::RefArray<unsigned char>
{
public:
    ResponseBody() = default;
    ~ResponseBody() override;
    ResponseBody(const ResponseBody&) = delete;
    ResponseBody& operator=(const ResponseBody&) = delete;

    // Room for exactly capacity bytes when there is less; the bytes stay.
    void Grow(int capacity);
    // Gives back the room beyond the count.
    void Trim();

protected:
    unsigned char* Allocate(int count, int& capacity, bool exact) override;
    void Free(unsigned char* storage, int capacity) override;
};

} // namespace TinyHttp
