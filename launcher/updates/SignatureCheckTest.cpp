#include "launcher/updates/SignatureCheck.h"
#include "launcher/updates/UpdateTestSupport.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using UpdateTestSupport::kTestPrivateKey;
using UpdateTestSupport::kTestPublicKey;

// More keys made with "openssl genrsa -3 1024" (and one with the default exponent, one of 2048 bits), used
// only by these tests; the first is the shared test key's public key in PKCS#1 form.
const char kTestPublicKeyPkcs1[] = "-----BEGIN RSA PUBLIC KEY-----\n"
                                   "MIGHAoGBAMVHxTPAKU4+s9k+7CJ5aBRsPDoaukn7Ek8oWzoSjZUYPUbaB4U5xEXN\n"
                                   "kD//TvEQQ17iTuMGOR5hmXlt4YoVu5u3i0FTDOGfJ2EQnsKJ7o8lDkaJqtGk8uWB\n"
                                   "s/szY7bHzvvVvVQU9CH3nzpm6C66bLvKCfIfieEOyMEMww0suz+NAgED\n"
                                   "-----END RSA PUBLIC KEY-----\n";
const char kOtherPublicKey[] = "-----BEGIN PUBLIC KEY-----\n"
                               "MIGdMA0GCSqGSIb3DQEBAQUAA4GLADCBhwKBgQCwE+u409P3ynZqq+kXaoaOnhv5\n"
                               "SM+dxzEs37falY+dkwtqhIMEwc7K1W9ZawK0MXTRDyKWZc31++CdYzGVuM5tx348\n"
                               "vBWeo1wCD1of9iBCrZgz3F8reVuSM3ml/1RK0nnLo/5JDFCxqHzf0YGLKZRsPoOz\n"
                               "Xl1m45GxYFn7pefLfQIBAw==\n"
                               "-----END PUBLIC KEY-----\n";
const char kExponent65537PublicKey[] = "-----BEGIN PUBLIC KEY-----\n"
                                       "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDquP+yYOkkpGK0PAGcJvZqcVwm\n"
                                       "AVvWuG+C+AFQBg+7LSivV3mvANXxd/WHZ1Iey+6i4dunXpOzZWKaUJ2aRmvcNiMS\n"
                                       "yrIOZw6a5rzgIfKwlfMH2ntzl3H8hX6AMqJ54Z+wNjjElIGDVGtfCZe25jLSAW/G\n"
                                       "SBnn8hAGziRu6TnACwIDAQAB\n"
                                       "-----END PUBLIC KEY-----\n";
const char k2048BitPublicKey[] = "-----BEGIN PUBLIC KEY-----\n"
                                 "MIIBIDANBgkqhkiG9w0BAQEFAAOCAQ0AMIIBCAKCAQEApcYntXnya5bA0V66fVDl\n"
                                 "sPpDpVEuLNgviXVimJC8tqRNiVreDJogFDJNbJ2ctYI/VnSo7cjNU1owSyrYu2Tu\n"
                                 "Qk3Jgdtjf7NuEFai54hIsciiYOBW5kfuaEMA071C8gCFJYNvLpj3PfYd1wn/tp9V\n"
                                 "pysd2c3AaMBU2uDLc5W52ZHEX4GvdtlDE2irzXBojBlVrXNTxmQXqNvtyNgX3W30\n"
                                 "d5gI9YJDOuEfVLgrKhw/1wh8w6l5+HSlGx6X+CfmfHNXBuZp+jOaPA29DifVn7tv\n"
                                 "i75G9yH41j80N8rgsfbb9yhVPmtTvvGFXgT2O2Sm8eLj3wtI5HeRCAzRTrUiN2Mj\n"
                                 "7QIBAw==\n"
                                 "-----END PUBLIC KEY-----\n";

// The test key's modulus, most significant byte first.
const char kTestModulusHex[] =
    "c547c533c0294e3eb3d93eec227968146c3c3a1aba49fb124f285b3a128d95183d46da078539c445"
    "cd903fff4ef110435ee24ee306391e6199796de18a15bb9bb78b41530ce19f2761109ec289ee8f"
    "250e4689aad1a4f2e581b3fb3363b6c7cefbd5bd5414f421f79f3a66e82eba6cbbca09f21f89e1"
    "0ec8c10cc30d2cbb3f8d";

// A genuine file, signed with Python: block = 00 14 || SHA-1(payload) || 106 bytes of 0x5A, signature =
// pow(block, d, n) as 128 big-endian bytes.
const char kSignedPayload[] = "Kestrix signed payload\n";
const char kSignatureHex[] = "81d24efbf979deffb2d09282723cbc73b9a5569f80e715ff6522da9a3d0ec8d5"
                             "509546093bd6069eb39d63d15d3ce6ae7149c2c6e37220f1995565cc23217e64"
                             "78f6ad240b4c39454d2465c3539067f9d6a72f71bf3cbe1456394597cff09687"
                             "d09024d17216f237594bbf47b601d535f5bb364f3d1bc6b4b80ab5dc44323df2";

std::vector<unsigned char> FromHex(const char* hex)
{
    std::vector<unsigned char> bytes;
    for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2)
    {
        bytes.push_back(static_cast<unsigned char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    }
    return bytes;
}

std::vector<unsigned char> GenuineFile()
{
    std::vector<unsigned char> file(kSignedPayload, kSignedPayload + sizeof(kSignedPayload) - 1);
    const std::vector<unsigned char> signature = FromHex(kSignatureHex);
    file.insert(file.end(), signature.begin(), signature.end());
    return file;
}

std::unique_ptr<SignatureKey> Key(const char* pem)
{
    std::string error;
    auto key = SignatureKey::FromPem(pem, &error);
    EXPECT_NE(key, nullptr) << error;
    return key;
}

// Signs payload with the test's private key: the raw private operation on a block whose byte 0, byte 1
// and bytes 22 to 127 the caller chooses around the payload's SHA-1 digest.
std::vector<unsigned char> SignWithBlock(const std::vector<unsigned char>& payload, unsigned char first,
                                         unsigned char second, unsigned char fill)
{
    std::vector<unsigned char> block(128, fill);
    block[0] = first;
    block[1] = second;
    unsigned int length = 0;
    EVP_Digest(payload.data(), payload.size(), block.data() + 2, &length, EVP_sha1(), nullptr);

    EVP_PKEY* key = nullptr;
    OSSL_DECODER_CTX* decoder =
        OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", nullptr, "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr);
    const auto* text = reinterpret_cast<const unsigned char*>(kTestPrivateKey);
    size_t textLength = sizeof(kTestPrivateKey) - 1;
    EXPECT_EQ(OSSL_DECODER_from_data(decoder, &text, &textLength), 1);
    OSSL_DECODER_CTX_free(decoder);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
    std::vector<unsigned char> signature(128);
    size_t signatureLength = signature.size();
    EXPECT_EQ(EVP_PKEY_sign_init(context), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(context, RSA_NO_PADDING), 1);
    EXPECT_EQ(EVP_PKEY_sign(context, signature.data(), &signatureLength, block.data(), block.size()), 1);
    EVP_PKEY_CTX_free(context);
    EVP_PKEY_free(key);

    std::vector<unsigned char> file = payload;
    file.insert(file.end(), signature.begin(), signature.end());
    return file;
}

bool Validate(const SignatureKey* key, const std::vector<unsigned char>& file, int* payloadLength = nullptr)
{
    return ValidateSignature(key, file.data(), static_cast<int>(file.size()), payloadLength);
}

TEST(SignatureCheckTest, GenuineFileIsAcceptedAndEveryTamperingRejected)
{
    const auto key = Key(kTestPublicKey);
    const auto pkcs1 = Key(kTestPublicKeyPkcs1);
    const auto other = Key(kOtherPublicKey);
    const std::vector<unsigned char> genuine = GenuineFile();
    const int payload = static_cast<int>(sizeof(kSignedPayload) - 1);

    int payloadLength = -1;
    EXPECT_TRUE(Validate(key.get(), genuine, &payloadLength));
    EXPECT_EQ(payloadLength, payload);
    EXPECT_TRUE(Validate(pkcs1.get(), genuine));
    EXPECT_FALSE(Validate(other.get(), genuine)); // wrong key
    EXPECT_FALSE(Validate(nullptr, genuine));     // no key

    for (size_t at : {size_t(0), size_t(payload / 2), size_t(payload - 1)})
    {
        std::vector<unsigned char> tampered = genuine;
        tampered[at] ^= 0x01;
        EXPECT_FALSE(Validate(key.get(), tampered)) << "payload byte " << at;
    }
    for (size_t at : {size_t(payload), size_t(payload + 64), genuine.size() - 1})
    {
        std::vector<unsigned char> tampered = genuine;
        tampered[at] ^= 0x80;
        EXPECT_FALSE(Validate(key.get(), tampered)) << "signature byte " << at;
    }

    // Cut short or grown: the last 128 bytes are then no longer the signature.
    std::vector<unsigned char> truncated(genuine.begin(), genuine.end() - 1);
    EXPECT_FALSE(Validate(key.get(), truncated, &payloadLength));
    EXPECT_EQ(payloadLength, payload - 1);
    std::vector<unsigned char> grown = genuine;
    grown.push_back(0);
    EXPECT_FALSE(Validate(key.get(), grown));
}

TEST(SignatureCheckTest, TooShortBuffersAreRejectedWithTheirPayloadLength)
{
    const auto key = Key(kTestPublicKey);
    const std::vector<unsigned char> genuine = GenuineFile();
    struct Case
    {
        int length;
        int payloadLength;
    };
    for (const Case& c : {Case{128, 0}, Case{127, -1}, Case{0, -128}, Case{-5, -133}})
    {
        int payloadLength = 99;
        EXPECT_FALSE(
            ValidateSignature(key.get(), genuine.data() + genuine.size() - 128, c.length, &payloadLength));
        EXPECT_EQ(payloadLength, c.payloadLength) << c.length;
    }
    int payloadLength = 99;
    EXPECT_FALSE(ValidateSignature(key.get(), nullptr, 200, &payloadLength));
    EXPECT_EQ(payloadLength, 72);
}

TEST(SignatureCheckTest, SignatureNotBelowTheModulusIsRejected)
{
    // s + n gives the same block as s, so only the range check rejects it. Find a payload whose genuine
    // signature leaves room for n below 2^1024.
    const auto key = Key(kTestPublicKey);
    const std::vector<unsigned char> modulus = FromHex(kTestModulusHex);
    BIGNUM* n = BN_bin2bn(modulus.data(), 128, nullptr);
    std::vector<unsigned char> shifted;
    for (unsigned char round = 0; round < 200 && shifted.empty(); ++round)
    {
        const std::vector<unsigned char> payload = {'x', round};
        const std::vector<unsigned char> file = SignWithBlock(payload, 0, 20, 0);
        BIGNUM* sum = BN_bin2bn(file.data() + payload.size(), 128, nullptr);
        BN_add(sum, sum, n);
        if (BN_num_bytes(sum) <= 128)
        {
            ASSERT_TRUE(Validate(key.get(), file));
            shifted = payload;
            shifted.resize(payload.size() + 128);
            BN_bn2binpad(sum, shifted.data() + payload.size(), 128);
        }
        BN_free(sum);
    }
    BN_free(n);
    ASSERT_FALSE(shifted.empty());
    EXPECT_FALSE(Validate(key.get(), shifted));

    std::vector<unsigned char> equal(kSignedPayload, kSignedPayload + sizeof(kSignedPayload) - 1);
    equal.insert(equal.end(), modulus.begin(), modulus.end());
    EXPECT_FALSE(Validate(key.get(), equal));
}

TEST(SignatureCheckTest, OnlyTheLengthByteAndTheDigestOfTheBlockCount)
{
    const auto key = Key(kTestPublicKey);
    const std::vector<unsigned char> payload = {'p', 'l', 'u', 'g', '-', 'i', 'n', 0, 1, 2};
    struct Case
    {
        unsigned char first;
        unsigned char second;
        unsigned char fill;
        bool accepted;
    };
    const Case cases[] = {
        {0x00, 20, 0x00, true},   {0x00, 20, 0xFF, true},  {0x01, 21, 0x37, true},
        {0x00, 0xFF, 0xA5, true}, {0x00, 19, 0x00, false}, {0x00, 0, 0x00, false},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(Validate(key.get(), SignWithBlock(payload, c.first, c.second, c.fill)), c.accepted)
            << int(c.first) << " " << int(c.second) << " " << int(c.fill);
    }
}

TEST(SignatureCheckTest, KeysOtherThan1024BitsWithExponent3AreRefused)
{
    std::string error;
    for (const char* pem :
         {kExponent65537PublicKey, k2048BitPublicKey, "", "-----BEGIN PUBLIC KEY-----\nAAAA\n"})
    {
        error.clear();
        EXPECT_EQ(SignatureKey::FromPem(pem, &error), nullptr);
        EXPECT_FALSE(error.empty());
    }
    EXPECT_EQ(SignatureKey::FromFile("/nonexistent/SignatureKey.pem", &error), nullptr);
}

TEST(SignatureCheckTest, ProcessKeyComesFromTheSetting)
{
    const std::vector<unsigned char> genuine = GenuineFile();
    char path[] = "/tmp/signature-key-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, kTestPublicKey, sizeof(kTestPublicKey) - 1),
              static_cast<ssize_t>(sizeof(kTestPublicKey) - 1));
    close(fd);
    std::string error;
    std::shared_ptr<const SignatureKey> fromFile = SignatureKey::FromFile(path, &error);
    std::remove(path);
    ASSERT_NE(fromFile, nullptr) << error;

    SetSignatureKey(fromFile);
    EXPECT_TRUE(ValidateSignature(genuine.data(), static_cast<int>(genuine.size()), nullptr));
    SetSignatureKey(nullptr);
    EXPECT_FALSE(ValidateSignature(genuine.data(), static_cast<int>(genuine.size()), nullptr));
    EXPECT_TRUE(DefaultSignatureKeyPath().ends_with("/SignatureKey.pem"));
}

} // namespace
