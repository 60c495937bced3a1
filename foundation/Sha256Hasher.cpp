/*
 * Streams data through one OpenSSL EVP context, which the constructor allocates and Reset arms for
 * SHA-256; Finalize writes the result into a member array and returns a reference to it.
 */
#include "foundation/Sha256Hasher.h"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

Sha256Hasher::Sha256Hasher() : m_context(EVP_MD_CTX_new())
{
    // Finalize writes through the raw data pointer, so the 32 elements have to exist beforehand.
    m_digest.SetCount(32);
    std::memset(m_digest.GetData(), 0, 32);
    Reset();
}

Sha256Hasher::~Sha256Hasher()
{
    OPENSSL_cleanse(m_digest.GetData(), 32);
    EVP_MD_CTX_free(m_context); // clears the context before freeing it
}

void Sha256Hasher::Update(const void* data, int length)
{
    if (m_context != nullptr && data != nullptr && length > 0)
    {
        EVP_DigestUpdate(m_context, data, static_cast<size_t>(length));
    }
}

const Sha256Hasher::Digest& Sha256Hasher::Finalize()
{
    unsigned int written = 0;
    if (m_context != nullptr)
    {
        EVP_DigestFinal_ex(m_context, m_digest.GetData(), &written);
    }
    return m_digest;
}

void Sha256Hasher::Reset()
{
    if (m_context != nullptr)
    {
        EVP_DigestInit_ex(m_context, EVP_sha256(), nullptr);
    }
}
