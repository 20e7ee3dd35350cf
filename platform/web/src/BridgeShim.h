/*
 * Two JavaScript texts that carry a page's call out to native code and the answer back in. A call
 * is posted to the window as JSON text tagged 'out'; the isolated script hands that text to the
 * native channel and posts the outcome tagged 'in' under the same id, which leads the page script
 * to its callback. A call from native code enters directly through _handleMessageFromNative, and
 * its answer leaves as an 'out' message with id 0.
 */
#pragma once
// The page side of the bridge, injected into the top frame at document start. Two parts: the page's
// API in the page's own script world, and the only code that can post to native code, in an isolated
// world that the page's scripts (and every other frame) cannot reach. The two talk through
// window.postMessage, accepted only from the same window.
namespace bridge_shim {

// Ids start at 1, so 0 can mean that no callback waits. callHandler('x', cb) shifts cb into place,
// sends null as data and keeps cb under id 1; the 'in' message for id 1 removes the entry first,
// then calls cb only when it was answered. Data that JSON.stringify rejects, such as a cycle,
// removes the entry at once.
inline constexpr const char* PAGE_SCRIPT = R"JS((function () {
  if (window.WebViewJavascriptBridge) { return; }
  var handlers = {};
  var callbacks = {};
  var nextId = 1;
  var TAG = '__cantoradeskBridge';
  function post(id, message) {
    var body;
    try { body = JSON.stringify(message); } catch (e) {
      console.warn('bridge: data cannot be sent: ' + e);
      delete callbacks[id];
      return;
    }
    var m = {}; m[TAG] = 'out'; m.id = id; m.body = body;
    window.postMessage(m, window.location.origin);
  }
  window.addEventListener('message', function (event) {
    var m = event.data;
    if (event.source !== window || !m || m[TAG] !== 'in') { return; }
    var cb = callbacks[m.id];
    delete callbacks[m.id];
    if (m.error !== undefined) { console.warn('bridge: ' + m.error); return; }
    if (typeof cb === 'function' && m.answered) { cb(m.data); }
  });
  var bridge = {
    registerHandler: function (name, handler) { handlers[name] = handler; },
    callHandler: function (name, data, responseCallback) {
      if (typeof data === 'function' && responseCallback === undefined) { responseCallback = data; data = null; }
      var id = 0;
      if (typeof responseCallback === 'function') { id = nextId++; callbacks[id] = responseCallback; }
      post(id, { handlerName: String(name), data: data === undefined ? null : data });
    },
    _handleMessageFromNative: function (message) {
      var handler = handlers[message.handlerName];
      if (typeof handler !== 'function') { console.warn('bridge: no page handler ' + message.handlerName); return; }
      var done = false;
      handler(message.data, function (responseData) {
        if (done || !message.callbackId) { return; }
        done = true;
        post(0, { responseId: message.callbackId, responseData: responseData === undefined ? null : responseData });
      });
    }
  };
  Object.defineProperty(window, 'WebViewJavascriptBridge', { value: bridge, writable: false, configurable: false });
  window.setupWebViewJavascriptBridge = function (callback) { callback(bridge); };
  var waiting = window.WVJBCallbacks;
  if (Array.isArray(waiting)) { delete window.WVJBCallbacks; waiting.forEach(function (cb) { cb(bridge); }); }
})();)JS";

// The channel name and TAG are spelled out here and must match CHANNEL and the page script's TAG:
// with another channel name the script returns at its start and no page call gets out. A reply of
// {"answered":false} makes the page forget its callback without calling it, and a refusal arrives
// as error text. With id 0 the message is still forwarded, but its reply goes nowhere.
inline constexpr const char* WORLD_SCRIPT = R"JS((function () {
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.cantoradeskBridge;
  if (!channel) { return; }
  var TAG = '__cantoradeskBridge';
  function answer(id, fields) {
    if (!id) { return; }
    var m = {}; m[TAG] = 'in'; m.id = id;
    for (var k in fields) { m[k] = fields[k]; }
    window.postMessage(m, window.location.origin);
  }
  window.addEventListener('message', function (event) {
    var m = event.data;
    if (event.source !== window || !m || m[TAG] !== 'out' || typeof m.body !== 'string') { return; }
    var id = typeof m.id === 'number' ? m.id : 0;
    channel.postMessage(m.body).then(function (reply) {
      var r;
      try { r = JSON.parse(reply); } catch (e) { r = {}; }
      if (r && r.answered) { answer(id, { answered: true, data: r.data }); } else { answer(id, { answered: false }); }
    }, function (error) {
      answer(id, { error: String(error && error.message ? error.message : error) });
    });
  });
})();)JS";

}  // namespace bridge_shim
