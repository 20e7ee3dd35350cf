/*
 * Sends signed, blocking requests to an object storage service. Append and head both go through
 * perform, which builds the URL, signs the request, hands it to the shared HTTP client and waits
 * for the answer. The signature covers the method, date, content type, x-oss- headers and
 * resource, so these must be final before signing. Failures come back as error text in the result.
 */
#include "NvPlatformNet/NvOssClient.h"

#include <glib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <future>
#include <map>
#include <memory>

#include "NvCommonLib/MainQueue.h"
#include "NvCommonLib/NvLog.h"
#include "NvPlatformNet/NvHttpClient.h"
#include "NvPlatformNet/NvUrl.h"

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(g_ascii_tolower(c)); });
    return s;
}

// The object name as URL path: each "/"-separated segment encoded on its own.
std::string encodeObjectPath(const std::string& objectKey) {
    std::string out;
    std::size_t pos = 0;
    while (true) {
        const std::size_t slash = objectKey.find('/', pos);
        out += NvUrl::encodePathSegment(objectKey.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos));
        if (slash == std::string::npos) break;
        out += '/';
        pos = slash + 1;
    }
    return out;
}

// Eighteen digits always fit a 64-bit integer, so stoll cannot overflow here. A sign, a space or
// an empty text gives no position.
std::optional<std::int64_t> parsePosition(const std::optional<std::string>& text) {
    if (!text || text->empty() || text->size() > 18) return std::nullopt;
    if (!std::all_of(text->begin(), text->end(), [](unsigned char c) { return g_ascii_isdigit(c); })) return std::nullopt;
    return std::stoll(*text);
}

}  // namespace

NvOssClient::NvOssClient(std::string endpoint, NvOssCredentials credentials)
    : mEndpoint(std::move(endpoint)), mCredentials(std::move(credentials)) {
    while (!mEndpoint.empty() && mEndpoint.back() == '/') mEndpoint.pop_back();
}

// The resource as signed, not as sent: the bucket always leads and the key stays unencoded,
// whereas the URL encodes the key and may carry the bucket in the host.
std::string NvOssClient::canonicalResource(const std::string& bucket, const std::string& objectKey,
                                           const std::string& subresource) {
    std::string r = "/" + bucket + "/" + objectKey;
    if (!subresource.empty()) r += "?" + subresource;
    return r;
}

// Empty fields keep their line, so a HEAD without content type gives "HEAD", two empty lines, then
// the date. The resource ends the text without a newline.
std::string NvOssClient::stringToSign(const std::string& method, const std::string& contentMd5, const std::string& contentType,
                                      const std::string& date, const NvHttpHeaders& headers, const std::string& resource) {
    // The map sorts the lowercased x-oss- names, so the signed text does not depend on the order
    // in which headers were added; if a name repeats, the last value wins.
    std::map<std::string, std::string> oss;
    for (const auto& [name, value] : headers.fields()) {
        const std::string n = lower(name);
        if (n.rfind("x-oss-", 0) == 0) oss[n] = value;
    }
    std::string text = method + "\n" + contentMd5 + "\n" + contentType + "\n" + date + "\n";
    for (const auto& [name, value] : oss) text += name + ":" + value + "\n";
    return text + resource;
}

// Base64 of the HMAC-SHA1 over the text: 20 bytes of digest become 28 characters. An HMAC failure
// yields an empty string.
std::string NvOssClient::signature(const std::string& secret, const std::string& text) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(text.data()),
              text.size(), mac, &len)) {
        return {};
    }
    gchar* b64 = g_base64_encode(mac, len);
    std::string out = b64;
    g_free(b64);
    return out;
}

std::string NvOssClient::httpDateNow() {
    // Fixed English names, because HTTP dates must not follow the process locale as strftime
    // would.
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                  tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// Plain text search, no XML parsing: "<Code>NoSuchKey</Code>" gives "NoSuchKey". A missing tag or
// a code longer than 256 bytes gives an empty string.
std::string NvOssClient::errorCodeOf(const std::string& body) {
    const std::size_t open = body.find("<Code>");
    if (open == std::string::npos) return {};
    const std::size_t start = open + 6;
    const std::size_t close = body.find("</Code>", start);
    if (close == std::string::npos || close - start > 256) return {};
    return body.substr(start, close - start);
}

NvOssResult NvOssClient::perform(const std::string& method, const std::string& bucket, const std::string& objectKey,
                                 const std::string& subresource, NvHttpHeaders extra, const std::string& contentType,
                                 std::string body, std::shared_ptr<const NvHttpBody> sharedBody) const {
    NvOssResult result;
    // The wait on the future further down would freeze the main thread, so the call is refused
    // before anything is sent.
    if (MainQueue::isMainThread()) {
        result.error = "object storage requests block and cannot run on the main thread";
        return result;
    }
    const auto endpoint = NvUrl::parse(mEndpoint);
    if (!endpoint || endpoint->host.empty() || (endpoint->scheme != "https" && endpoint->scheme != "http")) {
        result.error = "invalid object storage endpoint";
        return result;
    }
    const std::string port = endpoint->port > 0 ? ":" + std::to_string(endpoint->port) : std::string();
    // An IP address cannot take the bucket as a subdomain, so the bucket becomes the first path
    // segment. With bucket b and key k, a named host h gives "b.h/k", an address "address/b/k".
    const bool pathStyle = g_hostname_is_ip_address(endpoint->host.c_str());
    std::string url = endpoint->scheme + "://" + (pathStyle ? endpoint->host : bucket + "." + endpoint->host) + port + "/" +
                      (pathStyle ? NvUrl::encodePathSegment(bucket) + "/" : std::string()) + encodeObjectPath(objectKey);
    if (!subresource.empty()) url += "?" + subresource;

    NvHttpRequest request;
    request.method = method;
    request.url = url;
    // An error status must come back as a response, since errorCodeOf reads the service's code
    // from its body.
    request.validateStatus = false;
    request.defaultHeaders = false;
    // An append names the position it writes at, so a repeat is refused by the service
    // ("PositionNotEqualToLength") and never writes twice: the appends of a recording share one
    // kept-alive connection and its TLS session instead of a new handshake each.
    request.idempotent = true;
    request.body = std::move(body);
    request.sharedBody = std::move(sharedBody);
    // Taken once, because the Date header and the signed text must carry the same second.
    const std::string date = httpDateNow();
    NvHttpHeaders& h = request.headers;
    h.add("Date", date);
    if (!contentType.empty()) h.add("Content-Type", contentType);
    for (const auto& [name, value] : extra.fields()) h.add(name, value);
    // Must come before stringToSign: the token is an x-oss- header and therefore part of what is
    // signed.
    if (!mCredentials.securityToken.empty()) h.add("x-oss-security-token", mCredentials.securityToken);
    const std::string toSign =
        stringToSign(method, "", contentType, date, h, canonicalResource(bucket, objectKey, subresource));
    h.add("Authorization", "OSS " + mCredentials.accessKeyId + ":" + signature(mCredentials.accessKeySecret, toSign));

    // A promise is move-only; sharing it keeps the callback copyable and the promise alive until
    // the result is set.
    auto done = std::make_shared<std::promise<NvHttpResult>>();
    auto future = done->get_future();
    NvHttpClient::shared().send(std::move(request), [done](const NvHttpResult& r) { done->set_value(r); });
    const NvHttpResult http = future.get();
    if (http.response) {
        result.status = http.response->status;
        result.headers = http.response->headers;
        result.nextAppendPosition = parsePosition(http.response->headers.get(NEXT_POSITION_HEADER));
    }
    if (!http.response) {
        result.error = http.error;
    } else if (result.status >= 200 && result.status <= 299) {
        result.success = true;
    } else {
        result.errorCode = errorCodeOf(http.response->body);
        result.error = "status " + std::to_string(result.status) + (result.errorCode.empty() ? "" : " " + result.errorCode);
    }
    return result;
}

// The position travels in the subresource, which is both sent and signed: 1000 gives
// "append&position=1000". A shared body takes precedence over the data string.
NvOssResult NvOssClient::appendObject(const NvOssAppendRequest& r) const {
    NvHttpHeaders extra;
    if (!r.contentDisposition.empty()) extra.add("Content-Disposition", r.contentDisposition);
    const auto size = static_cast<std::int64_t>(r.body ? r.body->size() : r.data.size());
    NvOssResult result = perform("POST", r.bucket, r.objectKey, "append&position=" + std::to_string(r.position), std::move(extra),
                                 r.contentType, r.body ? std::string() : r.data, r.body);
    // Progress is reported once, after success, with the full size in all three arguments; a
    // failed append reports none.
    if (result.success && r.progress) r.progress(size, size, size);
    return result;
}

NvOssResult NvOssClient::headObject(const std::string& bucket, const std::string& objectKey) const {
    return perform("HEAD", bucket, objectKey, "", {}, "", "");
}
