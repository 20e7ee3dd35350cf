/*
 * Builds a small certificate hierarchy with fresh keys and stores it as PEM: a self-signed
 * authority, one server certificate for the loopback address and two code-signing certificates.
 * The generate method drives the helpers, from key to certificate to PEM text to file. The
 * authority has to be made first, because the other three take their issuer name, authority key
 * identifier and signature from it. A failed check ends the run with an empty result and, if the
 * caller passed a string, a short reason in it.
 */
#include "NvCloudStandIn/StandInCertificates.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>

#include "OpenSslPtr.h"

namespace {

using standinssl::Ptr;

Ptr<EVP_PKEY> makeKey() { return Ptr<EVP_PKEY>(EVP_EC_gen("P-256")); }

// The context names both issuer and subject, because values such as "hash" and "keyid:always" are
// computed from those certificates rather than taken literally. The subject's public key must
// therefore be set before this is called.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    Ptr<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    // X509_add_ext stores its own copy, so the smart pointer still frees ext; -1 appends it after
    // the extensions already present.
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

enum class Kind { Authority, Server, CodeSigner };

// A null issuer makes the certificate self-signed, and issuerKey must then be the certificate's
// own key. Returns null if an extension or the signature fails.
Ptr<X509> makeCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, Kind kind) {
    Ptr<X509> cert(X509_new());
    if (!cert) return nullptr;
    // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // With the top bit cleared, the serial fits 16 DER bytes without a leading zero to keep it
    // positive: a first byte of 0xFF becomes 0x7F.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Validity starts an hour ago, so a peer whose clock runs slightly behind still accepts the
    // certificate, and ends 30 * 24 * 3600 = 2,592,000 seconds from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("CantoraDesk stand-in"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    bool ok = true;
    if (kind == Kind::Authority) {
        // The subject key identifier set here is what "keyid:always" copies into the issued
        // certificates; without it on the authority, adding that extension to them would fail.
        ok = addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
             addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
             addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else if (kind == Kind::CodeSigner) {
        ok = addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
             addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
             addExtension(cert.get(), signer, NID_ext_key_usage, "codeSigning") &&
             addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    } else {
        ok = addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
             addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
             addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
             addExtension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1") &&
             addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    }
    // Signing comes last because the signature covers every field and extension set above.
    if (!ok || X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) return nullptr;
    return cert;
}

// The memory BIO owns the bytes behind data, so they are copied into the string before the BIO is
// freed.
std::string pemOf(X509* cert) {
    Ptr<BIO> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

// The null cipher and passphrase arguments write the private key unencrypted, so it loads without
// a prompt.
std::string pemOf(EVP_PKEY* key) {
    Ptr<BIO> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

// The inner block closes the stream, flushing its text, before the mode is changed. Truncation
// replaces whatever an earlier run left at that path.
bool writeFile(const std::string& path, const std::string& text, mode_t mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) return false;
    }
    return ::chmod(path.c_str(), mode) == 0;
}

}  // namespace

// The directory must already exist, since opening a file for writing does not create it.
std::optional<StandInCertificates> StandInCertificates::generate(const std::string& dir, std::string* error) {
    auto fail = [&](const char* what) -> std::optional<StandInCertificates> {
        if (error) *error = what;
        return std::nullopt;
    };
    auto caKey = makeKey();
    auto serverKey = makeKey();
    if (!caKey || !serverKey) return fail("key generation failed");
    auto ca = makeCert(caKey.get(), "CantoraDesk stand-in CA", nullptr, caKey.get(), Kind::Authority);
    if (!ca) return fail("CA certificate failed");
    auto server = makeCert(serverKey.get(), "127.0.0.1", ca.get(), caKey.get(), Kind::Server);
    if (!server) return fail("server certificate failed");
    // Two package signers under the same CA: the expected one and another.
    auto signerKey = makeKey();
    auto otherKey = makeKey();
    if (!signerKey || !otherKey) return fail("key generation failed");
    auto signer = makeCert(signerKey.get(), SIGNER_COMMON_NAME, ca.get(), caKey.get(), Kind::CodeSigner);
    auto other = makeCert(otherKey.get(), OTHER_SIGNER_COMMON_NAME, ca.get(), caKey.get(), Kind::CodeSigner);
    if (!signer || !other) return fail("signer certificate failed");
    StandInCertificates out;
    // Each bundle is the certificate followed by its private key, in one PEM text.
    out.signerPem = pemOf(signer.get()) + pemOf(signerKey.get());
    out.otherSignerPem = pemOf(other.get()) + pemOf(otherKey.get());
    out.caFile = dir + "/ca.pem";
    out.certPem = pemOf(server.get()) + pemOf(serverKey.get());
    // The authority file holds only a certificate and is readable by all; the other three contain
    // private keys, hence 0600. The first failed write stops the rest.
    if (!writeFile(out.caFile, pemOf(ca.get()), 0644) || !writeFile(dir + "/server.pem", out.certPem, 0600) ||
        !writeFile(dir + "/" + SIGNER_FILE, out.signerPem, 0600) ||
        !writeFile(dir + "/" + OTHER_SIGNER_FILE, out.otherSignerPem, 0600)) {
        return fail("certificate files could not be written");
    }
    return out;
}
