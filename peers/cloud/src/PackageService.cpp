/*
 * Serves registered packages by name on both the HTTPS and HTTP listeners, and a detached CMS
 * signature under the same name with ".sig" added. Requests are logged before they are judged, so
 * refused ones appear in requestsFor too. Signatures are made on each request from the signer
 * files beside the server's CA file, which must therefore exist by then.
 */
#include "NvCloudStandIn/PackageService.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/pem.h>

#include <filesystem>
#include <memory>

#include "NvCloudStandIn/StandInCertificates.h"
#include "NvCommonLib/AtomicFile.h"
#include "OpenSslPtr.h"

namespace {

using standinssl::Ptr;

}  // namespace

PackageService::PackageService(CloudServer& server) : mServer(server) {
    for (const auto listener : {CloudServer::Listener::Https, CloudServer::Listener::Http}) {
        server.addRoute(listener, "*", PATH, [this](const StandInRequest& r, StandInReply& reply) { serve(r, reply); }, true);
    }
}

void PackageService::addPackage(const std::string& name, Package package) { mPackages[name] = std::move(package); }

std::vector<PackageService::Request> PackageService::requestsFor(const std::string& name) const {
    std::vector<Request> out;
    for (const auto& r : mRequests) {
        if (r.name == name) out.push_back(r);
    }
    return out;
}

// The certificate must come before the private key in signerPem: both are read from one BIO, and
// the first read moves past whatever precedes the certificate. Any failure gives an empty string.
std::string PackageService::sign(const std::string& content, const std::string& signerPem) {
    Ptr<BIO> pem(BIO_new_mem_buf(signerPem.data(), static_cast<int>(signerPem.size())));
    Ptr<X509> cert(PEM_read_bio_X509(pem.get(), nullptr, nullptr, nullptr));
    Ptr<EVP_PKEY> key(PEM_read_bio_PrivateKey(pem.get(), nullptr, nullptr, nullptr));
    if (!cert || !key) return {};
    Ptr<BIO> data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    // Detached leaves the content out of the signature, and binary stops line-ending conversion,
    // so the exact bytes are signed.
    Ptr<CMS_ContentInfo> cms(CMS_sign(cert.get(), key.get(), nullptr, data.get(), CMS_DETACHED | CMS_BINARY));
    if (!cms) return {};
    Ptr<BIO> out(BIO_new(BIO_s_mem()));
    if (i2d_CMS_bio(out.get(), cms.get()) != 1) return {};
    char* bytes = nullptr;
    const long n = BIO_get_mem_data(out.get(), &bytes);
    // Copies the bytes, because the memory belongs to the BIO and goes with it.
    return std::string(bytes, static_cast<std::size_t>(n));
}

void PackageService::serve(const StandInRequest& request, StandInReply& reply) {
    const std::string name = request.path.substr(std::string(PATH).size());
    mRequests.push_back({name, request.headers.get("Host").value_or(""), request.secure, request.headers});
    reply.contentType = "application/octet-stream";
    // "a.zip.sig" looks up "a.zip"; a bare ".sig" counts as a plain name.
    const bool isSignature = name.size() > 4 && name.compare(name.size() - 4, 4, ".sig") == 0;
    const auto it = mPackages.find(isSignature ? name.substr(0, name.size() - 4) : name);
    if (request.method != "GET" || it == mPackages.end() ||
        (isSignature && it->second.signature == Signature::None)) {
        reply.status = request.method != "GET" ? 405 : 404;
        reply.contentType = "text/html";
        reply.body = "<html><body>not here</body></html>";
        return;
    }
    const Package& p = it->second;
    if (!isSignature) {
        reply.status = p.status;
        reply.headers = p.headers;
        reply.body = p.content;
        reply.transfer = p.transfer;
        return;
    }
    const std::string dir = std::filesystem::path(mServer.caFile()).parent_path().string();
    const bool other = p.signature == Signature::OtherSigner;
    // An unreadable file becomes an empty PEM, which makes sign return nothing and the reply a
    // 500.
    const std::string signer = nvfile::readWholeFile(dir + "/" + (other ? StandInCertificates::OTHER_SIGNER_FILE : StandInCertificates::SIGNER_FILE)).value_or("");
    // Signing altered content gives a well-formed signature that doesn't match the package served.
    reply.body = sign(p.signature == Signature::Corrupted ? p.content + "(altered)" : p.content, signer);
    if (reply.body.empty()) reply.status = 500;
}
