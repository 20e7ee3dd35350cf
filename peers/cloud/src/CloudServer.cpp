/*
 * Runs one libsoup server on two loopback ports, TLS and plain, and passes its requests to routes
 * registered by the services it owns. The services are built in the constructor, before start()
 * creates the certificates, listens and reads back the ports. A request is copied into a
 * StandInRequest and matched to the route with the longest path; the reply is then set whole,
 * streamed by timers, or replaced by a cut connection. A WebSocket upgrade first passes its
 * route's check and is later handed over as a StandInWebSocket. Timers and the waits at the end
 * use the default main context, so a thread has to run it.
 */
#include "NvCloudStandIn/CloudServer.h"

#include <libsoup/soup.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "NvCloudStandIn/BackendService.h"
#include "NvCloudStandIn/ObjectStorageService.h"
#include "NvCloudStandIn/SpeechService.h"
#include "NvCloudStandIn/StandInCertificates.h"
#include "NvCloudStandIn/TextTranslateService.h"
#include "NvCloudStandIn/TimeService.h"
#include "NvCloudStandIn/TranslationService.h"
#include "NvPlatformGlib/NvGObject.h"
#include "NvPlatformNet/NvUrl.h"
#include "NvCloudStandIn/WebUiService.h"

// Returns the first match, still percent-encoded: for "a=1&a=2" the key "a" gives "1". A key sent
// without a value gives an empty text, which differs from the absent result for a key not sent.
std::optional<std::string> StandInRequest::queryValue(const std::string& key) const {
    for (const auto& [k, v] : queryItems) {
        if (k == key) return v;
    }
    return std::nullopt;
}

// Returns the first problem, or an empty text when the fields conform. The first loop judges the
// fields that were sent, the second finds required ones that were not. Names are compared without
// regard to case, values exactly.
std::string checkHeaderFields(const NvHttpHeaders& headers, const std::vector<StandInHeaderRule>& rules, bool upgrade) {
    // These pass without a rule, and the handshake fields below do so when upgrade is set. Other
    // names need a rule, so a client that sends a User-Agent is refused unless the rules list it.
    static const char* const transport[] = {"Host", "Connection", "Content-Length"};
    static const char* const handshake[] = {"Upgrade", "Sec-WebSocket-Key", "Sec-WebSocket-Version", "Sec-WebSocket-Extensions"};
    auto same = [](const std::string& a, const std::string& b) { return g_ascii_strcasecmp(a.c_str(), b.c_str()) == 0; };
    for (const auto& field : headers.fields()) {
        const std::string& name = field.first;  // named, not bound: the lambdas below capture it
        const std::string& value = field.second;
        bool known = std::any_of(std::begin(transport), std::end(transport), [&](const char* t) { return same(name, t); });
        if (upgrade) known = known || std::any_of(std::begin(handshake), std::end(handshake), [&](const char* t) { return same(name, t); });
        const auto rule = std::find_if(rules.begin(), rules.end(), [&](const StandInHeaderRule& r) { return same(name, r.name); });
        // The rule is looked up before known is consulted, so a rule that names a transport field
        // such as Host is still applied.
        if (rule == rules.end()) {
            if (!known) return "unexpected header field " + name;
            continue;
        }
        // Counted over the whole list, because a repeated field shows up as several entries; the
        // first of them already reports the repetition.
        int count = 0;
        for (const auto& field : headers.fields()) count += same(field.first, rule->name);
        if (count > 1) return "header field " + rule->name + " more than once";
        if (rule->value && value != *rule->value) return "header field " + rule->name + " must be \"" + *rule->value + "\"";
        // The test for an empty value is needed because all_of is true for an empty range. The
        // lambda takes unsigned char since isdigit is undefined for negative values.
        if (rule->digits && (value.empty() || !std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); }))) {
            return "header field " + rule->name + " must be decimal digits";
        }
    }
    for (const auto& rule : rules) {
        if (!rule.optional && !headers.has(rule.name)) return "header field " + rule.name + " is missing";
    }
    return {};
}

// ---- server side of a WebSocket ----

struct StandInWebSocket::Impl {
    NvGObject<SoupWebsocketConnection> conn;
    // Set by the StandInWebSocket constructor before the signals are connected, so the callbacks
    // below can rely on it.
    StandInWebSocket* owner = nullptr;
    // Set by drop() for a cut made on this side; closed follows separately, when libsoup emits its
    // signal.
    bool dropped = false;
    bool closed = false;

    // Copies the payload and passes it to the owner's text or binary callback, if one is set.
    // Messages that are still delivered after drop() or after the close are discarded.
    static void onMessage(SoupWebsocketConnection*, gint type, GBytes* message, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (self->dropped || self->closed) return;
        gsize size = 0;
        const auto* bytes = static_cast<const char*>(g_bytes_get_data(message, &size));
        std::string payload = bytes ? std::string(bytes, size) : std::string();
        auto* owner = self->owner;
        if (type == SOUP_WEBSOCKET_DATA_TEXT) {
            if (owner->onText) owner->onText(payload);
        } else if (owner->onBinary) {
            owner->onBinary(payload);
        }
    }

    static void onClosed(SoupWebsocketConnection*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (self->closed) return;
        // Set before the callback runs, so hasClosed() is already true inside it and a second
        // signal is ignored. A connection cut by drop() is reported through here as well.
        self->closed = true;
        if (self->owner->onClosed) self->owner->onClosed();
    }
};

StandInWebSocket::StandInWebSocket(std::unique_ptr<Impl> impl) : mImpl(std::move(impl)) {
    mImpl->owner = this;
    // The signals carry a raw pointer to the Impl. It lives on the heap behind mImpl, so its
    // address holds until the destructor, which disconnects the handlers.
    g_signal_connect(mImpl->conn.get(), "message", G_CALLBACK(&Impl::onMessage), mImpl.get());
    g_signal_connect(mImpl->conn.get(), "closed", G_CALLBACK(&Impl::onClosed), mImpl.get());
}

StandInWebSocket::~StandInWebSocket() {
    // Disconnected first, because others may hold references to the connection, and a later signal
    // would then reach a freed Impl. The close below therefore does not call onClosed.
    g_signal_handlers_disconnect_by_data(mImpl->conn.get(), mImpl.get());
    if (soup_websocket_connection_get_state(mImpl->conn.get()) == SOUP_WEBSOCKET_STATE_OPEN) {
        soup_websocket_connection_close(mImpl->conn.get(), SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
    }
}

// Not the opposite of isOpen(): while a closing handshake is under way both are false. The wait in
// shutdown() depends on that difference.
bool StandInWebSocket::hasClosed() const {
    return mImpl->dropped || mImpl->closed || soup_websocket_connection_get_state(mImpl->conn.get()) == SOUP_WEBSOCKET_STATE_CLOSED;
}

bool StandInWebSocket::isOpen() const {
    return !mImpl->dropped && !mImpl->closed &&
           soup_websocket_connection_get_state(mImpl->conn.get()) == SOUP_WEBSOCKET_STATE_OPEN;
}

void StandInWebSocket::sendText(const std::string& text) {
    // libsoup requires an open connection for sending, so text for a closing or closed one is
    // silently discarded.
    if (isOpen()) soup_websocket_connection_send_text(mImpl->conn.get(), text.c_str());
}

// Begins the closing handshake and returns at once. The closed state arrives later through the
// main loop.
void StandInWebSocket::close(int code) {
    if (isOpen()) soup_websocket_connection_close(mImpl->conn.get(), static_cast<gushort>(code), nullptr);
}

// Ends the connection without a close frame, unlike close(). A second call, or one after the
// close, does nothing.
void StandInWebSocket::drop() {
    if (mImpl->dropped || mImpl->closed) return;
    mImpl->dropped = true;
    // Down through the wrapping streams (libsoup's, TLS) to the TCP socket, and cut it.
    NvGObject<GIOStream> stream = NvGObject<GIOStream>::ref(soup_websocket_connection_get_io_stream(mImpl->conn.get()));
    while (stream && !G_IS_SOCKET_CONNECTION(stream.get())) {
        GObjectClass* klass = G_OBJECT_GET_CLASS(stream.get());
        // GTlsConnection calls the inner stream "base-io-stream" and libsoup's wrapper calls it
        // "base-iostream", so both spellings are tried. Looking the property up first avoids a
        // GLib warning for a missing one.
        const char* property = g_object_class_find_property(klass, "base-io-stream") ? "base-io-stream"
                               : g_object_class_find_property(klass, "base-iostream") ? "base-iostream"
                                                                                        : nullptr;
        // An unfamiliar wrapper ends the walk, and the else branch below closes the outer stream
        // instead.
        if (!property) break;
        GIOStream* base = nullptr;
        g_object_get(stream.get(), property, &base, nullptr);
        // g_object_get has returned a new reference, which the constructor takes over; ref() would
        // add one too many.
        stream = NvGObject<GIOStream>(base);
    }
    if (stream && G_IS_SOCKET_CONNECTION(stream.get())) {
        // Closing with unread data makes the kernel reset the connection, as a failing network would.
        g_socket_close(g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream.get())), nullptr);
    } else {
        g_io_stream_close(soup_websocket_connection_get_io_stream(mImpl->conn.get()), nullptr, nullptr);
    }
}

// ---- the server ----

struct CloudServer::Impl {
    struct RouteEntry {
        Listener listener;
        // "*" stands for any method.
        std::string method;
        std::string path;
        bool prefix;
        Route route;
    };

    CloudServer& owner;
    NvGObject<SoupServer> server;
    std::string dir;
    // True when start() made the folder itself; the destructor removes the folder just in that
    // case.
    bool ownDir = false;
    StandInCertificates certs;
    std::uint16_t httpsPort = 0;
    std::uint16_t httpPort = 0;
    std::vector<RouteEntry> routes;
    std::vector<std::pair<std::string, StandInWebSocketRoute>> wsRoutes;
    // Weak, so the list does not keep a socket alive; the route that received it decides how long
    // it lives.
    std::vector<std::weak_ptr<StandInWebSocket>> sockets;  // every one opened, for the shutdown
    std::unique_ptr<SpeechService> speech;
    std::unique_ptr<TranslationService> translation;
    std::unique_ptr<TimeService> time;
    std::unique_ptr<TextTranslateService> textTranslate;
    std::unique_ptr<BackendService> backend;

    // A reply body sent piece by piece (slow, stalled, cut or without Content-Length).
    struct Stream {
        NvGObject<SoupServerMessage> msg;
        std::string body;
        StandInTransfer transfer;
        // Bytes handed to libsoup, which pump() compares with its limit. written below counts what
        // has gone out, and the cut waits for that.
        std::size_t queued = 0;
        std::size_t written = 0;
        bool finished = false;
        bool dropped = false;
        // Id of the pending timer, or 0 when none is pending. It is cleared as soon as the timer
        // fires, because removing an id that is already gone makes GLib complain.
        guint timer = 0;
    };
    // Entries stay here after their message has finished, because the timers and signal handlers
    // hold raw pointers to them.
    std::vector<std::shared_ptr<Stream>> streams;

    // Cancels the pending timer when the message ends, so that no further piece is queued for it.
    static void onStreamFinished(SoupServerMessage*, gpointer data) {
        auto* st = static_cast<Stream*>(data);
        st->finished = true;
        if (st->timer) {
            g_source_remove(st->timer);
            st->timer = 0;
        }
    }

    // Schedules the cut once dropAfter bytes have gone out. With dropAfter 1000 and pieces of 400,
    // pump() queues 400, 400 and 200, and the cut follows when written reaches 1000.
    static void onStreamWrote(SoupServerMessage*, guint chunk, gpointer data) {
        auto* st = static_cast<Stream*>(data);
        st->written += chunk;
        if (st->transfer.dropAfter && st->written >= *st->transfer.dropAfter && !st->dropped) {
            // Later write signals also satisfy the condition, so this flag keeps the cut from
            // being scheduled twice. The idle source gets its own reference to the message, freed
            // by its destroy callback.
            st->dropped = true;
            // Cut it from the loop, not from inside libsoup's write.
            g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::dropStream, std::make_unique<NvGObject<SoupServerMessage>>(st->msg).release(),
                            [](gpointer p) { delete static_cast<NvGObject<SoupServerMessage>*>(p); });
        }
    }

    static gboolean dropStream(gpointer data) {
        auto* msg = static_cast<NvGObject<SoupServerMessage>*>(data);
        // The socket is null when the connection has already gone, and nothing is left to cut.
        if (GSocket* socket = soup_server_message_get_socket(msg->get())) g_socket_close(socket, nullptr);
        return G_SOURCE_REMOVE;
    }

    static gboolean onStreamTimer(gpointer data) {
        auto* st = static_cast<Stream*>(data);
        // Cleared before pump(), which may store the id of the next timer here; clearing it
        // afterwards would lose that id.
        st->timer = 0;
        pump(*st);
        return G_SOURCE_REMOVE;
    }

    // Queues the next piece and sets a timer for the one after. A body of 10 bytes in pieces of 4
    // goes out as 4, 4 and 2, and the last round completes it. With stallAfter 6 the pieces are 4
    // and 2; then no timer is set and the response stays unfinished.
    static void pump(Stream& st) {
        if (st.finished) return;
        // The smallest of the body size, stallAfter and dropAfter: a body of 10 with 6 and 8 stops
        // at 6.
        std::size_t limit = st.body.size();
        if (st.transfer.stallAfter) limit = std::min(limit, *st.transfer.stallAfter);
        if (st.transfer.dropAfter) limit = std::min(limit, *st.transfer.dropAfter);
        if (st.queued < limit) {
            // A chunkSize of 0 means everything up to the limit in one piece.
            const std::size_t n = st.transfer.chunkSize ? std::min(st.transfer.chunkSize, limit - st.queued) : limit - st.queued;
            soup_message_body_append(soup_server_message_get_response_body(st.msg.get()), SOUP_MEMORY_COPY,
                                     st.body.data() + st.queued, n);
            st.queued += n;
        }
        // A stall or a cut rules out completion even when its offset lies beyond the end of the
        // body: all bytes are queued, yet the body is not marked complete.
        const bool whole = st.queued == st.body.size() && !st.transfer.stallAfter && !st.transfer.dropAfter;
        if (whole) soup_message_body_complete(soup_server_message_get_response_body(st.msg.get()));
        // The message was paused in startStream(), and appended data waits until it is resumed.
        soup_server_message_unpause(st.msg.get());
        if (!whole && st.queued < limit) {
            st.timer = g_timeout_add(st.transfer.chunkDelayMs, &Impl::onStreamTimer, &st);
        }
    }

    // Prepares a reply whose body pump() will feed. The status and the route's own header fields
    // have been set by onRequest() before this.
    void startStream(SoupServerMessage* msg, const StandInReply& reply) {
        auto st = std::make_shared<Stream>();
        st->msg = NvGObject<SoupServerMessage>::ref(msg);
        st->body = reply.body;
        st->transfer = reply.transfer;
        SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
        soup_message_headers_set_content_type(headers, reply.contentType.c_str(), nullptr);
        // The announced length is that of the full body even if the transfer will stall or be cut,
        // so the client can tell that bytes are missing. Without a length the body is sent
        // chunked.
        if (reply.transfer.noContentLength) {
            soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
        } else {
            soup_message_headers_set_content_length(headers, static_cast<goffset>(reply.body.size()));
        }
        g_signal_connect(msg, "finished", G_CALLBACK(&Impl::onStreamFinished), st.get());
        g_signal_connect(msg, "wrote-body-data", G_CALLBACK(&Impl::onStreamWrote), st.get());
        // Holds the message until the first pump() has had its turn.
        soup_server_message_pause(msg);
        // Stored before the timer is set, since the timer gets just a raw pointer.
        streams.push_back(st);
        // The head goes out now; the body follows from the loop.
        st->timer = g_timeout_add(0, &Impl::onStreamTimer, st.get());
    }

    // Has to run before stop() iterates the main context, which would otherwise fire the timers of
    // unfinished streams. Disconnecting the handlers keeps the server's teardown from calling back
    // into them.
    void stopStreams() {
        for (auto& st : streams) {
            if (st->timer) g_source_remove(st->timer);
            st->timer = 0;
            g_signal_handlers_disconnect_by_data(st->msg.get(), st.get());
            st->finished = true;
        }
    }
    std::unique_ptr<ObjectStorageService> objectStorage;
    std::unique_ptr<WebUiService> webUi;

    explicit Impl(CloudServer& o) : owner(o) {}

    ~Impl() {
        if (ownDir && !dir.empty()) {
            // The overload with an error code does not report failures by throwing, which a
            // destructor must not let out.
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    }

    // A prefix matches at a path boundary: "/files" takes "/files/a" but not "/filesystem", while
    // "/files/" takes "/files/a" through its own trailing slash. Equal paths match in either mode.
    // A prefix route must not be empty, because its last character is read.
    static bool pathMatches(const std::string& path, const std::string& route, bool prefix) {
        if (path == route) return true;
        if (!prefix || path.size() <= route.size() || path.compare(0, route.size(), route) != 0) return false;
        return route.back() == '/' || path[route.size()] == '/';
    }

    static StandInRequest requestOf(SoupServerMessage* msg) {
        StandInRequest r;
        GUri* uri = soup_server_message_get_uri(msg);
        r.method = soup_server_message_get_method(msg);
        // The server runs with raw paths: the path stays as sent, like the query.
        r.path = g_uri_get_path(uri);
        if (const char* q = g_uri_get_query(uri)) r.query = q;
        // Tells the two listeners apart; routeFor() and the WebSocket check rely on it.
        r.secure = std::string(g_uri_get_scheme(uri)) == "https" || std::string(g_uri_get_scheme(uri)) == "wss";
        std::size_t pos = 0;
        // Splits at "&" and skips empty pieces: "a=1&&b" gives ("a", "1") and ("b", ""). The bound
        // includes the size itself, where a trailing "&" leaves one last empty piece.
        while (!r.query.empty() && pos <= r.query.size()) {
            std::size_t amp = r.query.find('&', pos);
            if (amp == std::string::npos) amp = r.query.size();
            const std::string pair = r.query.substr(pos, amp - pos);
            const std::size_t eq = pair.find('=');
            if (!pair.empty()) {
                // Just the first "=" separates, so "k=a=b" gives the value "a=b". Without one, eq
                // is npos and the whole piece becomes the key.
                r.queryItems.emplace_back(pair.substr(0, eq), eq == std::string::npos ? std::string() : pair.substr(eq + 1));
            }
            pos = amp + 1;
        }
        SoupMessageHeadersIter iter;
        soup_message_headers_iter_init(&iter, soup_server_message_get_request_headers(msg));
        const char* name = nullptr;
        const char* value = nullptr;
        while (soup_message_headers_iter_next(&iter, &name, &value)) r.headers.add(name, value);
        SoupMessageBody* body = soup_server_message_get_request_body(msg);
        if (body && body->length > 0) {
            NvGBytes bytes(soup_message_body_flatten(body));
            gsize size = 0;
            const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
            r.body.assign(data, size);
        }
        return r;
    }

    // Each WebSocket route is a prefix, and the longest match wins; among equal lengths the one
    // registered last wins. The pointer leads into wsRoutes, so adding a route may invalidate it.
    const StandInWebSocketRoute* wsRouteFor(const std::string& path) const {
        const StandInWebSocketRoute* best = nullptr;
        std::size_t bestLen = 0;
        for (const auto& [prefix, route] : wsRoutes) {
            if (pathMatches(path, prefix, true) && prefix.size() >= bestLen) {
                best = &route;
                bestLen = prefix.size();
            }
        }
        return best;
    }

    // The longest matching path wins, so "/a/b" is preferred to a prefix "/a". Unlike
    // wsRouteFor(), equal lengths go to the route registered first. A method that does not fit
    // simply leaves the route out, which can end in a 404.
    const RouteEntry* routeFor(const StandInRequest& r) const {
        const RouteEntry* best = nullptr;
        for (const auto& e : routes) {
            if ((e.listener == Listener::Https) != r.secure) continue;
            if (e.method != "*" && e.method != r.method) continue;
            if (!pathMatches(r.path, e.path, e.prefix)) continue;
            if (!best || e.path.size() > best->path.size()) best = &e;
        }
        return best;
    }

    // Sees plain requests and also upgrade requests before their handshake. For the latter,
    // setting a status refuses the handshake.
    static void onRequest(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const StandInRequest request = requestOf(msg);
        const auto upgrade = request.headers.get("Upgrade");
        if (upgrade && g_ascii_strcasecmp(upgrade->c_str(), "websocket") == 0) {
            // WebSocket routes exist just for the TLS listener; an upgrade on the plain one gets
            // 404.
            const auto* route = request.secure ? self->wsRouteFor(request.path) : nullptr;
            if (!route) {
                soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
                return;
            }
            // A verdict status of 0 accepts. With any other status, an empty reason is passed as
            // null and libsoup uses its standard phrase.
            if (const StandInVerdict verdict = route->check ? route->check(request) : StandInVerdict(); verdict.status != 0) {
                soup_server_message_set_status(msg, static_cast<guint>(verdict.status),
                                               verdict.reason.empty() ? nullptr : verdict.reason.c_str());
            }
            return;  // status left unset: the handshake goes on
        }
        const RouteEntry* entry = self->routeFor(request);
        if (!entry) {
            soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
            soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, "{}", 2);
            return;
        }
        StandInReply reply;
        entry->route(request, reply);
        if (reply.dropConnection) {
            // Stealing takes the connection away from libsoup, so the client sees it close without
            // any response. The returned reference is ours and is released here.
            g_io_stream_close(NvGObject<GIOStream>(soup_server_message_steal_connection(msg)).get(), nullptr, nullptr);
            return;
        }
        soup_server_message_set_status(msg, static_cast<guint>(reply.status), reply.reason.empty() ? nullptr : reply.reason.c_str());
        SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
        for (const auto& [name, value] : reply.headers.fields()) {
            // libsoup puts its own Date into the response, so appending would send two. Other
            // names are appended, which keeps repeated fields.
            if (g_ascii_strcasecmp(name.c_str(), "Date") == 0) {
                soup_message_headers_replace(headers, name.c_str(), value.c_str());
            } else {
                soup_message_headers_append(headers, name.c_str(), value.c_str());
            }
        }
        // Comes after the loop, so leaving the Date out also overrides a Date that the route
        // supplied.
        if (reply.omitDate) soup_message_headers_remove(headers, "Date");
        if (reply.transfer.streamed()) {
            self->startStream(msg, reply);
            return;
        }
        soup_server_message_set_response(msg, reply.contentType.c_str(), SOUP_MEMORY_COPY, reply.body.data(), reply.body.size());
    }

    // Called once the handshake is done. The request is parsed again from the message, so the
    // route's opened callback gets the same URL and fields that its check saw.
    static void onWebSocket(SoupServer*, SoupServerMessage* msg, const char*, SoupWebsocketConnection* conn, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const StandInRequest request = requestOf(msg);
        const auto* route = self->wsRouteFor(request.path);
        auto impl = std::make_unique<StandInWebSocket::Impl>();
        impl->conn = NvGObject<SoupWebsocketConnection>::ref(conn);
        // Raises libsoup's limit to 16777216 bytes; a larger incoming message ends the connection.
        soup_websocket_connection_set_max_incoming_payload_size(conn, 16 * 1024 * 1024);
        auto socket = std::make_shared<StandInWebSocket>(std::move(impl));
        // Drops entries of sockets that are gone, so the list does not grow with each connection
        // ever made.
        std::erase_if(self->sockets, [](const std::weak_ptr<StandInWebSocket>& s) { return s.expired(); });
        self->sockets.push_back(socket);
        if (route && route->opened) {
            // The route has to keep a copy of the pointer. Otherwise the last reference ends with
            // this function, and the socket's destructor closes the connection.
            route->opened(socket, request);
        } else {
            // Without an opened callback nobody would take the socket, so it is closed with the
            // code for an internal server error.
            socket->close(1011);
        }
    }
};

// mImpl is ready before the body runs, so the services can already call addRoute() and
// addWebSocketRoute() from their constructors.
CloudServer::CloudServer() : mImpl(std::make_unique<Impl>(*this)) {
    mImpl->speech = std::make_unique<SpeechService>(*this);
    mImpl->translation = std::make_unique<TranslationService>(*this);
    mImpl->time = std::make_unique<TimeService>(*this);
    mImpl->textTranslate = std::make_unique<TextTranslateService>(*this);
    mImpl->backend = std::make_unique<BackendService>(*this);
    mImpl->objectStorage = std::make_unique<ObjectStorageService>(*this);
    mImpl->webUi = std::make_unique<WebUiService>(*this);
}

// Stops the server first, so that libsoup does not call into services that are being destroyed.
CloudServer::~CloudServer() { stop(); }

// Returns false with a text in error, if given, when a step fails. An empty dir asks for a
// temporary folder that is removed with the server object; a folder given by the caller is left in
// place.
bool CloudServer::start(const std::string& dir, std::string* error) {
    auto fail = [&](const std::string& what) {
        if (error) *error = what;
        stop();
        return false;
    };
    mImpl->dir = dir;
    if (mImpl->dir.empty()) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "cloud-standin.XXXXXX").string();
        // mkdtemp replaces the X characters in place, so tmpl holds the real name afterwards.
        if (!::mkdtemp(tmpl.data())) return fail("no temporary folder");
        mImpl->dir = tmpl;
        mImpl->ownDir = true;
    }
    auto certs = StandInCertificates::generate(mImpl->dir, error);
    // error was passed to generate(), and no server exists yet, so there is nothing for fail() to
    // stop.
    if (!certs) return false;
    mImpl->certs = *certs;
    NvGError err;
    NvGObject<GTlsCertificate> cert(g_tls_certificate_new_from_pem(certs->certPem.c_str(), -1, err.out()));
    if (!cert) return fail(std::string("certificate: ") + err.get()->message);
    // The trailing space in the server header makes libsoup append its own name and version.
    // raw-paths keeps percent-encoding in the path, which requestOf() counts on.
    mImpl->server = NvGObject<SoupServer>(
        static_cast<SoupServer*>(g_object_new(SOUP_TYPE_SERVER, "tls-certificate", cert.get(), "server-header", "CloudStandIn ",
                                              "raw-paths", TRUE, nullptr)));
    // A null path registers one handler for all paths; the choice among routes is made in
    // onRequest().
    soup_server_add_handler(mImpl->server.get(), nullptr, &Impl::onRequest, mImpl.get(), nullptr);
    soup_server_add_websocket_handler(mImpl->server.get(), nullptr, nullptr, nullptr, &Impl::onWebSocket, mImpl.get(), nullptr);
    NvGObject<GInetAddress> loopback(g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4));
    // Port 0 lets the system pick a free port for each of the two listen calls, so parallel runs
    // do not collide.
    NvGObject<GSocketAddress> any(g_inet_socket_address_new(loopback.get(), 0));
    if (!soup_server_listen(mImpl->server.get(), any.get(), SOUP_SERVER_LISTEN_HTTPS, err.out())) {
        return fail(std::string("listen (https): ") + err.get()->message);
    }
    if (!soup_server_listen(mImpl->server.get(), any.get(), static_cast<SoupServerListenOptions>(0), err.out())) {
        return fail(std::string("listen (http): ") + err.get()->message);
    }
    // The chosen ports can be read just from the server's own addresses. The list and its entries
    // belong to the caller and are freed below.
    GSList* uris = soup_server_get_uris(mImpl->server.get());
    for (GSList* u = uris; u; u = u->next) {
        auto* uri = static_cast<GUri*>(u->data);
        const std::string scheme = g_uri_get_scheme(uri);
        const auto port = static_cast<std::uint16_t>(g_uri_get_port(uri));
        if (scheme == "https") {
            mImpl->httpsPort = port;
        } else {
            mImpl->httpPort = port;
        }
    }
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    if (!mImpl->httpsPort || !mImpl->httpPort) return fail("no port");
    return true;
}

namespace {

// Closing a TLS connection waits for its handshake to end. A client in this same process may be halfway in, with
// its next step waiting on this thread's main context: closing then would wait forever. So pending work on the
// main context runs first, until it has been quiet for a while.
void settleMainContext() {
    GMainContext* context = g_main_context_default();
    if (!g_main_context_acquire(context)) return;  // another thread runs it: nothing here can block it
    // Monotonic time is in microseconds: at most 3 seconds in all, and 100 ms without work ends
    // the wait early. Work done at 50 ms moves the earliest end to 150 ms.
    const gint64 deadline = g_get_monotonic_time() + 3 * G_USEC_PER_SEC;
    gint64 quietSince = g_get_monotonic_time();
    while (g_get_monotonic_time() < deadline && g_get_monotonic_time() - quietSince < 100 * 1000) {
        if (g_main_context_iteration(context, FALSE)) {
            quietSince = g_get_monotonic_time();
        } else {
            // The iteration does not block, so a short sleep keeps the loop from spinning.
            g_usleep(2000);
        }
    }
    g_main_context_release(context);
}

}  // namespace

// Does nothing without a running server, so it can follow a failed start, a shutdown() or an
// earlier stop. The order matters: streams are silenced before the main context is iterated, and
// the context settles before connections are closed.
void CloudServer::stop() {
    if (mImpl->server) {
        mImpl->stopStreams();
        settleMainContext();
        soup_server_disconnect(mImpl->server.get());
        mImpl->server.reset();
    }
}

// Closes open WebSockets with a proper handshake before stopping. bound covers just this wait;
// stop() then takes its own time to settle, up to about 3 seconds more.
void CloudServer::shutdown(std::chrono::milliseconds bound) {
    if (mImpl->server) {
        // Strong references keep the sockets alive while the wait runs callbacks that may release
        // them elsewhere.
        std::vector<std::shared_ptr<StandInWebSocket>> open;
        for (const auto& weak : mImpl->sockets) {
            if (auto s = weak.lock(); s && s->isOpen()) open.push_back(s);
        }
        for (const auto& s : open) s->close(1001);
        GMainContext* context = g_main_context_default();
        // Converted to the clock's unit: a bound of 500 ms adds 500000.
        const gint64 deadline = g_get_monotonic_time() + std::chrono::duration_cast<std::chrono::microseconds>(bound).count();
        auto waiting = [&] {
            return std::any_of(open.begin(), open.end(), [](const auto& s) { return !s->hasClosed(); });
        };
        // If another thread owns the context, it cannot be iterated here, and the wait is skipped.
        if (g_main_context_acquire(context)) {
            while (waiting() && g_get_monotonic_time() < deadline) {
                if (!g_main_context_iteration(context, FALSE)) g_usleep(2000);
            }
            g_main_context_release(context);
        }
    }
    stop();
}

// Both ports are 0 until start() has listened, and they keep their values after stop().
std::uint16_t CloudServer::httpsPort() const { return mImpl->httpsPort; }
std::uint16_t CloudServer::httpPort() const { return mImpl->httpPort; }
std::string CloudServer::caFile() const { return mImpl->certs.caFile; }
std::string CloudServer::dir() const { return mImpl->dir; }
std::string CloudServer::httpsBase() const { return "https://127.0.0.1:" + std::to_string(mImpl->httpsPort); }
std::string CloudServer::wssBase() const { return "wss://127.0.0.1:" + std::to_string(mImpl->httpsPort); }
std::string CloudServer::httpBase() const { return "http://127.0.0.1:" + std::to_string(mImpl->httpPort); }

// Duplicates are not detected: of two equal entries, routeFor() keeps picking the first.
void CloudServer::addRoute(Listener listener, const std::string& method, const std::string& path, Route route, bool prefix) {
    mImpl->routes.push_back({listener, method, path, prefix, std::move(route)});
}

// Here a later entry with the same prefix takes over from an earlier one, which allows a route to
// be overridden.
void CloudServer::addWebSocketRoute(const std::string& pathPrefix, StandInWebSocketRoute route) {
    mImpl->wsRoutes.emplace_back(pathPrefix, std::move(route));
}

// The references returned by these accessors are valid as long as the CloudServer exists, whether
// or not it has been started.
SpeechService& CloudServer::speech() { return *mImpl->speech; }
TranslationService& CloudServer::translation() { return *mImpl->translation; }
TimeService& CloudServer::time() { return *mImpl->time; }
TextTranslateService& CloudServer::textTranslate() { return *mImpl->textTranslate; }
BackendService& CloudServer::backend() { return *mImpl->backend; }
ObjectStorageService& CloudServer::objectStorage() { return *mImpl->objectStorage; }
WebUiService& CloudServer::webUi() { return *mImpl->webUi; }
