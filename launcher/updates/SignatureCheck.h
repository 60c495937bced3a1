#pragma once

#include <memory>
#include <string>

// Files that the launcher downloads or starts as program code end with a 128-byte RSA signature: a
// 1024-bit number s, most significant byte first. With the publisher's public key (modulus n, exponent 3)
// the block m = s^3 mod n, written as 128 bytes, must hold at byte 1 a value of at least 20 and at bytes 2
// to 21 the SHA-1 digest of the bytes before the signature. Byte 0 and bytes 22 to 127 are not examined.

struct evp_pkey_st;

// A public key for the check: RSA with a 1024-bit modulus and exponent 3.
class SignatureKey
{
public:
    ~SignatureKey();
    SignatureKey(const SignatureKey&) = delete;
    SignatureKey& operator=(const SignatureKey&) = delete;

    // From PEM text ("PUBLIC KEY" or "RSA PUBLIC KEY"). Null, with the reason in error, for anything that
    // is not such a key.
    static std::unique_ptr<SignatureKey> FromPem(const std::string& pem, std::string* error);
    // From a PEM file.
    static std::unique_ptr<SignatureKey> FromFile(const char* path, std::string* error);

    evp_pkey_st* Get() const { return m_key; }

private:
    explicit SignatureKey(evp_pkey_st* key) : m_key(key) {}
    evp_pkey_st* m_key;
};

// The file beside the program that holds the publisher's public key: "SignatureKey.pem".
std::string DefaultSignatureKeyPath();

// Sets the key that ValidateSignature uses (null: none, so every check fails). Without a call, the key is
// read from DefaultSignatureKeyPath at the first check.
void SetSignatureKey(std::shared_ptr<const SignatureKey> key);

// Whether data (payload and signature) is genuine by key. When payloadLength is given it first receives
// length - 128, in every case. Any failure (no key, too short, a signature not below the modulus, a
// library error) counts as not genuine. Logs nothing.
bool ValidateSignature(const SignatureKey* key, const void* data, int length, int* payloadLength);
// The same with the key set by SetSignatureKey or read from the default file.
bool ValidateSignature(const void* data, int length, int* payloadLength);
