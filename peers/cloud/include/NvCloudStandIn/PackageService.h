#pragma once
// Packages on the stand-in: installers, firmware zips and export files under PATH on both listeners
// (HTTPS and plain HTTP), each with its detached CMS signature at the package's path + ".sig" (DER),
// made with the stand-in's package signer (or, on demand, another signer, over other bytes, or none).
// Every request is recorded with the host and header fields it came with.
#include <map>
#include <string>
#include <vector>

#include "NvCloudStandIn/CloudServer.h"

class PackageService {
public:
    static constexpr const char* PATH = "/packages/";

    enum class Signature {
        Good,         // by the expected signer, over the served bytes
        OtherSigner,  // by the other signer of the same authority
        None,         // no ".sig" (404)
        Corrupted,    // by the expected signer, over other bytes
    };
    struct Package {
        std::string content;
        Signature signature = Signature::Good;
        int status = 200;
        NvHttpHeaders headers;  // extra response fields
        StandInTransfer transfer;
    };
    struct Request {
        std::string name;  // below PATH, ".sig" included
        std::string host;  // the Host field
        bool secure = false;
        NvHttpHeaders headers;
    };

    explicit PackageService(CloudServer& server);

    void addPackage(const std::string& name, Package package);
    const std::vector<Request>& requests() const { return mRequests; }
    // The requests of one name, in order.
    std::vector<Request> requestsFor(const std::string& name) const;

    // A detached CMS signature (DER) of the content, signed with the certificate and key of the PEM
    // text; empty on failure.
    static std::string sign(const std::string& content, const std::string& signerPem);

private:
    void serve(const StandInRequest& request, StandInReply& reply);

    CloudServer& mServer;
    std::map<std::string, Package> mPackages;
    std::vector<Request> mRequests;
};
