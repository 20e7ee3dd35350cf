#include "NvCloudStandIn/TextTranslateService.h"

#include <nlohmann/json.hpp>

TextTranslateService::TextTranslateService(CloudServer& server) {
    server.addRoute(CloudServer::Listener::Https, "POST", PATH, [this](const StandInRequest& r, StandInReply& reply) {
        mRequests.push_back({r.queryValue("productId").value_or(""), r.queryValue("apikey").value_or(""), r.headers, r.body});
        if (!mScript.empty()) {
            reply.status = mScript.front().status;
            reply.body = mScript.front().body;
            mScript.pop_front();
            return;
        }
        if (mRequests.back().productId != mProductId || mRequests.back().apiKey != mApiKey) {
            reply.status = 401;
            reply.body = R"({"code":"401","msg":"unknown product or key"})";
            return;
        }
        const auto body = nlohmann::json::parse(r.body, nullptr, false);
        if (!body.is_object() || !body.contains("q") || !body["q"].is_string()) {
            reply.body = R"({"code":"400","msg":"q is missing","data":{}})";
            return;
        }
        const std::string q = body["q"];
        const std::string to = body.value("to", std::string("en"));
        reply.body = nlohmann::json{{"code", "0"},
                                    {"data", {{"transResults", nlohmann::json::array({{{"src", q}, {"dst", "[" + to + "] " + q}}})}}}}
                         .dump();
    });
}

void TextTranslateService::setCredentials(std::string productId, std::string apiKey) {
    mProductId = std::move(productId);
    mApiKey = std::move(apiKey);
}

void TextTranslateService::scriptReplies(std::vector<ScriptedReply> replies) { mScript.assign(replies.begin(), replies.end()); }
