#pragma once
// The text-translation HTTP service of the stand-in.
#include <deque>
#include <string>
#include <vector>

#include "NvCloudStandIn/CloudServer.h"

class TextTranslateService {
public:
    static constexpr const char* PATH = "/runtime/v1/translation/translate";

    struct Request {
        std::string productId;
        std::string apiKey;
        NvHttpHeaders headers;
        std::string body;
    };
    struct ScriptedReply {
        int status = 200;
        std::string body;
    };

    explicit TextTranslateService(CloudServer& server);

    // The product id and key that the service accepts (others get 401).
    void setCredentials(std::string productId, std::string apiKey);
    // Replies used one per request before the ordinary translation.
    void scriptReplies(std::vector<ScriptedReply> replies);
    const std::vector<Request>& requests() const { return mRequests; }

private:
    std::string mProductId = "100000001";
    std::string mApiKey = "0123456789abcdef0123456789abcdef";
    std::deque<ScriptedReply> mScript;
    std::vector<Request> mRequests;
};
