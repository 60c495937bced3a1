#include "launcher/updates/SignatureCheck.h"

#include "foundation/String.h"
#include "foundation/System.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <mutex>

namespace
{

constexpr int kSignatureBytes = 128;
constexpr int kDigestBytes = 20;
constexpr int kMaxKeyFileBytes = 64 * 1024;

std::mutex g_keyLock;
bool g_keyChosen = false;
std::shared_ptr<const SignatureKey> g_key;

std::shared_ptr<const SignatureKey> CurrentKey()
{
    std::lock_guard<std::mutex> lock(g_keyLock);
    if (!g_keyChosen)
    {
        std::string error;
        g_key = SignatureKey::FromFile(DefaultSignatureKeyPath().c_str(), &error);
        g_keyChosen = true;
    }
    return g_key;
}

} // namespace

SignatureKey::~SignatureKey()
{
    EVP_PKEY_free(m_key);
}

std::unique_ptr<SignatureKey> SignatureKey::FromPem(const std::string& pem, std::string* error)
{
    // Both the SubjectPublicKeyInfo form ("PUBLIC KEY") and the PKCS#1 form ("RSA PUBLIC KEY").
    EVP_PKEY* key = nullptr;
    OSSL_DECODER_CTX* decoder =
        OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", nullptr, "RSA", EVP_PKEY_PUBLIC_KEY, nullptr, nullptr);
    const auto* text = reinterpret_cast<const unsigned char*>(pem.data());
    size_t textLength = pem.size();
    const bool decoded = decoder != nullptr && OSSL_DECODER_from_data(decoder, &text, &textLength) == 1;
    OSSL_DECODER_CTX_free(decoder);
    ERR_clear_error();
    if (!decoded || key == nullptr)
    {
        EVP_PKEY_free(key);
        *error = "no RSA public key in the text";
        return nullptr;
    }
    std::unique_ptr<SignatureKey> result(new SignatureKey(key));
    if (!EVP_PKEY_is_a(key, "RSA") || EVP_PKEY_get_bits(key) != kSignatureBytes * 8)
    {
        *error = "not a 1024-bit RSA key";
        return nullptr;
    }
    BIGNUM* exponent = nullptr;
    const bool exponentThree =
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &exponent) == 1 && BN_is_word(exponent, 3);
    BN_free(exponent);
    if (!exponentThree)
    {
        *error = "the key's public exponent is not 3";
        return nullptr;
    }
    return result;
}

std::unique_ptr<SignatureKey> SignatureKey::FromFile(const char* path, std::string* error)
{
    struct stat info;
    std::ifstream file;
    if (path != nullptr && stat(path, &info) == 0 && S_ISREG(info.st_mode))
    {
        file.open(path, std::ios::binary);
    }
    if (!file.is_open())
    {
        *error = std::string("cannot open ") + (path ? path : "");
        return nullptr;
    }
    std::string text;
    char buffer[4096];
    while (file.read(buffer, sizeof(buffer)) || file.gcount() > 0)
    {
        text.append(buffer, static_cast<size_t>(file.gcount()));
        if (text.size() > kMaxKeyFileBytes)
        {
            *error = std::string(path) + " is too large for a key file";
            return nullptr;
        }
    }
    return FromPem(text, error);
}

std::string DefaultSignatureKeyPath()
{
    TarnUtil::StringFixed<512> program;
    if (!TarnUtil::GetModulePath(program))
    {
        return "SignatureKey.pem";
    }
    std::string path = program.c_str();
    const size_t slash = path.rfind('/');
    return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "SignatureKey.pem";
}

void SetSignatureKey(std::shared_ptr<const SignatureKey> key)
{
    std::lock_guard<std::mutex> lock(g_keyLock);
    g_key = std::move(key);
    g_keyChosen = true;
}

bool ValidateSignature(const SignatureKey* key, const void* data, int length, int* payloadLength)
{
    const long long payload = static_cast<long long>(length) - kSignatureBytes;
    if (payloadLength != nullptr)
    {
        *payloadLength = static_cast<int>(payload);
    }
    if (key == nullptr || data == nullptr || payload <= 0)
    {
        return false;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_Digest(bytes, static_cast<size_t>(payload), digest, &digestLength, EVP_sha1(), nullptr) != 1 ||
        digestLength != kDigestBytes)
    {
        return false;
    }

    // m = s^3 mod n without padding; the library refuses a signature that is not below the modulus.
    unsigned char block[kSignatureBytes];
    size_t blockLength = sizeof(block);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key->Get(), nullptr);
    const bool recovered =
        context != nullptr && EVP_PKEY_verify_recover_init(context) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(context, RSA_NO_PADDING) == 1 &&
        EVP_PKEY_verify_recover(context, block, &blockLength, bytes + payload, kSignatureBytes) == 1;
    EVP_PKEY_CTX_free(context);
    ERR_clear_error();
    if (!recovered || blockLength != sizeof(block))
    {
        return false;
    }
    return block[1] >= kDigestBytes && std::memcmp(block + 2, digest, kDigestBytes) == 0;
}

bool ValidateSignature(const void* data, int length, int* payloadLength)
{
    const std::shared_ptr<const SignatureKey> key = CurrentKey();
    return ValidateSignature(key.get(), data, length, payloadLength);
}
