/*
 * Serves an HTML page that drives the application through its JavaScript bridge, and lets the
 * faults of a load be chosen. One closure, registered on the HTTPS and the HTTP listener, makes
 * the replies: over HTTP a small foreign page, over HTTPS a missing-frame reply, a redirect to the
 * HTTP listener, or the page with the configured status. The fault settings are members read at
 * request time, so a change takes effect with the next load. page() joins the constants below anew
 * for each 200 reply. stallPort() is separate from these routes: it opens a loopback listener that
 * takes connections and sends nothing.
 */
#include "NvCloudStandIn/WebUiService.h"

#include <gio/gio.h>

#include <cstring>
#include <vector>

#include "NvPlatformGlib/NvGObject.h"

namespace {

// Leaves body and html open: page() adds the closing tags at its very end, so what is joined in
// between lands in the body. The ids here and in PAGE_PERSON are looked up by PAGE_SCRIPT and must
// be changed together with it.
const char* const PAGE_HEAD = R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>CantoraDesk stand-in</title>
<style>
html, body { margin: 0; height: 100%; background: #1f6feb; color: #fff; font: 20px sans-serif; }
#banner { padding: 24px; } #pushes { padding: 0 24px 16px; font-size: 14px; } iframe { width: 320px; height: 120px; background: #fff; }
.card { margin: 0 24px 16px; padding: 16px; border-radius: 8px; background: #fff; color: #1b1f24; font-size: 16px; }
.card h2 { margin: 0 0 12px; font-size: 18px; } .card input { font-size: 16px; padding: 4px 8px; margin-right: 8px; }
.card button { font-size: 16px; padding: 4px 16px; margin-right: 8px; } #status { margin-top: 8px; color: #57606a; }
#transcript { max-height: 320px; overflow-y: auto; } .line { margin: 4px 0; } .who { font-weight: bold; margin-right: 8px; }
.interim { color: #57606a; font-style: italic; } .translation { color: #0969da; margin-left: 24px; }
</style></head><body><div id="banner">CantoraDesk web UI (stand-in)</div><div id="pushes">no events</div>
)HTML";

// What a person uses: sign in, start, pause, resume and stop a meeting, read its live transcript;
// the microphone's information and noise cancellation, feedback, an export and the application update.
const char* const PAGE_PERSON = R"HTML(<div class="card" id="account">
<h2>Account</h2>
<div id="signedOut"><input id="userId" type="number" min="1" placeholder="User number" value="1001">
<input id="mobile" placeholder="Phone" value="+1 555 0100"><button id="signIn">Sign in</button></div>
<div id="signedIn" hidden>Signed in as <span id="who"></span> <button id="signOut">Sign out</button></div>
</div>
<div class="card" id="meeting">
<h2>Meeting</h2>
<button id="start" disabled>Start</button><button id="pause" disabled>Pause</button>
<button id="resume" disabled>Resume</button><button id="stop" disabled>Stop</button>
<div id="status">Sign in to start a meeting.</div>
<div id="transcript"></div><div id="live"></div>
</div>
<div class="card" id="device">
<h2>Microphone</h2>
<button id="deviceInfo">Device information</button>
<input id="ancLevel" type="number" min="0" max="10" value="1">
<button id="upAnc">Set microphone noise cancellation</button><button id="downAnc">Set speaker noise cancellation</button>
<div id="deviceStatus">No device information asked for yet.</div>
</div>
<div class="card" id="feedback">
<h2>Feedback</h2>
<input id="feedbackText" placeholder="What happened?" size="40"><button id="sendFeedback">Send feedback</button>
<div id="feedbackStatus"></div>
</div>
<div class="card" id="files">
<h2>Files</h2>
<button id="export">Export a meeting</button><button id="download">Download the update</button>
<button id="install" disabled>Install the update</button>
<div id="exportStatus"></div><div id="updateStatus"></div>
</div>
)HTML";

// Runs as soon as the parser reaches it, so it must follow the elements it looks up: for a missing
// one, setting onclick throws before the bridge is set up. The page calls
// setupWebViewJavascriptBridge without defining it, so whoever loads the page must provide it
// first. standIn.call returns a slot number in answers; the slot is null until the reply comes,
// which tells an empty answer from none yet. stop() clears meeting before it calls the bridge, so
// a "stopMeeting" push that follows finds no meeting and sends no second call.
const char* const PAGE_SCRIPT = R"HTML(<script>
window.standIn = { pushes: [], pushCount: 0, answers: [], calls: 0, ready: false, bridge: null };
standIn.call = function (name, data) {
  var index = standIn.calls++;
  standIn.answers[index] = null;
  standIn.bridge.callHandler(name, data, function (answer) { standIn.answers[index] = { answered: true, data: answer }; });
  return index;
};
(function () {
  var $ = function (id) { return document.getElementById(id); };
  var roles = ['Microphone', 'Computer sound'];
  var user = null, meeting = null, paused = false;
  var files = location.origin + '/packages/';
  // A long meeting must not grow the page: the latest pushes are kept (all of them count), and the
  // transcript keeps its latest lines.
  var PUSHES_KEPT = 500, LINES_KEPT = 100;
  function status(text) { $('status').textContent = text; }
  function show() {
    $('signedOut').hidden = !!user;
    $('signedIn').hidden = !user;
    $('who').textContent = user ? user.mobile + ' (' + user.userId + ')' : '';
    $('start').disabled = !user || !!meeting;
    $('pause').disabled = !meeting || paused;
    $('resume').disabled = !meeting || !paused;
    $('stop').disabled = !meeting;
  }
  function token() {
    var bytes = new Uint8Array(16);
    crypto.getRandomValues(bytes);
    return Array.prototype.map.call(bytes, function (b) { return ('0' + b.toString(16)).slice(-2); }).join('');
  }
  function parse(text) {
    if (typeof text !== 'string') return text;
    try { return JSON.parse(text); } catch (e) { return null; }
  }
  function line(role, text, cls) {
    var div = document.createElement('div');
    div.className = 'line ' + (cls || '');
    var who = document.createElement('span');
    who.className = 'who';
    who.textContent = roles[role === 0 ? 0 : 1];
    div.appendChild(who);
    div.appendChild(document.createTextNode(text));
    return div;
  }
  // One live line per speaker role: each interim changes its text in place, the final removes it.
  function interim(role, text) {
    var id = 'live-' + (role === 0 ? 0 : 1);
    var old = $(id);
    if (!text) {
      if (old) old.remove();
    } else if (old) {
      old.lastChild.data = text;
    } else {
      var div = line(role, text, 'interim');
      div.id = id;
      $('live').appendChild(div);
    }
  }
  function result(kind, data) {
    if (!data) return;
    var role = data.role === 0 ? 0 : 1;
    if (typeof data.text === 'string') {
      if (kind === 'asrtext') interim(role, '');
      var transcript = $('transcript');
      transcript.appendChild(line(role, data.text, kind === 'translate' ? 'translation' : ''));
      while (transcript.childNodes.length > LINES_KEPT) transcript.firstChild.remove();
      transcript.scrollTop = transcript.scrollHeight;
    } else if (kind === 'asrtext' && typeof data['var'] === 'string') {
      interim(role, data['var']);
    }
  }
  // The count of pushes is shown at most once a second, not at each of a meeting's many lines.
  var countShown = false;
  function showCount() {
    if (countShown) return;
    countShown = true;
    setTimeout(function () {
      countShown = false;
      $('pushes').textContent = standIn.pushCount + ' events';
    }, 1000);
  }
  standIn.signIn = function () {
    var id = parseInt($('userId').value, 10);
    if (!(id > 0)) { status('The user number must be a positive number.'); return; }
    user = { userId: id, mobile: $('mobile').value, 'QOLA-VESK-AUTH': token() };
    standIn.bridge.callHandler('sendUserInfo', user);
    status('Ready to start a meeting.');
    show();
  };
  standIn.signOut = function () {
    if (meeting) standIn.stop();
    standIn.bridge.callHandler('logOut');
    user = null;
    status('Sign in to start a meeting.');
    show();
  };
  standIn.start = function () {
    if (!user || meeting) return;
    var recordId = Date.now();
    meeting = { recordId: recordId, objectId: 'stand-in-' + recordId };
    paused = false;
    $('transcript').textContent = '';
    $('live').textContent = '';
    status('Starting…');
    show();
    standIn.bridge.callHandler('startMeeting', { objectId: meeting.objectId, recordId: recordId, type: 1,
                                                originLang: 'en', translateLang: 'cn' }, function (ok) {
      if (ok === true) {
        status('Meeting on: speak, or play something.');
        standIn.bridge.callHandler('showFloatWindow', true);
      } else {
        meeting = null;
        status('The meeting did not start.');
        show();
      }
    });
  };
  standIn.stop = function () {
    if (!meeting) return;
    meeting = null;
    paused = false;
    status('Stopping…');
    show();
    standIn.bridge.callHandler('stopMeeting', null, function (ok) {
      status(ok === true ? 'Meeting saved.' : 'Meeting stopped.');
    });
  };
  // Pause and resume: the answer says whether the meeting changed; the application also pushes
  // "pauseMeeting" itself (a microphone that went away) and "resumeMeeting".
  function setPaused(on, text) {
    if (!meeting) return;
    paused = on;
    status(text);
    show();
  }
  standIn.pause = function () {
    if (!meeting || paused) return;
    standIn.bridge.callHandler('pauseMeeting', null, function (ok) {
      if (ok === true) setPaused(true, 'Paused.');
      else status('The meeting did not pause.');
    });
  };
  standIn.resume = function () {
    if (!meeting || !paused) return;
    standIn.bridge.callHandler('resumeMeeting', null, function (ok) {
      if (ok === true) setPaused(false, 'Meeting on: speak, or play something.');
      else status('The meeting did not resume.');
    });
  };
  // The microphone: its information as the application answers it, and the two noise-cancellation
  // levels. Without a device of the maker the application answers nothing to the levels.
  function deviceStatus(text) { $('deviceStatus').textContent = text; }
  standIn.deviceInfo = function () {
    deviceStatus('Asking…');
    standIn.bridge.callHandler('getDeviceInfo', null, function (answer) {
      var info = parse(answer);
      if (!info || typeof info !== 'object') { deviceStatus('No answer.'); return; }
      if (info.isConnect !== true) { deviceStatus('No microphone of ours is connected.'); return; }
      var list = Array.isArray(info.data) ? info.data : [];
      var model = info.deviceModel ? info.deviceModel + ': ' : '';
      deviceStatus(model + (list.length ? list.map(function (d) {
        var parts = [d.name];
        if (d.version !== undefined) parts.push('version ' + d.version);
        if (d.sn !== undefined) parts.push('serial ' + d.sn);
        if (d.power !== undefined) parts.push('battery ' + d.power + '%');
        if (d.upANC !== undefined) parts.push('noise cancellation ' + d.upANC + ' up, ' + d.downANC + ' down');
        return parts.join(', ');
      }).join('; ') : 'connected.'));
    });
  };
  function anc(handler, which) {
    var level = parseInt($('ancLevel').value, 10);
    if (!(level >= 0)) { deviceStatus('The level must be a number from 0.'); return; }
    deviceStatus('Setting ' + which + ' noise cancellation to ' + level + '…');
    standIn.bridge.callHandler(handler, { level: level }, function (answer) {
      var reply = parse(answer);
      deviceStatus(reply && reply.status !== undefined ? which + ' noise cancellation: status ' + reply.status + '.'
                                                        : 'No answer.');
    });
  }
  standIn.upAnc = function () { anc('upStreamANC', 'Microphone'); };
  standIn.downAnc = function () { anc('downStreamANC', 'Speaker'); };
  standIn.sendFeedback = function () {
    var text = $('feedbackText').value;
    if (!text) { $('feedbackStatus').textContent = 'Say what happened first.'; return; }
    standIn.bridge.callHandler('sendFeedback', { text: text });
    $('feedbackStatus').textContent = 'Sent: the application uploads it with its logs.';
  };
  standIn['export'] = function () {
    $('exportStatus').textContent = 'Choose where to save it…';
    standIn.bridge.callHandler('exportFileZip', { url: files + '@EXPORT_FILE@', name: '@EXPORT_FILE@' },
      function (ok) { if (ok === false) $('exportStatus').textContent = 'Not exported.'; });
  };
  standIn.download = function () {
    $('install').disabled = true;
    $('updateStatus').textContent = 'Choose where to save it…';
    standIn.bridge.callHandler('startUpgradeDownload', { type: 'app', data: {
      pkgUrl: files + '@UPDATE_PACKAGE@', pkgVersion: '@UPDATE_VERSION@' } });
  };
  standIn.install = function () { standIn.bridge.callHandler('installPackage'); };
  function fileEvent(e) {
    var d = e.data || {};
    if (e.event === 'updateExportFileState') {
      $('exportStatus').textContent = (d.fileName || 'export') + ': ' + (['downloading', 'saved', 'failed'][d.state] || '') +
        (d.state === 1 && d.savePath ? ' (' + d.savePath + ')' : '');
    } else if (e.event === 'upgrade_progress' && d.type === 'app') {
      $('updateStatus').textContent = 'Downloading the update: ' + d.progress + '%';
    } else if (e.event === 'upgrade_end' && d.type === 'app') {
      $('install').disabled = d.status !== 2;
      $('updateStatus').textContent = d.status === 2 ? 'The update is downloaded.' : 'The update failed.';
    }
  }
  $('pause').onclick = standIn.pause;
  $('resume').onclick = standIn.resume;
  $('deviceInfo').onclick = standIn.deviceInfo;
  $('upAnc').onclick = standIn.upAnc;
  $('downAnc').onclick = standIn.downAnc;
  $('sendFeedback').onclick = standIn.sendFeedback;
  $('export').onclick = standIn['export'];
  $('download').onclick = standIn.download;
  $('install').onclick = standIn.install;
  $('signIn').onclick = standIn.signIn;
  $('signOut').onclick = standIn.signOut;
  $('start').onclick = standIn.start;
  $('stop').onclick = standIn.stop;
  setupWebViewJavascriptBridge(function (bridge) {
    standIn.bridge = bridge;
    bridge.registerHandler('setEvent', function (data, responseCallback) {
      standIn.pushes.push(data);
      if (standIn.pushes.length > PUSHES_KEPT) standIn.pushes.splice(0, standIn.pushes.length - PUSHES_KEPT);
      standIn.pushCount++;
      showCount();
      responseCallback(true);
      var e = parse(data);
      if (!e || typeof e !== 'object') return;
      if (e.event === 'asrtext' || e.event === 'translate') result(e.event, e.data);
      else if (e.event === 'startMeeting') standIn.start();
      else if (e.event === 'stopMeeting') standIn.stop();
      else if (e.event === 'pauseMeeting') setPaused(true, 'Paused by the application.');
      else if (e.event === 'resumeMeeting') setPaused(false, 'Meeting on: speak, or play something.');
      else if (e.event === 'updateDeviceInfo') standIn.deviceInfo();
      else if (e.event === 'updateExportFileState' || e.event === 'upgrade_progress' || e.event === 'upgrade_end') fileEvent(e);
      else if (e.event === 'closeApp') bridge.callHandler('sendSaveInfoFinish');
    });
    bridge.callHandler('initWebView', { page: 'stand-in' });
    bridge.callHandler('getUserInfo', null, function (answer) {
      var stored = parse(answer);
      if (stored && typeof stored.userId === 'number') {
        user = stored;
        status('Ready to start a meeting.');
      }
      show();
    });
    // A page loaded again during a meeting (a reload, its process ended) takes the meeting up.
    bridge.callHandler('getMeetingState', null, function (answer) {
      var state = parse(answer);
      if (!state || typeof state.recordId !== 'number' || meeting) return;
      meeting = { recordId: state.recordId, objectId: 'stand-in-' + state.recordId };
      paused = state.isRecording === false;
      status(paused ? 'Paused.' : 'Meeting on: speak, or play something.');
      show();
    });
    standIn.ready = true;
  });
})();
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

// What stallPort() keeps alive between calls. The destructor below uses its members, so the full
// definition has to come before it.
struct WebUiService::Stall {
    // Members are destroyed in reverse order, so the held connections are released before the
    // service.
    NvGObject<GSocketService> service;
    // One reference for each accepted connection. Without it the connection would be finalised and
    // closed after the signal, and the client would see a disconnect in place of a server that
    // stays silent. Nothing is removed from the list, so the references last as long as the Stall.
    std::vector<NvGObject<GSocketConnection>> held;
    // Stays 0 when no address could be bound.
    std::uint16_t port = 0;

    // GLib calls this from the main loop, which therefore has to turn for connections to be taken.
    // The data pointer is the Stall given when the signal was connected.
    static gboolean onIncoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
        // The signal only lends the connection, so ref() adds a reference here, where the results
        // of the g_..._new() calls below are handed to the constructor as already owned.
        static_cast<Stall*>(data)->held.push_back(NvGObject<GSocketConnection>::ref(connection));
        // TRUE tells GLib that the connection is handled and stops further handlers.
        return TRUE;
    }
};

// The closure captures this and is handed to the server, so the object has to live as long as the
// server can call the route. httpBase() is asked for at each request and not here, so construction
// needs no started listener.
WebUiService::WebUiService(CloudServer& server) : mServer(server) {
    // The order of the checks is part of the behaviour: listener first, then the missing frame,
    // then the redirect, then the status. Each earlier branch returns, so its requests are
    // untouched by the settings that follow.
    auto route = [this](const StandInRequest& request, StandInReply& reply) {
        // Set before the first return, so the 404, the redirect and the foreign page carry the
        // content type and the cache rule too.
        reply.contentType = "text/html; charset=utf-8";
        reply.headers.set("Cache-Control", "no-store");  // every load reaches the server and its faults
        // The two listeners differ in scheme, so whatever comes from this one is of another origin
        // than the page. Being first, the check also ends a redirect: a load sent on to HTTP gets
        // FOREIGN_FRAME here and is not redirected again. These requests are not counted.
        if (!request.secure) {
            reply.body = FOREIGN_FRAME;
            return;
        }
        // The target of the iframe that page() adds for Frame::Missing. It is answered before the
        // counter and the page faults, so the main page can load while only its frame fails. One
        // such load makes two requests but raises mRequests by one.
        if (request.path == std::string(PATH) + "missing-frame") {
            reply.status = 404;
            reply.body = "<html><body>missing</body></html>";
            return;
        }
        // Counts attempts to load the page, whatever their outcome: redirected loads and loads
        // with an error status are included, since both are decided below.
        ++mRequests;
        // Tested before mStatus, so with both set the redirect wins.
        if (mCrossOriginRedirect) {
            reply.status = 302;
            // The HTTP base with the same path: the changed scheme alone makes it a different
            // origin.
            reply.headers.set("Location", mServer.httpBase() + PATH);
            reply.body = "<html><body>moved</body></html>";
            return;
        }
        reply.status = mStatus;
        // The page goes out only with status 200. With 503, for example, the client gets that
        // status and the short body, and page() is not run.
        reply.body = mStatus == 200 ? page() : "<html><body>not here</body></html>";
    };
    // The same closure serves both listeners and tells them apart by request.secure. The frame
    // addresses lie below PATH and get no route of their own here, so this one has to match them
    // too.
    server.addRoute(CloudServer::Listener::Https, "GET", PATH, route, true);
    server.addRoute(CloudServer::Listener::Http, "GET", PATH, route, true);
}

WebUiService::~WebUiService() {
    // There is a Stall only if stallPort() was called. Accepting has to end before the members go:
    // held is destroyed ahead of the service, and onIncoming appends to it.
    if (mStall && mStall->service) g_socket_service_stop(mStall->service.get());
}

// Builds the text from scratch at each call and keeps nothing, so mFrame and httpBase() are as
// they stand at that moment.
std::string WebUiService::page() const {
    std::string html = PAGE_HEAD;
    // A path without a host resolves against the page's own address, so this frame is of the same
    // origin and reaches the 404 branch. The explicit std::string is needed because two character
    // pointers cannot be added.
    if (mFrame == Frame::Missing) html += std::string("<iframe src=\"") + PATH + "missing-frame\"></iframe>\n";
    // An absolute HTTP address, so the frame is of another origin. The final "frame" selects
    // nothing: the closure answers any path on that listener with FOREIGN_FRAME.
    if (mFrame == Frame::CrossOrigin) html += "<iframe src=\"" + mServer.httpBase() + PATH + "frame\"></iframe>\n";
    // A copy, because the marks are replaced in it. The head and the cards are joined as they are,
    // so a mark put into them would reach the browser unreplaced.
    std::string script = PAGE_SCRIPT;
    // The values land inside single-quoted JavaScript strings without escaping, so they must hold
    // no quote, backslash or line break.
    const std::pair<const char*, const char*> names[] = {
        {"@EXPORT_FILE@", EXPORT_FILE}, {"@UPDATE_PACKAGE@", UPDATE_PACKAGE}, {"@UPDATE_VERSION@", UPDATE_VERSION}};
    for (const auto& [mark, value] : names) {
        // A mark can occur more than once: @EXPORT_FILE@ stands in both the url and the name of
        // one call. The search resumes where the value was put in, so a value must not contain its
        // own mark, or the loop would not end. Positions behind it shift with the length: an
        // 8-character value for this 13-character mark moves the rest 5 to the left.
        for (auto at = script.find(mark); at != std::string::npos; at = script.find(mark, at)) {
            script.replace(at, std::strlen(mark), value);
        }
    }
    // The cards come before the script, which needs their elements to exist when it runs.
    return html + PAGE_PERSON + script + "</body></html>\n";
}

// Opens the listener at the first call and gives the same port afterwards. A failed bind is
// remembered as well: mStall is set by then, so later calls return 0 without another try.
std::uint16_t WebUiService::stallPort() {
    if (mStall) return mStall->port;
    mStall = std::make_unique<Stall>();
    mStall->service = NvGObject<GSocketService>(g_socket_service_new());
    NvGObject<GInetAddress> loopback(g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4));
    // Port 0 lets the system pick a free port, so several runs on one machine do not collide. The
    // loopback address keeps the listener out of reach of other machines.
    NvGObject<GSocketAddress> any(g_inet_socket_address_new(loopback.get(), 0));
    // Receives the address really bound. The requested one still says port 0, so the chosen port
    // can be learnt only from this.
    GSocketAddress* bound = nullptr;
    if (g_socket_listener_add_address(G_SOCKET_LISTENER(mStall->service.get()), any.get(), G_SOCKET_TYPE_STREAM,
                                      G_SOCKET_PROTOCOL_TCP, nullptr, &bound, nullptr)) {
        mStall->port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
        // The listener hands over a reference with the address, and it is no longer needed once
        // the port is read.
        g_object_unref(bound);
    }
    // Connecting after the bind loses no client: the signal is emitted from the main loop, which
    // does not turn inside this method. The raw pointer stays valid because the Stall is on the
    // heap and owns the service that emits the signal.
    g_signal_connect(mStall->service.get(), "incoming", G_CALLBACK(&Stall::onIncoming), mStall.get());
    g_socket_service_start(mStall->service.get());
    return mStall->port;
}
