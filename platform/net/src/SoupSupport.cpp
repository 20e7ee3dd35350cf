/*
 * Prepares libsoup messages for the network clients, sends them through one process-wide session
 * and turns their heads back into text. A client parses its URL with parseUrl, builds a message
 * from the result, then calls applyHeaders and attachTrust before handing the message to the
 * session, since the certificate signal can fire as soon as the handshake runs. During that
 * handshake the handler consults a database loaded from the configured extra CA file and cached by
 * path.
 */
#include "SoupSupport.h"

#include <map>
#include <optional>

#include "NvCommonLib/NvLog.h"
#include "NvPlatformNet/NvNetConfig.h"

namespace soupsupport {
namespace {

// Verifier databases of extra CA files, by path.
GTlsDatabase* extraDatabase() {
    // Entries are never removed, so the borrowed pointer returned here stays valid for the
    // process. A new path loads a new database; new contents under a known path are not read
    // again.
    static auto* cache = new std::map<std::string, NvGObject<GTlsDatabase>>();
    const auto path = NvNetConfig::extraCaFile();
    if (!path) return nullptr;
    auto it = cache->find(*path);
    if (it != cache->end()) return it->second.get();
    NvGChars absolute(g_canonicalize_filename(path->c_str(), nullptr));
    NvGError err;
    NvGObject<GTlsDatabase> db(g_tls_file_database_new(absolute.get(), err.out()));
    if (!db) {
        NvLog::w(std::string("network: extra CA file not usable: ") + (err ? err.get()->message : "unknown error"));
    }
    // A failed load is stored as null too: later calls for this path return null at once, without
    // another read or another warning.
    auto [pos, inserted] = cache->emplace(*path, std::move(db));
    (void)inserted;
    return pos->second.get();
}

gboolean onAcceptCertificate(SoupMessage* msg, GTlsCertificate* cert, GTlsCertificateFlags, gpointer) {
    GTlsDatabase* db = extraDatabase();
    // libsoup emits this signal only after the normal verification has refused the certificate, so
    // FALSE leaves that refusal standing.
    if (!db) return FALSE;
    GUri* uri = soup_message_get_uri(msg);
    int port = g_uri_get_port(uri);
    // A URI without a port can give -1; the signal comes from TLS connections only, hence the
    // https port.
    if (port <= 0) port = 443;
    NvGObject<GSocketConnectable> identity(g_network_address_new(g_uri_get_host(uri), static_cast<guint16>(port)));
    NvGError err;
    const GTlsCertificateFlags flags = g_tls_database_verify_chain(
        db, cert, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER, identity.get(), nullptr, G_TLS_DATABASE_VERIFY_NONE,
        nullptr, err.out());
    // The identity passed above makes this check the host name as well as the chain. One remaining
    // flag, or an error during the check, refuses the certificate.
    return !err && flags == G_TLS_CERTIFICATE_NO_FLAGS;
}

void appendHeaderLines(std::string& out, SoupMessageHeaders* headers) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) {
        // The line break precedes each field, so the text ends without one and an empty list adds
        // nothing.
        out += "\r\n";
        out += name;
        out += ": ";
        out += value;
    }
}

}  // namespace

SoupSession* session() {
    static SoupSession* s = [] {
        // No session-wide User-Agent: libsoup would put it on every message; applyHeaders adds it
        // to the messages that want it.
        SoupSession* created = soup_session_new();
        soup_session_set_user_agent(created, nullptr);
        // Zero turns off libsoup's own socket timeout; limits come from the caller, as with the
        // WebSocket client's connect timer.
        soup_session_set_timeout(created, 0);
        // Longer than the minute between two appends of a recording, so they find their connection.
        soup_session_set_idle_timeout(created, 120);
        return created;
    }();
    return s;
}

void attachTrust(SoupMessage* msg) { g_signal_connect(msg, "accept-certificate", G_CALLBACK(onAcceptCertificate), nullptr); }

void applyHeaders(SoupMessage* msg, const NvHttpHeaders& headers, bool defaultHeaders) {
    SoupMessageHeaders* h = soup_message_get_request_headers(msg);
    // Appending keeps repeated names as separate fields, where replacing would leave only the
    // last.
    for (const auto& [name, value] : headers.fields()) soup_message_headers_append(h, name.c_str(), value.c_str());
    if (!defaultHeaders) {
        // The content decoder is what asks for compressed replies (Accept-Encoding).
        soup_message_disable_feature(msg, SOUP_TYPE_CONTENT_DECODER);
    } else if (!headers.has("User-Agent")) {
        // Built once, from the libsoup version found at run time. A User-Agent among the caller's
        // fields takes precedence over it.
        static const std::string agent = "CantoraDesk/1.0 libsoup/" + std::to_string(soup_get_major_version()) + "." +
                                         std::to_string(soup_get_minor_version()) + "." + std::to_string(soup_get_micro_version());
        soup_message_headers_append(h, "User-Agent", agent.c_str());
    }
}

NvHttpHeaders headersOf(SoupMessageHeaders* headers) {
    NvHttpHeaders out;
    // A message part without headers gives an empty list.
    if (!headers) return out;
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) out.add(name, value);
    return out;
}

std::string describeRequest(SoupMessage* msg) {
    GUri* uri = soup_message_get_uri(msg);
    std::string out = soup_message_get_method(msg);
    out += ' ';
    out += g_uri_get_path(uri);
    if (const char* q = g_uri_get_query(uri)) {
        out += '?';
        out += q;
    }
    out += " HTTP/1.1\r\nHost: ";
    out += g_uri_get_host(uri);
    appendHeaderLines(out, soup_message_get_request_headers(msg));
    return out;
}

std::string describeResponse(SoupMessage* msg) {
    std::string out = "HTTP/1.1 " + std::to_string(soup_message_get_status(msg));
    if (const char* reason = soup_message_get_reason_phrase(msg)) {
        out += ' ';
        out += reason;
    }
    appendHeaderLines(out, soup_message_get_response_headers(msg));
    return out;
}

NvGUri parseUrl(const std::string& url) {
    NvGUri uri(g_uri_parse(url.c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), nullptr));
    if (!uri) return {};
    const char* scheme = g_uri_get_scheme(uri.get());
    const char* host = g_uri_get_host(uri.get());
    if (!scheme || !host || !*host) return {};
    const std::string s = scheme;
    // GLib hands the scheme out in lower case, so "HTTPS" passes this comparison as well.
    if (s != "http" && s != "https" && s != "ws" && s != "wss") return {};
    return uri;
}

}  // namespace soupsupport
