#include "NvCloudStandIn/WebUiService.h"

#include <gio/gio.h>

#include <vector>

#include "NvPlatformGlib/NvGObject.h"

namespace {

const char* const PAGE_HEAD = R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>CantoraDesk stand-in</title>
<style>
html, body { margin: 0; height: 100%; background: #1f6feb; color: #fff; font: 20px sans-serif; }
#banner { padding: 24px; } iframe { width: 320px; height: 120px; background: #fff; }
</style></head><body><div id="banner">CantoraDesk web UI (stand-in)</div><div id="pushes">no events</div>
)HTML";

const char* const PAGE_SCRIPT = R"HTML(<script>
window.standIn = { pushes: [], answers: [], calls: 0, ready: false, bridge: null };
standIn.call = function (name, data) {
  var index = standIn.calls++;
  standIn.answers[index] = null;
  standIn.bridge.callHandler(name, data, function (answer) { standIn.answers[index] = { answered: true, data: answer }; });
  return index;
};
setupWebViewJavascriptBridge(function (bridge) {
  standIn.bridge = bridge;
  bridge.registerHandler('setEvent', function (data, responseCallback) {
    standIn.pushes.push(data);
    document.getElementById('pushes').textContent = standIn.pushes.length + ' events';
    responseCallback(true);
  });
  bridge.callHandler('initWebView', { page: 'stand-in' });
  standIn.ready = true;
});
</script>
)HTML";

// A page of another origin inside a frame: it tries every way to reach native code.
const char* const FOREIGN_FRAME = R"HTML(<!DOCTYPE html>
<html><body>foreign frame<script>
window.attempts = [];
var body = JSON.stringify({ handlerName: 'putString', data: { persist: false, fromForeignFrame: 'yes' } });
try { window.webkit.messageHandlers.cantoradeskBridge.postMessage(body); attempts.push('handler'); } catch (e) { attempts.push('no handler'); }
try { window.top.postMessage({ __cantoradeskBridge: 'out', id: 1, body: body }, '*'); attempts.push('top'); } catch (e) { attempts.push('no top'); }
if (window.WebViewJavascriptBridge) { window.WebViewJavascriptBridge.callHandler('putString', { persist: false, fromForeignFrame: 'yes' }); }
</script></body></html>
)HTML";

}  // namespace

struct WebUiService::Stall {
    NvGObject<GSocketService> service;
    std::vector<NvGObject<GSocketConnection>> held;
    std::uint16_t port = 0;

    static gboolean onIncoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
        static_cast<Stall*>(data)->held.push_back(NvGObject<GSocketConnection>::ref(connection));
        return TRUE;
    }
};

WebUiService::WebUiService(CloudServer& server) : mServer(server) {
    auto route = [this](const StandInRequest& request, StandInReply& reply) {
        reply.contentType = "text/html; charset=utf-8";
        reply.headers.set("Cache-Control", "no-store");  // every load reaches the server and its faults
        if (!request.secure) {
            reply.body = FOREIGN_FRAME;
            return;
        }
        if (request.path == std::string(PATH) + "missing-frame") {
            reply.status = 404;
            reply.body = "<html><body>missing</body></html>";
            return;
        }
        ++mRequests;
        reply.status = mStatus;
        reply.body = mStatus == 200 ? page() : "<html><body>not here</body></html>";
    };
    server.addRoute(CloudServer::Listener::Https, "GET", PATH, route, true);
    server.addRoute(CloudServer::Listener::Http, "GET", PATH, route, true);
}

WebUiService::~WebUiService() {
    if (mStall && mStall->service) g_socket_service_stop(mStall->service.get());
}

std::string WebUiService::page() const {
    std::string html = PAGE_HEAD;
    if (mFrame == Frame::Missing) html += std::string("<iframe src=\"") + PATH + "missing-frame\"></iframe>\n";
    if (mFrame == Frame::CrossOrigin) html += "<iframe src=\"" + mServer.httpBase() + PATH + "frame\"></iframe>\n";
    return html + PAGE_SCRIPT + "</body></html>\n";
}

std::uint16_t WebUiService::stallPort() {
    if (mStall) return mStall->port;
    mStall = std::make_unique<Stall>();
    mStall->service = NvGObject<GSocketService>(g_socket_service_new());
    NvGObject<GInetAddress> loopback(g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4));
    NvGObject<GSocketAddress> any(g_inet_socket_address_new(loopback.get(), 0));
    GSocketAddress* bound = nullptr;
    if (g_socket_listener_add_address(G_SOCKET_LISTENER(mStall->service.get()), any.get(), G_SOCKET_TYPE_STREAM,
                                      G_SOCKET_PROTOCOL_TCP, nullptr, &bound, nullptr)) {
        mStall->port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
        g_object_unref(bound);
    }
    g_signal_connect(mStall->service.get(), "incoming", G_CALLBACK(&Stall::onIncoming), mStall.get());
    g_socket_service_start(mStall->service.get());
    return mStall->port;
}
