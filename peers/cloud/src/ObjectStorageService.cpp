/*
 * Plays the server side of an append-only object store on the HTTPS listener, keeping objects as
 * plain files under the cloud server's directory. A client first posts to the token route, which
 * puts a fresh credential in mCredentials and returns it; the object route then checks signed HEAD
 * and POST requests against that map before it reads or grows a file. Malformed requests on either
 * route get status 400 and an entry in mProblems, while well-formed appends are logged in mAppends
 * whatever their outcome. Queued token replies and append faults are used up in order, one per
 * request.
 */
#include "NvCloudStandIn/ObjectStorageService.h"

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "NvPlatformNet/NvOssClient.h"

namespace {

// Reads the wall clock, not a steady one, because the expiry built from it is also sent to the
// client as a time since the epoch.
std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string randomHex(int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) {
        // Holds two digits and the terminating zero. The upper bound 256 is exclusive, so the
        // largest value prints as ff and never needs a third digit.
        char b[3];
        std::snprintf(b, sizeof b, "%02x", static_cast<unsigned>(g_random_int_range(0, 256)));
        out += b;
    }
    return out;
}

// The code goes into the XML unescaped, so it must hold no markup characters. Reason and headers
// are left alone, which lets callers set those before or after this call.
void errorReply(StandInReply& reply, int status, const std::string& code) {
    reply.status = status;
    reply.contentType = "application/xml";
    reply.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error>\n  <Code>" + code + "</Code>\n  <Message>" + code +
                 "</Message>\n</Error>\n";
}

// The name becomes a path below the bucket's folder, so a form that could leave that folder, or
// name a folder instead of a file, is refused. For example "a/b.wav" passes, while "/a", "a/",
// "a//b" and even "a..b" fail.
bool validObjectName(const std::string& name) {
    if (name.empty() || name.size() > 1023 || name.front() == '/' || name.back() == '/' ||
        name.find("..") != std::string::npos || name.find("//") != std::string::npos) {
        return false;
    }
    // Each part is a file or folder name of its own under the bucket's folder.
    if (name == "." || name.rfind("./", 0) == 0 || name.find("/./") != std::string::npos ||
        (name.size() >= 2 && name.compare(name.size() - 2, 2, "/.") == 0)) {
        return false;
    }
    return std::all_of(name.begin(), name.end(),
                       [](unsigned char c) { return g_ascii_isalnum(c) || c == '/' || c == '_' || c == '-' || c == '.'; });
}

// The limit of 18 digits lets callers use std::stoll without overflow, since the largest 64-bit
// signed value has 19 digits.
bool digits(const std::string& s) {
    return !s.empty() && s.size() <= 18 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return g_ascii_isdigit(c); });
}

}  // namespace

// The handlers test the method themselves, so a wrong one ends up in mProblems. Both lambdas hold
// a bare this, so the service must outlive any request the server passes to them.
ObjectStorageService::ObjectStorageService(CloudServer& server) : mServer(server) {
    server.addRoute(CloudServer::Listener::Https, "*", TOKEN_PATH,
                    [this](const StandInRequest& r, StandInReply& reply) { token(r, reply); });
    server.addRoute(CloudServer::Listener::Https, "*", std::string("/") + BUCKET + "/",
                    [this](const StandInRequest& r, StandInReply& reply) { objectRequest(r, reply); }, true);
}

std::string ObjectStorageService::bucketFolder() const {
    return mServer.dir().empty() ? std::string() : mServer.dir() + "/" + OBJECTS_FOLDER + "/" + BUCKET;
}

// Reads and writes by object name get their path here, so the name check can't be skipped. An
// empty result means either that the server has no directory or that the name is invalid.
std::string ObjectStorageService::objectFile(const std::string& name) const {
    const std::string folder = bucketFolder();
    return folder.empty() || !validObjectName(name) ? std::string() : folder + "/" + name;
}

// A folder of that name, a missing file and a failed size query all give nullopt. An existing but
// empty object gives 0, which lets a HEAD request tell it from one that doesn't exist.
std::optional<std::int64_t> ObjectStorageService::objectLength(const std::string& name) const {
    const std::string file = objectFile(name);
    std::error_code ec;
    if (file.empty() || !std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    const auto size = std::filesystem::file_size(file, ec);
    if (ec) return std::nullopt;
    return static_cast<std::int64_t>(size);
}

bool ObjectStorageService::appendToObject(const std::string& name, const std::string& bytes) {
    const std::string file = objectFile(name);
    if (file.empty()) return false;
    std::error_code ec;
    // A failure here isn't tested, because the open below then fails too and the stream state
    // reports it.
    std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a write that fails only at that point still shows in the
    // returned state.
    out.close();
    return static_cast<bool>(out);
}

bool ObjectStorageService::putObject(const std::string& name, const std::string& content) {
    const std::string file = objectFile(name);
    if (file.empty()) return false;
    std::error_code ec;
    // The write below only appends, so the old content has to go first. Removing a file that
    // doesn't exist is no error, and empty content still leaves an empty object because opening
    // for append creates the file.
    std::filesystem::remove(file, ec);
    return appendToObject(name, content);
}

bool ObjectStorageService::hasObject(const std::string& name) const { return objectLength(name).has_value(); }

// An absent object and an empty one both give an empty string; hasObject tells them apart.
std::string ObjectStorageService::object(const std::string& name) const {
    const std::string file = objectFile(name);
    if (file.empty()) return {};
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::map<std::string, std::string> ObjectStorageService::objects() const {
    std::map<std::string, std::string> out;
    const std::string folder = bucketFolder();
    std::error_code ec;
    if (folder.empty() || !std::filesystem::is_directory(folder, ec)) return out;
    // A successful increment clears ec, so an error on one entry in the body doesn't end the walk,
    // while a failed step does.
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        const std::string name = std::filesystem::relative(it->path(), folder, ec).generic_string();
        out[name] = object(name);
    }
    return out;
}

// The entries stay in the map, so a later request with such a key is told SecurityTokenExpired and
// not InvalidAccessKeyId. Credentials issued afterwards are unaffected.
void ObjectStorageService::expireCredentials() {
    for (auto& [id, c] : mCredentials) c.expiresAtMs = 0;
}

void ObjectStorageService::token(const StandInRequest& r, StandInReply& reply) {
    ++mTokenRequests;
    std::string problem;
    if (r.method != "POST") {
        problem = "the method must be POST";
    } else if (!r.query.empty() || !r.body.empty()) {
        problem = "no query and no body";
    } else {
        NvHttpHeaders headers = r.headers;
        // libsoup labels every POST body, also an empty one.
        if (headers.get("Content-Type") == std::optional<std::string>("application/octet-stream")) headers.remove("Content-Type");
        problem = checkHeaderFields(headers, {{"QOLA-VESK-AUTH"}}, false);
    }
    if (!problem.empty()) {
        mProblems.push_back(problem);
        reply.status = 400;
        reply.reason = problem;
        reply.body = nlohmann::json{{"code", "400"}, {"msg", problem}}.dump();
        return;
    }
    // A scripted reply goes out before the login check and adds nothing to mCredentials.
    if (!mTokenScript.empty()) {
        reply.body = mTokenScript.front();
        mTokenScript.pop_front();
        return;
    }
    // The dereference relies on the header check above to have reported an absent field. With no
    // mUserToken set, any non-empty user is accepted; a refusal is told by the code in the body,
    // and the HTTP status is left as it was.
    const std::string user = *r.headers.get("QOLA-VESK-AUTH");
    if (user.empty() || (!mUserToken.empty() && user != mUserToken)) {
        reply.body = R"({"code":"401","msg":"not logged in"})";
        return;
    }
    const std::string id = "STS.standin" + std::to_string(++mIssued);
    Credential c{randomHex(16), "token-" + randomHex(24), nowMs() + mValidityMs};
    mCredentials[id] = c;
    // The client is told the expiry less EXPIRATION_SHIFT_MS, whereas checkAuthorization compares
    // the clock with the unshifted time.
    reply.body = nlohmann::json{{"code", "0"},
                                {"data",
                                 {{"accessKeyId", id},
                                  {"accessKeySecret", c.secret},
                                  {"securityToken", c.securityToken},
                                  {"expiration", c.expiresAtMs - EXPIRATION_SHIFT_MS}}}}
                     .dump();
}

// Returns an empty string on success, else the error code for the reply. Expiry is tested last, so
// SecurityTokenExpired implies that the key, token and signature all matched.
std::string ObjectStorageService::checkAuthorization(const StandInRequest& r, const std::string& resource) {
    const std::string auth = r.headers.get("Authorization").value_or("");
    // Splits "OSS <id>:<signature>" at the last colon. In "OSS STS.standin1:abc" the colon is at
    // 16, so the id is the 12 characters from position 4.
    const std::size_t colon = auth.rfind(':');
    if (auth.rfind("OSS ", 0) != 0 || colon == std::string::npos || colon < 4) return "InvalidArgument";
    const std::string id = auth.substr(4, colon - 4);
    const auto it = mCredentials.find(id);
    if (it == mCredentials.end()) return "InvalidAccessKeyId";
    if (r.headers.get("x-oss-security-token") != std::optional<std::string>(it->second.securityToken)) return "InvalidSecurityToken";
    const std::string expected =
        NvOssClient::signature(it->second.secret, NvOssClient::stringToSign(r.method, "", r.headers.get("Content-Type").value_or(""),
                                                                            r.headers.get("Date").value_or(""), r.headers, resource));
    if (auth.substr(colon + 1) != expected) return "SignatureDoesNotMatch";
    if (it->second.expiresAtMs <= nowMs()) return "SecurityTokenExpired";
    return {};
}

void ObjectStorageService::objectRequest(const StandInRequest& r, StandInReply& reply) {
    const std::string prefix = std::string("/") + BUCKET + "/";
    const std::string name = r.path.substr(prefix.size());
    const bool append = r.method == "POST";
    std::string problem;
    std::int64_t position = 0;
    if (!validObjectName(name)) {
        problem = "invalid object name";
    } else if (append) {
        const std::string want = "append&position=";
        // For "append&position=1024" the fixed part is 16 characters long and the rest, "1024",
        // becomes the position.
        if (r.query.rfind(want, 0) != 0 || !digits(r.query.substr(want.size()))) {
            problem = "the query must be append&position=<n>";
        } else {
            position = std::stoll(r.query.substr(want.size()));
            problem = checkHeaderFields(r.headers,
                                        {{"Date"}, {"Authorization"}, {"x-oss-security-token"}, {"Content-Type"}, {"Content-Disposition"}},
                                        false);
        }
    } else if (r.method == "HEAD") {
        problem = !r.query.empty() ? "no query on a head request"
                                   : checkHeaderFields(r.headers, {{"Date"}, {"Authorization"}, {"x-oss-security-token"}}, false);
    } else {
        problem = "the method must be POST or HEAD";
    }
    if (!problem.empty()) {
        mProblems.push_back(problem);
        reply.status = 400;
        reply.reason = problem;
        errorReply(reply, 400, "InvalidArgument");
        return;
    }
    // Only a well-formed append takes a fault from the queue; HEAD requests leave it alone. The
    // fault is used up even if authorization then fails.
    Fault fault = Fault::None;
    if (append && !mFaults.empty()) {
        fault = mFaults.front();
        mFaults.pop_front();
    }
    // Has to come before the authorization check, so that this very request meets the expired
    // credential.
    if (fault == Fault::Expire) expireCredentials();
    // An append signs its query as part of the resource, so the position is covered by the
    // signature; a HEAD request signs the bare object.
    const std::string resource = NvOssClient::canonicalResource(BUCKET, name, append ? r.query : "");
    if (const std::string code = checkAuthorization(r, resource); !code.empty()) {
        errorReply(reply, code == "InvalidArgument" ? 400 : 403, code);
        if (append) mAppends.push_back({name, position, r.body.size(), reply.status, r.headers.get("Content-Disposition").value_or("")});
        return;
    }
    if (!append) {
        ++mHeads;
        const auto length = objectLength(name);
        if (!length) {
            errorReply(reply, 404, "NoSuchKey");
            // A reply to HEAD carries no body, so the XML just filled in is taken out and only
            // status and type remain.
            reply.body.clear();
            return;
        }
        reply.headers.add("x-oss-object-type", "Appendable");
        reply.headers.add(NvOssClient::NEXT_POSITION_HEADER, std::to_string(*length));
        return;
    }
    if (fault == Fault::Refuse) {
        errorReply(reply, 503, "ServiceUnavailable");
    } else {
        const std::int64_t length = objectLength(name).value_or(0);
        // An append must start exactly at the current end, and an absent object counts as length
        // 0. With 500 bytes stored, position 300 gets 409 and a header saying 500, while position
        // 500 with 100 new bytes is written and answered with 600.
        if (position != length) {
            errorReply(reply, 409, NvOssClient::POSITION_NOT_EQUAL);
            reply.headers.add(NvOssClient::NEXT_POSITION_HEADER, std::to_string(length));
        } else if (!appendToObject(name, r.body)) {
            errorReply(reply, 500, "InternalError");
        } else {
            reply.headers.add(NvOssClient::NEXT_POSITION_HEADER, std::to_string(length + static_cast<std::int64_t>(r.body.size())));
            reply.headers.add("x-oss-object-type", "Appendable");
            reply.contentType = "text/plain";
            ++mApplied;
            // The bytes are already stored and counted here, so a client that repeats a non-empty
            // append at the same position gets 409 with the new length.
            if (fault == Fault::ApplyAndDrop) reply.dropConnection = true;
        }
    }
    // Status 0 marks an append whose reply was never delivered.
    mAppends.push_back({name, position, r.body.size(), reply.dropConnection ? 0 : reply.status,
                        r.headers.get("Content-Disposition").value_or("")});
    // The success path doesn't set a status, so this relies on replies starting at 200. It also
    // holds for a dropped connection, so the observer runs for each applied append.
    if (reply.status == 200 && mAppendObserver) mAppendObserver(mApplied);
}
