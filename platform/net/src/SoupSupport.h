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
void applyHeaders(SoupMessage* msg, const NvHttpHeaders& headers);
NvHttpHeaders headersOf(SoupMessageHeaders* headers);
// "GET /path?query HTTP/1.1" + header lines; the request target is given as it is.
std::string describeRequest(SoupMessage* msg);
// "HTTP/1.1 101 Switching Protocols" + header lines.
std::string describeResponse(SoupMessage* msg);
// A URL that libsoup accepts (http, https, ws, wss with a host), or absent.
NvGUri parseUrl(const std::string& url);

}  // namespace soupsupport
