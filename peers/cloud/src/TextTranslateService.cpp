/*
 * Plays a text translation endpoint over HTTPS that echoes the text with a language tag instead of
 * translating it. Each request is recorded together with the outcome of its format check before a
 * reply is chosen. A format problem is answered first, then a queued scripted reply, then a
 * credential mismatch, and only after these the echo.
 */
#include "NvCloudStandIn/TextTranslateService.h"

#include <algorithm>
#include <nlohmann/json.hpp>

// Returns the first problem found, or an empty string for a well-formed request.
std::string TextTranslateService::checkRequest(const StandInRequest& r) {
    if (r.method != "POST") return "the method must be POST";
    // The order counts too: apikey before productId is refused.
    if (r.queryItems.size() != 2 || r.queryItems[0].first != "productId" || r.queryItems[1].first != "apikey") {
        return "the query must be productId=<id>&apikey=<key>";
    }
    if (auto problem = checkHeaderFields(r.headers,
                                         {{"Content-Type", std::string("application/json;charset=UTF-8")},
                                          {"Accept", std::string("application/json, text/plain, */*")}},
                                         false);
        !problem.empty()) {
        return problem;
    }
    const auto body = nlohmann::json::parse(r.body, nullptr, false);
    // Exactly three members, together with the loop below finding all three names, means that no
    // extra key can slip in.
    if (!body.is_object() || body.size() != 3) return "the body must be a JSON object of from, to and q";
    for (const char* key : {"from", "to", "q"}) {
        if (!body.contains(key) || !body[key].is_string()) return std::string("the body's ") + key + " must be a text";
    }
    for (const char* key : {"from", "to"}) {
        const std::string code = body[key];
        // Comparing through std::string tests the characters, not the pointers, and is
        // case-sensitive.
        if (std::none_of(std::begin(LANGUAGES), std::end(LANGUAGES), [&](const char* l) { return code == l; })) {
            return std::string("the body's ") + key + " \"" + code + "\" is not a language of the service";
        }
    }
    return {};
}

TextTranslateService::TextTranslateService(CloudServer& server) {
    // The handler captures this, so the service must outlive any request that reaches the route.
    server.addRoute(CloudServer::Listener::Https, "*", PATH, [this](const StandInRequest& r, StandInReply& reply) {
        mRequests.push_back({r.queryValue("productId").value_or(""), r.queryValue("apikey").value_or(""), r.headers, r.body,
                             checkRequest(r)});
        if (const std::string& problem = mRequests.back().problem; !problem.empty()) {
            reply.status = 400;
            reply.reason = problem;
            reply.body = nlohmann::json{{"code", "400"}, {"msg", problem}}.dump();
            return;
        }
        // Scripted replies are used up one per well-formed request, in order. They precede the
        // credential check, so they are sent even when the product or key is wrong.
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
        const auto body = nlohmann::json::parse(r.body);  // checked above
        const std::string q = body["q"];
        const std::string to = body["to"];
        // With to "fr" and q "hi", dst becomes "[fr] hi". The explicit array call keeps
        // transResults a list holding one object.
        reply.body = nlohmann::json{{"code", "0"},
                                    {"data", {{"transResults", nlohmann::json::array({{{"src", q}, {"dst", "[" + to + "] " + q}}})}}}}
                         .dump();
    });
}

void TextTranslateService::setCredentials(std::string productId, std::string apiKey) {
    mProductId = std::move(productId);
    mApiKey = std::move(apiKey);
}

// Replaces replies still queued; an empty vector clears the script.
void TextTranslateService::scriptReplies(std::vector<ScriptedReply> replies) { mScript.assign(replies.begin(), replies.end()); }
