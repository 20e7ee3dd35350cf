#pragma once
// Shared pieces of the libsoup clients. Main thread only.
#include <libsoup/soup.h>

#include <string>

#include "NvPlatformGlib/NvGObject.h"
#include "NvPlatformNet/NvHttpHeaders.h"

namespace soupsupport {

// The session every client of this library uses (created on first use, kept for the process).
SoupSession* session();
// Makes the message verify the server against the configured extra CA file as well as the
// system's authorities.
void attachTrust(SoupMessage* msg);
// The caller's header fields; with defaultHeaders also the client's User-Agent and Accept-Encoding
// (without, the message carries only the caller's fields and those the protocol itself needs).
void applyHeaders(SoupMessage* msg, const NvHttpHeaders& headers, bool defaultHeaders);
NvHttpHeaders headersOf(SoupMessageHeaders* headers);
// "GET /path?query HTTP/1.1" + header lines; the request target is given as it is.
std::string describeRequest(SoupMessage* msg);
// "HTTP/1.1 101 Switching Protocols" + header lines.
std::string describeResponse(SoupMessage* msg);
// A URL that libsoup accepts (http, https, ws, wss with a host), or absent.
NvGUri parseUrl(const std::string& url);

}  // namespace soupsupport
