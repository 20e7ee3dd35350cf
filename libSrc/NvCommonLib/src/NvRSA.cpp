/*
 * Loads RSA keys from PEM text, runs RSA operations on byte buffers through OpenSSL and converts
 * bytes to and from Base64. A loader checks the PEM label, strips the markers, decodes the body
 * and parses the DER into a holder with its own reference to the key. The cryptor passes that key
 * to run(), which serves all four operations with PKCS#1 v1.5 padding. NvRSA chains the steps:
 * load a public key, encrypt, encode the result. Loading failures come back as null pointers,
 * cryptor failures as nullopt with an optional KyrError.
 */
#include "NvCommonLib/NvRSA.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <regex>

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

constexpr const char* kCryptorDomain = "KyrCryptorErrorDomain";
// Reported by the overloads that encrypt with a private key or decrypt with a public one.
constexpr const char* kLegacyDomain = "CSSMPublicKeyDecryptorErrorDomain";

// Hands the failure back (with the library's reason, when it gave one) and clears the error queue.
void fail(KyrError* error, const char* domain, const char* what) {
    // Peeking leaves the queue alone, and 0 means the library recorded nothing; the message is
    // then just the caller's text.
    const unsigned long code = ERR_peek_last_error();
    if (error) {
        error->domain = domain;
        error->code = static_cast<long>(code);
        error->message = what;
        if (code != 0) {
            char reason[256];
            ERR_error_string_n(code, reason, sizeof reason);
            error->message += ": ";
            error->message += reason;
        }
    }
    ERR_clear_error();
}

enum class Op { Encrypt, Decrypt, Sign, VerifyRecover };

// Sets up a fresh context for each call, then runs the operation twice: once to learn the buffer
// size and once to write the result. The key is borrowed and stays with the caller.
std::optional<KyrBytes> run(Op op, const KyrBytes& in, EVP_PKEY* key, KyrError* error, const char* domain) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx) {
        fail(error, domain, "cannot create the key context");
        return std::nullopt;
    }
    int rc = 0;
    switch (op) {
        case Op::Encrypt: rc = EVP_PKEY_encrypt_init(ctx.get()); break;
        case Op::Decrypt: rc = EVP_PKEY_decrypt_init(ctx.get()); break;
        case Op::Sign: rc = EVP_PKEY_sign_init(ctx.get()); break;
        case Op::VerifyRecover: rc = EVP_PKEY_verify_recover_init(ctx.get()); break;
    }
    // The padding can only be set once an init call has fixed the operation, so the order of the
    // two checks matters.
    if (rc <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
        fail(error, domain, "cannot prepare the RSA operation");
        return std::nullopt;
    }
    auto call = [&](unsigned char* out, size_t* outLen) {
        switch (op) {
            case Op::Encrypt: return EVP_PKEY_encrypt(ctx.get(), out, outLen, in.data(), in.size());
            case Op::Decrypt: return EVP_PKEY_decrypt(ctx.get(), out, outLen, in.data(), in.size());
            case Op::Sign: return EVP_PKEY_sign(ctx.get(), out, outLen, in.data(), in.size());
            case Op::VerifyRecover: return EVP_PKEY_verify_recover(ctx.get(), out, outLen, in.data(), in.size());
        }
        return 0;
    };
    size_t outLen = 0;
    // With a null buffer the call only reports an upper bound for the output, such as 256 bytes
    // for a 2048-bit key.
    if (call(nullptr, &outLen) <= 0) {
        fail(error, domain, "RSA operation failed");
        return std::nullopt;
    }
    KyrBytes out(outLen);
    if (call(out.data(), &outLen) <= 0) {
        fail(error, domain, "RSA operation failed");
        return std::nullopt;
    }
    // The second call stored the real length. Decrypting a 5-byte message with a 2048-bit key
    // fills 5 of the 256 bytes, and the rest must go.
    out.resize(outLen);
    return out;
}

const std::regex& headerRegex() {
    // The optional "RSA " makes this match four labels; whether the label is the wanted one is
    // decided in verifyHeader().
    static const std::regex r("-----BEGIN (RSA )?(PUBLIC|PRIVATE) KEY-----");
    return r;
}
const std::regex& footerRegex() {
    static const std::regex r("-----END (RSA )?(PUBLIC|PRIVATE) KEY-----");
    return r;
}

// PKCS#1 keys are a sequence of integers only (a PKCS#8 key holds an algorithm sequence).
bool isPKCS1(const KyrBytes& der) {
    const unsigned char* p = der.data();
    ASN1_SEQUENCE_ANY* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size()));
    if (!seq) {
        ERR_clear_error();
        return false;
    }
    const int n = sk_ASN1_TYPE_num(seq);
    bool integers = n >= 2;
    // Stops at the first element that is not an integer. An X.509 public key starts with its
    // algorithm sequence, so it fails at i = 0.
    for (int i = 0; i < n && integers; ++i) integers = ASN1_TYPE_get(sk_ASN1_TYPE_value(seq, i)) == V_ASN1_INTEGER;
    sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
    return integers;
}

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    // Covers '=' too, so the decoder has to deal with padding before it asks for a value.
    return -1;
}

}  // namespace

// Base64

std::string KyrBase64::base64StringFromData(const KyrBytes& data) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Three bytes become four 6-bit indexes: "Man" is 0x4D616E, split into 19, 22, 5 and 46, which
    // gives "TWFu".
    for (; i + 3 <= data.size(); i += 3) {
        const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One or two bytes left over still make a full group of four: "M" gives "TQ==" and "Ma" gives
    // "TWE=".
    if (const std::size_t rest = data.size() - i; rest > 0) {
        const std::uint32_t v = (data[i] << 16) | (rest == 2 ? data[i + 1] << 8 : 0);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Strict decoder: line breaks, blanks and unpadded text are refused. Empty text is valid and gives
// an empty buffer, not nullopt.
std::optional<KyrBytes> KyrBase64::dataFromBase64String(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    KyrBytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // Padding counts only in the third and fourth place of the final group. Elsewhere '='
            // falls through and is refused as an unknown character.
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++padding;
                continue;
            }
            if (padding > 0) return std::nullopt;  // data after padding
            v[k] = base64Value(c);
            if (v[k] < 0) return std::nullopt;
        }
        // Padded places add zero bits and their bytes are not written: "TQ==" gives 0x4D0000, of
        // which only 0x4D is kept.
        const std::uint32_t bits = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out.push_back(static_cast<std::uint8_t>(bits >> 16));
        if (padding < 2) out.push_back(static_cast<std::uint8_t>(bits >> 8));
        if (padding < 1) out.push_back(static_cast<std::uint8_t>(bits));
    }
    return out;
}

// Key holders

KyrKey::KyrKey(evp_pkey_st* key) : mKey(key) {
    // Adds a reference of its own, which the destructor gives back; the caller still has to
    // release the one it holds.
    if (mKey) EVP_PKEY_up_ref(mKey);
}

KyrKey::~KyrKey() { EVP_PKEY_free(mKey); }

// Loader

bool KyrKeyLoader::verifyHeader(std::string_view header, std::string_view footer, std::string_view key) const {
    std::match_results<std::string_view::const_iterator> begin;
    std::match_results<std::string_view::const_iterator> end;
    const bool hasBegin = std::regex_search(key.begin(), key.end(), begin, headerRegex());
    const bool hasEnd = std::regex_search(key.begin(), key.end(), end, footerRegex());
    if (!hasBegin && !hasEnd) return true;  // a bare Base64 body
    // A begin marker without its end, or the reverse, means the text is incomplete.
    if (hasBegin != hasEnd) return false;
    // Both labels must be the ones the caller asked for, so "RSA PUBLIC KEY" text is refused when
    // an X.509 "PUBLIC KEY" is wanted.
    return begin.str() == header && end.str() == footer;
}

std::string KyrKeyLoader::strippedPEMKey(std::string_view key) const {
    std::string s(key);
    s = std::regex_replace(s, headerRegex(), "");
    s = std::regex_replace(s, footerRegex(), "");
    // Only line feeds are dropped. Any other character outside the Base64 alphabet stays and makes
    // the decoder refuse the key.
    std::erase(s, '\n');
    return s;
}

std::optional<KyrBytes> KyrKeyLoader::extractKeyData(std::string_view key) const {
    return KyrBase64::dataFromBase64String(strippedPEMKey(key));
}

// Returns a new reference that the caller must free, or null if the bytes are not exactly one RSA
// key of the given form.
evp_pkey_st* KyrKeyLoader::createSecKeyWithData(const KyrBytes& data, Form form) const {
    const unsigned char* p = data.data();
    const long len = static_cast<long>(data.size());
    PkeyPtr key;
    switch (form) {
        case Form::X509Public: key.reset(d2i_PUBKEY(nullptr, &p, len)); break;
        // PKCS#1 only: the RSA structure itself, not a wrapped (PKCS#8) key.
        case Form::RSAPublic:
            if (isPKCS1(data)) key.reset(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, len));
            break;
        case Form::RSAPrivate:
            // d2i_PrivateKey would by itself accept a PKCS#8 wrapping too, hence the check before
            // it.
            if (isPKCS1(data)) key.reset(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len));
            break;
    }
    // The d2i functions move p past what they consumed, so p falls short of the end when bytes
    // follow the key.
    const bool whole = p == data.data() + data.size();
    // Clears what a failed parse left behind; otherwise a later fail() could report it as its own
    // reason.
    ERR_clear_error();
    // One whole structure of an RSA key, nothing after it.
    if (!key || !whole || !EVP_PKEY_is_a(key.get(), "RSA")) return nullptr;
    return key.release();
}

// Runs the checks from cheap to costly and returns null at the first that fails: labels, Base64,
// then the DER structure.
template <class K>
std::shared_ptr<K> KyrKeyLoader::load(std::string_view pem, std::string_view label, Form form) const {
    const std::string header = "-----BEGIN " + std::string(label) + "-----";
    const std::string footer = "-----END " + std::string(label) + "-----";
    if (!verifyHeader(header, footer, pem)) return nullptr;
    auto data = extractKeyData(pem);
    if (!data) return nullptr;
    PkeyPtr key(createSecKeyWithData(*data, form));
    if (!key) return nullptr;
    return std::make_shared<K>(key.get());  // takes its own reference
}

std::shared_ptr<KyrPublicKey> KyrKeyLoader::loadX509PEMPublicKey(std::string_view pem) const {
    return load<KyrPublicKey>(pem, "PUBLIC KEY", Form::X509Public);
}

std::shared_ptr<KyrPublicKey> KyrKeyLoader::loadRSAPEMPublicKey(std::string_view pem) const {
    return load<KyrPublicKey>(pem, "RSA PUBLIC KEY", Form::RSAPublic);
}

std::shared_ptr<KyrPrivateKey> KyrKeyLoader::loadRSAPEMPrivateKey(std::string_view pem) const {
    return load<KyrPrivateKey>(pem, "RSA PRIVATE KEY", Form::RSAPrivate);
}

// Cryptor

std::optional<KyrBytes> KyrCryptor::encryptData(const KyrBytes& data, const KyrPublicKey& key, KyrError* error) const {
    // The padding takes at least 11 bytes, so a 2048-bit key encrypts up to 256 - 11 = 245 bytes;
    // longer data fail with an error.
    return run(Op::Encrypt, data, key.secKeyRef(), error, kCryptorDomain);
}

std::optional<KyrBytes> KyrCryptor::decryptData(const KyrBytes& data, const KyrPrivateKey& key, KyrError* error) const {
    return run(Op::Decrypt, data, key.secKeyRef(), error, kCryptorDomain);
}

std::optional<KyrBytes> KyrCryptor::encryptData(const KyrBytes& data, const KyrPrivateKey& key, KyrError* error) const {
    // With no digest set, signing pads the data as they are and applies the private key, under the
    // same 11-byte limit.
    return run(Op::Sign, data, key.secKeyRef(), error, kLegacyDomain);
}

std::optional<KyrBytes> KyrCryptor::decryptData(const KyrBytes& data, const KyrPublicKey& key, KyrError* error) const {
    // Undoes the private-key overload above: it applies the public key, checks the padding and
    // returns the data that were signed.
    return run(Op::VerifyRecover, data, key.secKeyRef(), error, kLegacyDomain);
}

// NvRSA

std::optional<std::string> NvRSA::encryptRSABase64WithKey(std::string_view key, std::string_view data) {
    auto publicKey = KyrKeyLoader().loadX509PEMPublicKey(key);
    // A key that does not load and an encryption that fails both end in nullopt; no KyrError is
    // passed on to tell them apart.
    if (!publicKey) return std::nullopt;
    const KyrBytes plain(data.begin(), data.end());
    auto cipher = KyrCryptor().encryptData(plain, *publicKey);
    if (!cipher) return std::nullopt;
    return KyrBase64::base64StringFromData(*cipher);
}

std::string NvRSA::base64(const KyrBytes& data) { return KyrBase64::base64StringFromData(data); }
