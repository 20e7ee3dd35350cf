#pragma once
// RSA public-key encryption (PKCS#1 v1.5) of short texts with a key given in PEM form, the key
// holders and cipher beneath it, and Base64. Each call makes its own loader and cryptor; any thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "NvCommonLib/NvCommonLibExport.h"

struct evp_pkey_st;

using KyrBytes = std::vector<std::uint8_t>;

// Why a cipher operation failed.
struct KyrError {
    std::string domain;
    long code = 0;
    std::string message;
};

class NVCOMMONLIB_EXPORT KyrBase64 {
public:
    // Standard alphabet with "+" and "/", "=" padding, no line breaks.
    static std::string base64StringFromData(const KyrBytes& data);
    // Nothing when the text holds anything but Base64 characters or is not padded to whole groups.
    static std::optional<KyrBytes> dataFromBase64String(std::string_view text);
};

// Holds one key (an extra reference, released on destruction).
class NVCOMMONLIB_EXPORT KyrKey {
public:
    explicit KyrKey(evp_pkey_st* key);
    ~KyrKey();
    KyrKey(const KyrKey&) = delete;
    KyrKey& operator=(const KyrKey&) = delete;
    evp_pkey_st* secKeyRef() const { return mKey; }

private:
    evp_pkey_st* mKey;
};

class NVCOMMONLIB_EXPORT KyrPublicKey : public KyrKey {
public:
    using KyrKey::KyrKey;
};

class NVCOMMONLIB_EXPORT KyrPrivateKey : public KyrKey {
public:
    using KyrKey::KyrKey;
};

// Reads PEM keys: a Base64 body between a begin and an end marker line. Marker lines must be those of
// the expected form (a text with neither is read as a bare body); line feeds are the only line breaks
// allowed, so a body with carriage returns or blanks does not load.
class NVCOMMONLIB_EXPORT KyrKeyLoader {
public:
    // "PUBLIC KEY": X.509 SubjectPublicKeyInfo of an RSA key.
    std::shared_ptr<KyrPublicKey> loadX509PEMPublicKey(std::string_view pem) const;
    // "RSA PUBLIC KEY": PKCS#1 RSAPublicKey.
    std::shared_ptr<KyrPublicKey> loadRSAPEMPublicKey(std::string_view pem) const;
    // "RSA PRIVATE KEY": PKCS#1 RSAPrivateKey.
    std::shared_ptr<KyrPrivateKey> loadRSAPEMPrivateKey(std::string_view pem) const;

private:
    enum class Form { X509Public, RSAPublic, RSAPrivate };
    template <class K>
    std::shared_ptr<K> load(std::string_view pem, std::string_view label, Form form) const;
    bool verifyHeader(std::string_view header, std::string_view footer, std::string_view key) const;
    std::optional<KyrBytes> extractKeyData(std::string_view key) const;
    std::string strippedPEMKey(std::string_view key) const;
    evp_pkey_st* createSecKeyWithData(const KyrBytes& data, Form form) const;
};

// RSA with PKCS#1 v1.5 padding. A plaintext longer than one block (key bytes minus 11) fails.
class NVCOMMONLIB_EXPORT KyrCryptor {
public:
    std::optional<KyrBytes> encryptData(const KyrBytes& data, const KyrPublicKey& key, KyrError* error = nullptr) const;
    std::optional<KyrBytes> decryptData(const KyrBytes& data, const KyrPrivateKey& key, KyrError* error = nullptr) const;
    // The raw private-key operation with PKCS#1 (type 1) padding, and its public-key inverse.
    std::optional<KyrBytes> encryptData(const KyrBytes& data, const KyrPrivateKey& key, KyrError* error = nullptr) const;
    std::optional<KyrBytes> decryptData(const KyrBytes& data, const KyrPublicKey& key, KyrError* error = nullptr) const;
};

class NVCOMMONLIB_EXPORT NvRSA {
public:
    // Base64 of the RSA PKCS#1 v1.5 encryption of the text's UTF-8 bytes under an X.509 PEM public
    // key; nothing when the key does not load or the encryption fails.
    static std::optional<std::string> encryptRSABase64WithKey(std::string_view key, std::string_view data);
    static std::string base64(const KyrBytes& data);
};
