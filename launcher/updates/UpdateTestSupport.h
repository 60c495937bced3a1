#pragma once

// Signed, compressed plug-in packages and the test key pair, for the tests of the signature check, the
// plug-in updater and the update states. The packages are made with liblzma and OpenSSL, independently of the
// code under test.

#include <lzma.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace UpdateTestSupport
{

using Bytes = std::string;

// A test key pair made with "openssl genrsa -3 1024", used only by tests.
inline const char kTestPrivateKey[] = "-----BEGIN PRIVATE KEY-----\n"
                                      "MIICdwIBADANBgkqhkiG9w0BAQEFAASCAmEwggJdAgEAAoGBAMVHxTPAKU4+s9k+\n"
                                      "7CJ5aBRsPDoaukn7Ek8oWzoSjZUYPUbaB4U5xEXNkD//TvEQQ17iTuMGOR5hmXlt\n"
                                      "4YoVu5u3i0FTDOGfJ2EQnsKJ7o8lDkaJqtGk8uWBs/szY7bHzvvVvVQU9CH3nzpm\n"
                                      "6C66bLvKCfIfieEOyMEMww0suz+NAgEDAoGBAIOFLiKAG4l/IpDUnWxQ8A2dfXwR\n"
                                      "0YanYYoa53wMXmNlfi88BQN72C6JCtVU30tgLOnsNJdZe2mWZlDz67Fj0majgpN2\n"
                                      "L+XerkX49taFU1/P6hZOM+Ps4cq16XyhTlu784EVEfnGus8gCCqTAsMP0v2yqrxI\n"
                                      "ukwxBSASJ6ey6X2rAkEA7rQ0H/EG2ewxSGPdP+iCsN5KcFRtWrhy90D6qYntXjeq\n"
                                      "xRrj6dD/BsDROVt/umJEf4Ou3c08gz92ckPkyaiVYQJBANOTMAHUAfc1xtLIo4II\n"
                                      "/LxQ2qQIjmbnwnmUxZfkP8+qD3EHeYEK7EDSKVEIimhN+r6GKNSlMkIBmn9DrNa0\n"
                                      "ba0CQQCfIs1qoK878suFl+jVRax16Yb1jZ48evdPgKcbsUjpenHYvJfxNf9Z1eDQ\n"
                                      "56p8QYL/rR8+iNMCKk721+3bxbjrAkEAjQzKq+Kr+iPZ4dsXrAX90uCRwrBe70Us\n"
                                      "UQ3ZD+1/38a09gT7q1ydgIwbi1sG8DP8fwQbOG4hgVZm/4JzOc2ecwJBANLMXo6l\n"
                                      "gjB0XdDVoHVxs0hF6uODR6O5Po93bfPDrX82QffknE76PEz1ciS6Ft52aMK3o1am\n"
                                      "4+3w7RQbBZeUv8o=\n"
                                      "-----END PRIVATE KEY-----\n";
inline const char kTestPublicKey[] = "-----BEGIN PUBLIC KEY-----\n"
                                     "MIGdMA0GCSqGSIb3DQEBAQUAA4GLADCBhwKBgQDFR8UzwClOPrPZPuwieWgUbDw6\n"
                                     "GrpJ+xJPKFs6Eo2VGD1G2geFOcRFzZA//07xEENe4k7jBjkeYZl5beGKFbubt4tB\n"
                                     "UwzhnydhEJ7Cie6PJQ5GiarRpPLlgbP7M2O2x8771b1UFPQh9586Zuguumy7ygny\n"
                                     "H4nhDsjBDMMNLLs/jQIBAw==\n"
                                     "-----END PUBLIC KEY-----\n";

inline std::string BinDir()
{
    const char* dir = std::getenv("KESTRIX_BIN_DIR");
    return dir ? dir : "bin";
}

inline Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Through a renamed temporary file, so that a library mapped from the old file is never rewritten in place.
inline void WriteFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream(path + ".new", std::ios::binary) << bytes;
    std::filesystem::rename(path + ".new", path);
}

// An LZMA-alone stream made by liblzma, followed by the unpacked size as a big-endian u32.
inline Bytes LzmaPack(const Bytes& plain)
{
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 6);
    lzma_stream stream = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_alone_encoder(&stream, &options), LZMA_OK);
    Bytes out(plain.size() + plain.size() / 2 + 4096, '\0');
    stream.next_in = reinterpret_cast<const uint8_t*>(plain.data());
    stream.avail_in = plain.size();
    stream.next_out = reinterpret_cast<uint8_t*>(out.data());
    stream.avail_out = out.size();
    EXPECT_EQ(lzma_code(&stream, LZMA_FINISH), LZMA_STREAM_END);
    out.resize(stream.total_out);
    lzma_end(&stream);
    uint32_t size = static_cast<uint32_t>(plain.size());
    for (int shift = 24; shift >= 0; shift -= 8)
    {
        out += static_cast<char>((size >> shift) & 0xFF);
    }
    return out;
}

// payload followed by its signature: the block 00 14 || SHA-1(payload) || 106 bytes, raised to the private
// exponent with OpenSSL.
inline Bytes Sign(const Bytes& payload)
{
    unsigned char block[128];
    std::memset(block, 0x5A, sizeof(block));
    block[0] = 0x00;
    block[1] = 0x14;
    SHA1(reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), block + 2);
    BIO* bio = BIO_new_mem_buf(kTestPrivateKey, -1);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_sign_init(context);
    EVP_PKEY_CTX_set_rsa_padding(context, RSA_NO_PADDING);
    unsigned char signature[128];
    size_t length = sizeof(signature);
    EXPECT_EQ(EVP_PKEY_sign(context, signature, &length, block, sizeof(block)), 1);
    EVP_PKEY_CTX_free(context);
    EVP_PKEY_free(key);
    return payload + Bytes(reinterpret_cast<const char*>(signature), length);
}

} // namespace UpdateTestSupport
