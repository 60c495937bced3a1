#pragma once

#include "foundation/Array.h"

struct evp_md_ctx_st;

// SHA-256 digests of data given in pieces.
class Sha256Hasher
{
public:
    using Digest = TarnUtil::Array<unsigned char, 32, 0>;

    Sha256Hasher();
    ~Sha256Hasher();
    Sha256Hasher(const Sha256Hasher&) = delete;
    Sha256Hasher& operator=(const Sha256Hasher&) = delete;

    void Update(const void* data, int length);
    // Completes the digest; Reset must be called before the hasher computes another one.
    const Digest& Finalize();
    // Starts a new computation; the digest keeps its bytes until the next Finalize.
    void Reset();

private:
    Digest m_digest;
    evp_md_ctx_st* m_context;
};
