/*
 * Checks that an installer package was signed by one particular signer: a detached CMS signature
 * over it must chain to a trusted root, come from a single code-signing certificate and show the
 * expected subject text. expectedSigner looks that text up in the environment, the preferences and
 * the build default, and verify takes it as an argument. privateCopy puts a file into a fresh
 * directory of its own, so a caller can go on with bytes that later writes to the original path do
 * not change. Failures come back as false with an optional reason, or as an empty path.
 */
#include "DeviceBridge/InstallerSignature.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "NvCommonLib/LmPrefManager.h"
#include "NvPlatformNet/NvNetConfig.h"

// Set at build time (-DNV_INSTALLER_SIGNER=...) to ship a default signer; without one, no package is
// offered for installation until the setting names its signer.
#ifndef NV_INSTALLER_SIGNER
#define NV_INSTALLER_SIGNER ""
#endif

namespace {

struct Free {
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(X509_STORE* p) const { X509_STORE_free(p); }
    void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
    // Frees the stack alone: CMS_get0_signers hands out certificates that still belong to the CMS
    // structure, so releasing them here as well would free them twice.
    void operator()(STACK_OF(X509) * p) const { sk_X509_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

bool failWith(std::string* reason, const std::string& text) {
    if (reason) {
        *reason = text;
        // The newest queued OpenSSL error adds the cause to the text. Clearing the queue
        // afterwards keeps it from being attached to a later, unrelated failure.
        if (const unsigned long e = ERR_peek_last_error()) {
            char buf[256];
            ERR_error_string_n(e, buf, sizeof buf);
            *reason += std::string(" (") + buf + ")";
        }
    }
    ERR_clear_error();
    return false;
}

std::string subjectOf(X509* cert) {
    Ptr<BIO> out(BIO_new(BIO_s_mem()));
    // The RFC 2253 form puts the last name part first, as in CN=Example,O=Org. Without ESC_MSB,
    // non-ASCII letters stay UTF-8 instead of becoming backslash-hex, so the configured subject
    // must be written that way too.
    X509_NAME_print_ex(out.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    const long n = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

std::string InstallerSignature::expectedSigner() {
    if (const char* env = std::getenv(SIGNER_ENV); env && *env) return env;
    if (auto v = LmPrefManager::objectForKey(SIGNER_PREF); v && v->is_string() && !v->get<std::string>().empty()) {
        return v->get<std::string>();
    }
    return NV_INSTALLER_SIGNER;
}

bool InstallerSignature::verify(const std::string& packagePath, const std::string& signaturePath,
                                const std::string& expectedSubject, std::string* reason) {
    if (expectedSubject.empty()) return failWith(reason, "no signer is configured");
    Ptr<BIO> sig(BIO_new_file(signaturePath.c_str(), "rb"));
    if (!sig) return failWith(reason, "the signature cannot be read");
    Ptr<CMS_ContentInfo> cms(d2i_CMS_bio(sig.get(), nullptr));
    if (!cms) return failWith(reason, "the signature is not a CMS signature");

    Ptr<X509_STORE> store(X509_STORE_new());
    if (!store || X509_STORE_set_default_paths(store.get()) != 1) return failWith(reason, "no trust store");
    if (const auto extra = NvNetConfig::extraCaFile()) {
        if (X509_STORE_load_file(store.get(), extra->c_str()) != 1) return failWith(reason, "the extra CA file cannot be read");
    }
    // The key usage for code is checked below; the chain itself for any purpose.
    X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);

    Ptr<BIO> content(BIO_new_file(packagePath.c_str(), "rb"));
    if (!content) return failWith(reason, "the package cannot be read");
    // The package bytes come in through content because the signature is detached. CMS_BINARY
    // stops line-end translation, which would change the digest. With no certificate list passed,
    // the signer's certificate has to be inside the CMS data.
    if (CMS_verify(cms.get(), nullptr, store.get(), content.get(), nullptr, CMS_BINARY) != 1) {
        return failWith(reason, "the signature does not verify");
    }
    Ptr<STACK_OF(X509)> signers(CMS_get0_signers(cms.get()));
    if (!signers || sk_X509_num(signers.get()) != 1) return failWith(reason, "not exactly one signer");
    X509* signer = sk_X509_value(signers.get(), 0);
    // When the extension is absent, X509_get_extended_key_usage returns all bits set, so without
    // the flag test a certificate that states no extended usage would pass.
    if (!(X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) || !(X509_get_extended_key_usage(signer) & XKU_CODE_SIGN)) {
        return failWith(reason, "the signer's certificate is not for code signing");
    }
    const std::string subject = subjectOf(signer);
    if (subject != expectedSubject) return failWith(reason, "signed by " + subject + ", not by the expected signer");
    return true;
}

std::string InstallerSignature::privateCopy(const std::string& path, const std::string& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
    std::string tmpl = folder + "/copy.XXXXXX";
    if (!::mkdtemp(tmpl.data())) return {};
    const auto slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) return {};
    const std::string dest = tmpl + "/" + name;
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return {};
    const int out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = out >= 0;
    char buf[64 * 1024];
    while (ok) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            ok = errno == EINTR;
            continue;
        }
        // A write may take less than asked: with n at 65536 and 40960 written, the next round
        // writes the remaining 24576 from that offset.
        for (ssize_t off = 0; ok && off < n;) {
            const ssize_t w = ::write(out, buf + off, static_cast<std::size_t>(n - off));
            ok = w > 0;
            off += w > 0 ? w : 0;
        }
    }
    ok = ok && ::fsync(out) == 0;
    ::close(in);
    if (out >= 0) ::close(out);
    // rmdir needs an empty directory, so the partial copy is removed first.
    if (!ok) {
        ::unlink(dest.c_str());
        ::rmdir(tmpl.c_str());
        return {};
    }
    return dest;
}
