/*
 * Plays the HTTPS backend for three kinds of request: finish reports, feedback uploads and file
 * downloads. The constructor registers one route for each, and each route runs its request through
 * a check that returns an empty text or the first problem found. The request is recorded with that
 * result before the answer is chosen, so tests can also look at refused ones. A problem is
 * answered with 400; otherwise a finish report or feedback upload takes the next scripted reply or
 * a default success, and a download takes the file registered under its name.
 */
#include "NvCloudStandIn/BackendService.h"

#include <glib.h>
#include <libsoup/soup.h>
#include <minizip/unzip.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "NvPlatformGlib/NvGObject.h"

namespace {

// The problem text goes out twice, as the reason phrase and as "msg" in the JSON body. A GET on
// the finish path, for example, gets the reason "the method must be POST" and the body
// {"code":"400","msg":"the method must be POST"}; the code there is a string, not a number.
void refuse(StandInReply& reply, const std::string& problem) {
    reply.status = 400;
    reply.reason = problem;
    reply.body = nlohmann::json{{"code", "400"}, {"msg", problem}}.dump();
}

// Takes one reply off the front of the queue and returns false on an empty queue, which tells the
// caller to write its default. With two scripted replies, the third request gets the default
// again. The reason phrase and the extra header fields of the reply stay as they were.
bool useScript(std::deque<BackendService::ScriptedReply>& script, StandInReply& reply) {
    if (script.empty()) return false;
    reply.status = script.front().status;
    reply.body = script.front().body;
    reply.contentType = script.front().contentType;
    reply.transfer = script.front().transfer;
    reply.dropConnection = script.front().dropConnection;
    script.pop_front();
    return true;
}

// The entries of a zip archive held in memory; absent when it is not one.
std::optional<std::vector<BackendService::ZipEntry>> unpack(const std::string& zip) {
    // minizip opens archives by path here, so the bytes pass through a temporary file that is
    // removed again before the return.
    gchar* rawPath = nullptr;
    const int fd = g_file_open_tmp("standin-zip-XXXXXX", &rawPath, nullptr);
    if (fd < 0) return std::nullopt;
    const std::string path = rawPath;
    g_free(rawPath);
    // After a short write the archive is not opened and the result stays absent, but the file is
    // still closed and removed below.
    const bool written = ::write(fd, zip.data(), zip.size()) == static_cast<ssize_t>(zip.size());
    ::close(fd);
    std::optional<std::vector<BackendService::ZipEntry>> out;
    if (unzFile uf = written ? unzOpen64(path.c_str()) : nullptr) {
        // Set before the walk, so an archive that opens but yields no entry gives an empty list,
        // not an absent one.
        out.emplace();
        for (int rc = unzGoToFirstFile(uf); rc == UNZ_OK; rc = unzGoToNextFile(uf)) {
            char name[1024] = {};
            unz_file_info64 info{};
            if (unzGetCurrentFileInfo64(uf, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK ||
                unzOpenCurrentFile(uf) != UNZ_OK) {
                // One unreadable entry discards the whole result, including the entries read
                // before it; the break still leads to the close and the unlink.
                out.reset();
                break;
            }
            BackendService::ZipEntry entry{name, {}};
            char buf[16384];
            int n = 0;
            while ((n = unzReadCurrentFile(uf, buf, sizeof buf)) > 0) entry.content.append(buf, static_cast<std::size_t>(n));
            // A CRC mismatch or a broken stream shows at the close.
            if (unzCloseCurrentFile(uf) != UNZ_OK || n < 0) {
                out.reset();
                break;
            }
            out->push_back(std::move(entry));
        }
        unzClose(uf);
    }
    ::unlink(path.c_str());
    return out;
}

}  // namespace

// Tests method, query, header fields and body in that order and returns the first problem, or an
// empty text when the report conforms.
std::string BackendService::checkFinish(const StandInRequest& r) {
    if (r.method != "POST") return "the method must be POST";
    if (!r.query.empty()) return "the finish report takes no query";
    if (auto problem = checkHeaderFields(r.headers,
                                         {{"Content-Type", std::string("application/json")},
                                          {"appVersion", std::nullopt, true},
                                          {"recordId", std::nullopt},
                                          {"recordContentType", std::string("json")},
                                          {"userId", std::nullopt, true, true},
                                          {"QOLA-VESK-AUTH", std::nullopt, false, true}},
                                         false);
        !problem.empty()) {
        return problem;
    }
    // With exceptions turned off, malformed JSON gives a discarded value. That is not an object
    // either, so broken text and a well-formed array get the same message.
    const auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_object()) return "the body must be a JSON object";
    // Pairs a body key with the type test it must pass, held as a pointer to a member function so
    // that one loop can check the whole table.
    struct Key {
        const char* name;
        bool (nlohmann::json::*is)() const noexcept;
    };
    static const Key keys[] = {{"fileSize", &nlohmann::json::is_number_integer}, {"voiceFormat", &nlohmann::json::is_string},
                               {"duration", &nlohmann::json::is_number_integer}, {"objectId", &nlohmann::json::is_string},
                               {"needNoticeWs", &nlohmann::json::is_boolean},   {"mediaSource", &nlohmann::json::is_string},
                               {"sourceVoiceFormat", &nlohmann::json::is_string}, {"accurateConvert", &nlohmann::json::is_boolean},
                               {"storageType", &nlohmann::json::is_number_integer}};
    // Unknown keys are looked for first: a body that has an extra key and also lacks "duration" is
    // reported for the extra key.
    for (const auto& item : body.items()) {
        const std::string& key = item.key();
        if (std::none_of(std::begin(keys), std::end(keys), [&](const Key& k) { return key == k.name; })) {
            return "the body has the unknown key " + key;
        }
    }
    for (const Key& k : keys) {
        // This test has to come before the next one: body is const, and operator[] on a const
        // object requires the key to exist. A "fileSize" sent as "12" passes here and then fails
        // as the wrong type.
        if (!body.contains(k.name)) return std::string("the body lacks ") + k.name;
        if (!(body[k.name].*k.is)()) return std::string("the body's ") + k.name + " has the wrong type";
    }
    return {};
}

// Returns the first problem like checkFinish, and fills out along the way: the file name once the
// disposition is parsed, the entries once the archive is unpacked. The caller stores the returned
// problem.
std::string BackendService::checkFeedback(const StandInRequest& r, FeedbackRequest& out) {
    if (r.method != "POST") return "the method must be POST";
    // Compared as raw text, so the same items in another order are refused.
    if (r.query != FEEDBACK_QUERY) return std::string("the query must be ") + FEEDBACK_QUERY;
    if (auto problem = checkHeaderFields(r.headers,
                                         {{"Content-Type", std::nullopt},
                                          {"userId", std::nullopt, true},
                                          {"ts", std::nullopt, true},
                                          {"signa", std::nullopt},
                                          {"appVersion", std::nullopt, true}},
                                         false);
        !problem.empty()) {
        return problem;
    }
    // The dereference relies on the rules above having refused a request without the field.
    if (r.headers.get("signa")->empty()) return "header field signa is empty";
    // libsoup's multipart parser reads the boundary from a Content-Type field, so a header set
    // holding just that field is built for it.
    NvGPtr<SoupMessageHeaders, soup_message_headers_unref> headers(soup_message_headers_new(SOUP_MESSAGE_HEADERS_MULTIPART));
    soup_message_headers_append(headers.get(), "Content-Type", r.headers.get("Content-Type")->c_str());
    NvGBytes body(g_bytes_new(r.body.data(), r.body.size()));
    NvGPtr<SoupMultipart, soup_multipart_free> mp(soup_multipart_new_from_message(headers.get(), body.get()));
    if (!mp) return "the body is not multipart";
    if (soup_multipart_get_length(mp.get()) != 1) return "the body must hold exactly one part";
    // Both pointers are borrowed from mp, which must stay alive until the part's bytes have been
    // copied below.
    SoupMessageHeaders* partHeaders = nullptr;
    GBytes* partBody = nullptr;
    soup_multipart_get_part(mp.get(), 0, &partHeaders, &partBody);
    char* disposition = nullptr;
    GHashTable* params = nullptr;
    if (!soup_message_headers_get_content_disposition(partHeaders, &disposition, &params)) return "the part has no disposition";
    const std::string kind = disposition;
    // These point into the params table, or are null when the parameter is absent, so they are
    // copied into strings before the table is destroyed.
    const char* name = static_cast<const char*>(g_hash_table_lookup(params, "name"));
    const char* fileName = static_cast<const char*>(g_hash_table_lookup(params, "filename"));
    const std::string fieldName = name ? name : "";
    out.fileName = fileName ? fileName : "";
    g_free(disposition);
    g_hash_table_destroy(params);
    if (kind != "form-data" || fieldName != "file") return "the part must be the form field \"file\"";
    if (out.fileName.empty()) return "the part has no file name";
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(partBody, &size));
    // An empty part may have a null data pointer, hence the fallback to an empty text.
    auto entries = unpack(std::string(data ? data : "", size));
    if (!entries) return "the file is not a zip archive";
    out.entries = std::move(*entries);
    return {};
}

BackendService::BackendService(CloudServer& server) {
    // The method "*" lets a wrong method reach the check and be recorded, where a narrower route
    // would end in a 404. The handlers capture this, so the service has to outlive request
    // handling.
    server.addRoute(CloudServer::Listener::Https, "*", FINISH_PATH, [this](const StandInRequest& r, StandInReply& reply) {
        mFinish.push_back({r.headers, r.body, checkFinish(r)});
        // A refused request returns before useScript, so it leaves the scripted replies for the
        // next valid one.
        if (!mFinish.back().problem.empty()) return refuse(reply, mFinish.back().problem);
        if (!useScript(mFinishScript, reply)) reply.body = R"({"code":"0","msg":"ok"})";
    });
    server.addRoute(CloudServer::Listener::Https, "*", FEEDBACK_PATH, [this](const StandInRequest& r, StandInReply& reply) {
        FeedbackRequest req;
        req.headers = r.headers;
        req.problem = checkFeedback(r, req);
        mFeedback.push_back(std::move(req));
        if (!mFeedback.back().problem.empty()) return refuse(reply, mFeedback.back().problem);
        if (!useScript(mFeedbackScript, reply)) reply.body = R"({"code":"0","msg":"ok"})";
    });
    server.addRoute(
        CloudServer::Listener::Https, "*", FILES_PATH,
        [this](const StandInRequest& r, StandInReply& reply) {
            // Routing has made sure that the path starts with FILES_PATH, so substr stays in
            // range. The rest is the name as sent, percent-encoding included.
            const std::string name = r.path.substr(std::string(FILES_PATH).size());
            FileRequest req{name, r.headers, {}};
            const auto it = mServed.find(name);
            if (r.method != "GET") {
                req.problem = "the method must be GET";
            } else if (!r.query.empty()) {
                req.problem = "a download takes no query";
            } else {
                // For an unknown name the rule list is empty, so a request with an additional
                // header field gets 400 here before the 404 below is considered.
                req.problem = checkHeaderFields(r.headers, it == mServed.end() ? std::vector<StandInHeaderRule>{} : it->second.requestHeaders,
                                                false);
            }
            mFiles.push_back(req);
            if (!req.problem.empty()) return refuse(reply, req.problem);
            if (it == mServed.end()) {
                reply.status = 404;
                reply.contentType = "text/html";
                reply.body = "<html><body>404 Not Found</body></html>";
                return;
            }
            const File& f = it->second;
            reply.status = f.status;
            reply.contentType = "application/octet-stream";
            reply.headers = f.headers;
            reply.body = f.content;
            reply.transfer = f.transfer;
        },
        true);
}

// Replaces what is left of an earlier script instead of adding to it.
void BackendService::scriptFinishReplies(std::vector<ScriptedReply> replies) { mFinishScript.assign(replies.begin(), replies.end()); }
void BackendService::scriptFeedbackReplies(std::vector<ScriptedReply> replies) {
    mFeedbackScript.assign(replies.begin(), replies.end());
}
// Adding a name again replaces the file served under it.
void BackendService::addFile(const std::string& name, File file) { mServed[name] = std::move(file); }
