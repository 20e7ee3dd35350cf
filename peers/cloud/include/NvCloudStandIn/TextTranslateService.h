#pragma once
// The text-translation HTTP service of the stand-in.
#include <deque>
#include <string>
#include <vector>

#include "NvCloudStandIn/CloudServer.h"

class TextTranslateService {
public:
    static constexpr const char* PATH = "/runtime/v1/translation/translate";

    // The language codes the service knows.
    static constexpr const char* LANGUAGES[] = {"cn", "zh", "en"};

    // One request, as sent. One that does not conform (POST, the query "productId=<id>&apikey=<key>",
    // exactly the header fields Content-Type "application/json;charset=UTF-8" and Accept
    // "application/json, text/plain, */*", a JSON object of the texts "from", "to" and "q" with known
    // languages) is refused with status 400 before any scripted reply.
    struct Request {
        std::string productId;
        std::string apiKey;
        NvHttpHeaders headers;
        std::string body;
        std::string problem;  // empty when the request conforms
    };

    static std::string checkRequest(const StandInRequest& request);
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
