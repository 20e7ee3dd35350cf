/*
 * Passes JSON messages between one web view's page and native code, in both directions. A page
 * message arrives through a WebKit signal in receive, which checks it and then either runs the
 * handler it names or gives an answer to the callback waiting under its id. A native call is
 * queued to the main thread, where sendToPage stores its callback under a new id and runs the
 * page's entry function. The maps of handlers and waiting callbacks have no lock, so work from
 * other threads has to come through MainQueue.
 */
#include "NvPlatformWeb/NvJSBridge.h"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <atomic>
#include <map>

#include "BridgeShim.h"
#include "NvCommonLib/MainQueue.h"
#include "NvCommonLib/NvLog.h"
#include "NvPlatformGlib/NvGObject.h"

namespace {

// Gates the informational lines only: refused registrations and exceptions from handlers go to
// NvLog::e whatever its value.
std::atomic<bool> gLogging{false};

void bridgeLog(const std::string& text) {
    if (gLogging.load()) NvLog::i("JSBridgeImpl " + text);
}

// Invalid UTF-8 in a string is replaced instead of throwing, which the library's default would do;
// g_variant_new_string in sendToPage also needs valid UTF-8.
std::string dumpJson(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// One page call waiting for its answer. The reply goes back at most once; an answer never given is
// sent as "no answer" when the last copy of respond is gone, so the page's promise always settles.
struct PendingReply {
    // A reference of its own, taken in receive and released in the destructor, so that the answer
    // can come long after the signal handler has returned.
    WebKitScriptMessageReply* reply = nullptr;
    NvGObject<JSCContext> context;
    bool done = false;  // main thread only

    void send(const std::string& text) {
        if (done) return;
        done = true;
        NvGObject<JSCValue> value(jsc_value_new_string(context.get(), text.c_str()));
        webkit_script_message_reply_return_value(reply, value.get());
    }
    void fail(const std::string& message) {
        if (done) return;
        done = true;
        webkit_script_message_reply_return_error_message(reply, message.c_str());
    }
    ~PendingReply() {
        // Does nothing when an answer or an error went out before. It has to come before the
        // unref, since it may still use the reply.
        send(R"({"answered":false})");
        webkit_script_message_reply_unref(reply);
    }
};

// Shared by every copy of one respond function; frees the pending reply on the main thread.
struct RespondState {
    // Set by whichever thread answers first, while PendingReply::done is read and written on the
    // main thread only.
    std::atomic<bool> used{false};
    std::shared_ptr<PendingReply> pending;
    ~RespondState() {
        // The last copy may die on any thread: the reply is finished on the main thread.
        auto p = std::move(pending);
        // Hands over this owner's share only. If an answer is still queued, its closure holds
        // another share, so the "no answer" of the destructor cannot overtake it.
        if (p) MainQueue::post([p = std::move(p)]() mutable { p.reset(); });
    }
};

}  // namespace

// The signals and the expiry timer hold a plain pointer to this object, so each must be
// disconnected before it is freed: the message signal in ~NvJSBridge, the rest in ~Impl.
struct NvJSBridge::Impl : std::enable_shared_from_this<NvJSBridge::Impl> {
    NvGObject<WebKitWebView> webView;
    NvGObject<WebKitUserContentManager> manager;
    gulong signalId = 0;
    std::string allowedOrigin;
    // A push's answer callback, kept until the page answers, the page goes, or it expires.
    struct Waiting {
        Callback callback;
        std::chrono::steady_clock::time_point expires;
    };
    std::map<std::string, Handler> handlers;   // main thread
    std::map<long long, Waiting> callbacks;    // main thread; by id, so oldest first
    long long nextCallbackId = 1;              // main thread
    std::chrono::milliseconds answerTimeout = NvJSBridge::ANSWER_TIMEOUT;  // main thread
    gulong loadSignalId = 0;
    gulong crashSignalId = 0;
    guint expiryTimer = 0;
    std::chrono::steady_clock::time_point expiryDue;  // of expiryTimer

    ~Impl() {
        if (expiryTimer) g_source_remove(expiryTimer);
        // A destroyed web view has dropped its handlers already.
        for (const gulong id : {loadSignalId, crashSignalId}) {
            if (id && g_signal_handler_is_connected(webView.get(), id)) g_signal_handler_disconnect(webView.get(), id);
        }
    }

    // The page that was asked has gone: its answers can never come.
    void dropCallbacks(const char* why) {
        if (callbacks.empty()) return;
        bridgeLog("dropped " + std::to_string(callbacks.size()) + " unanswered calls: " + why);
        // The timer may stay armed: when it fires on an empty map it drops nothing and is not
        // armed again.
        callbacks.clear();
    }

    void expireCallbacks() {
        const auto now = std::chrono::steady_clock::now();
        std::size_t expired = 0;
        // Stops at the first call that is not yet due, which relies on due times growing with the
        // ids, as they do while answerTimeout stays the same.
        while (!callbacks.empty() && callbacks.begin()->second.expires <= now) {
            callbacks.erase(callbacks.begin());
            ++expired;
        }
        if (expired) bridgeLog("dropped " + std::to_string(expired) + " calls the page never answered");
    }

    // Checks the kept callbacks again when the oldest one is due.
    void armExpiry() {
        if (callbacks.empty()) return;
        const auto due = callbacks.begin()->second.expires;
        // A timer that fires too early costs little, because its function arms the next one; only
        // one that would fire too late is replaced.
        if (expiryTimer && expiryDue <= due) return;
        if (expiryTimer) g_source_remove(expiryTimer);
        expiryDue = due;
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
        // The cast cuts off fractions, so one millisecond is added to keep the timer from firing
        // before the call is due: 12.7 ms left becomes 12, then 13. An overdue call gives a
        // negative wait, which is raised to 0 and so fires after 1 ms.
        expiryTimer = g_timeout_add_full(
            G_PRIORITY_DEFAULT, static_cast<guint>(std::max<long long>(wait.count(), 0) + 1),
            +[](gpointer data) -> gboolean {
                auto* self = static_cast<Impl*>(data);
                // Cleared first, because this source ends with the return below. With the old id
                // still set, armExpiry could take it for a live timer and arm none.
                self->expiryTimer = 0;
                self->expireCallbacks();
                self->armExpiry();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
    }

    static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        // Committed is the point where the new document takes over; a load that fails before it
        // leaves the old page able to answer.
        if (event == WEBKIT_LOAD_COMMITTED) static_cast<Impl*>(data)->dropCallbacks("another page was loaded");
    }
    static void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
        static_cast<Impl*>(data)->dropCallbacks("the page's process ended");
    }

    // Judges the address the view shows at this moment, for messages in both directions. A view
    // without an address yet is refused.
    bool pageAllowed() const {
        const char* uri = webkit_web_view_get_uri(webView.get());
        return uri && NvJSBridge::isAllowedOrigin(uri, allowedOrigin);
    }

    static gboolean onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
        static_cast<Impl*>(data)->receive(value, reply);
        // TRUE tells WebKit that the message is taken care of, even when the reply is given later.
        return TRUE;
    }

    // The checks run from the origin to the size, the nesting and the parsing, so a refused text
    // costs as little work as possible. Every early return has settled the reply itself.
    void receive(JSCValue* value, WebKitScriptMessageReply* reply) {
        auto pending = std::make_shared<PendingReply>();
        pending->reply = webkit_script_message_reply_ref(reply);
        pending->context = NvGObject<JSCContext>::ref(jsc_value_get_context(value));
        if (!pageAllowed()) {
            bridgeLog("refused a message from a page outside " + allowedOrigin);
            pending->fail("not allowed");
            return;
        }
        if (!jsc_value_is_string(value)) {
            pending->fail("the message is not a JSON text");
            return;
        }
        NvGChars chars(jsc_value_to_string(value));
        const std::string text = chars ? chars.get() : "";
        if (text.size() > MAX_MESSAGE_BYTES) {
            bridgeLog("refused a message of " + std::to_string(text.size()) + " bytes");
            pending->fail("the message is too large");
            return;
        }
        // Counted on the raw text, before the parser builds any values. Unbalanced text gives -1,
        // passes this test and is refused by the parser as not JSON.
        const int depth = NvJSBridge::jsonDepth(text);
        if (depth > MAX_DEPTH) {
            pending->fail("the message is nested too deeply");
            return;
        }
        // With exceptions turned off, bad text gives a discarded value. Valid JSON such as [1] is
        // refused too, since the fields are looked up by name.
        Json message = Json::parse(text, nullptr, false);
        if (message.is_discarded() || !message.is_object()) {
            pending->fail("the message is not a JSON object");
            return;
        }
        if (auto it = message.find("responseId"); it != message.end()) {
            // The page's answer to a call of ours.
            pending->send(R"({"answered":false})");
            if (!it->is_number_integer()) return;
            auto cb = callbacks.find(it->get<long long>());
            if (cb == callbacks.end()) return;
            // Taken out of the map before it runs, so a second answer with the same id finds
            // nothing and no iterator is held while outside code runs.
            Callback callback = std::move(cb->second.callback);
            callbacks.erase(cb);
            const auto dataIt = message.find("responseData");
            // An exception must not travel up through the C frames of the signal emission, so it
            // ends here as a log line.
            try {
                if (callback) callback(dataIt == message.end() ? Json() : *dataIt);
            } catch (const std::exception& e) {
                NvLog::e(std::string("JSBridgeImpl answer callback failed: ") + e.what());
            }
            return;
        }
        const auto nameIt = message.find("handlerName");
        if (nameIt == message.end() || !nameIt->is_string()) {
            pending->fail("the message names no handler");
            return;
        }
        const std::string name = nameIt->get<std::string>();
        auto handler = handlers.find(name);
        if (handler == handlers.end()) {
            bridgeLog("no handler " + name);
            pending->fail("no handler " + name);
            return;
        }
        bridgeLog("page call " + name);
        auto state = std::make_shared<RespondState>();
        state->pending = pending;
        // Leaves state as the only owner, so that the reply's life follows the copies of respond.
        pending.reset();
        Respond respond = [state](const Json& answer) {
            if (state->used.exchange(true)) return;
            // Turned into text on the caller's thread, so the answer need not outlive the call. An
            // answer of 5 becomes {"answered":true,"data":5}.
            auto text = std::make_shared<std::string>(dumpJson(Json{{"answered", true}, {"data", answer}}));
            MainQueue::post([p = state->pending, text] { p->send(*text); });  // after what was sent before it
        };
        const Json dataValue = message.contains("data") ? message["data"] : Json();
        // The copy also keeps the function alive when a handler unregisters its own name while
        // running.
        Handler h = handler->second;  // a handler may register others while it runs
        try {
            h(dataValue, respond);
        } catch (const std::exception& e) {
            // Unless the handler stored a copy of respond or had answered already, the page now
            // gets "no answer" as respond goes out of scope.
            NvLog::e("JSBridgeImpl handler " + name + " failed: " + e.what());
        }
    }

    void sendToPage(const std::string& name, const Json& data, Callback callback) {
        if (!pageAllowed()) {
            bridgeLog("dropped a call of " + name + ": the page is not from " + allowedOrigin);
            return;
        }
        Json message{{"handlerName", name}, {"data", data}};
        if (callback) {
            // Overdue calls go first, so that a live one gives way only when the map is still
            // full. With 256 waiting, one is erased and the new call makes it 256 again.
            expireCallbacks();
            while (callbacks.size() >= MAX_PENDING_ANSWERS) {
                callbacks.erase(callbacks.begin());
                bridgeLog("dropped the oldest unanswered call: too many wait for the page");
            }
            const long long id = nextCallbackId++;
            callbacks.emplace(id, Waiting{std::move(callback), std::chrono::steady_clock::now() + answerTimeout});
            // Sent only when somebody waits: without it the page's responder posts nothing back.
            // Ids start at 1, because the page reads 0 as no id.
            message["callbackId"] = id;
            armExpiry();
        }
        // One function text for every message, the message its argument: the page compiles it once,
        // where a script of its own per message would be compiled (and cached) each time.
        static constexpr const char* DELIVER =
            "window.WebViewJavascriptBridge&&window.WebViewJavascriptBridge._handleMessageFromNative(JSON.parse(message));";
        // The JSON travels as a named argument, so it needs no escaping into script source. The
        // null world in the call below means the page's own, where the bridge object lives.
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&args, "{sv}", "message", g_variant_new_string(dumpJson(message).c_str()));
        webkit_web_view_call_async_javascript_function(webView.get(), DELIVER, -1, g_variant_builder_end(&args), nullptr,
                                                       nullptr, nullptr, nullptr, nullptr);
    }
};

std::shared_ptr<NvJSBridge> NvJSBridge::bridgeForWebView(WebKitWebView* webView, const std::string& allowedOrigin) {
    auto impl = std::make_unique<Impl>();
    impl->webView = NvGObject<WebKitWebView>::ref(webView);
    impl->manager = NvGObject<WebKitUserContentManager>::ref(webkit_web_view_get_user_content_manager(webView));
    // Stored in the normal form of originOf. A text that is no http(s) origin becomes empty, and
    // then no page is accepted.
    impl->allowedOrigin = originOf(allowedOrigin);
    WebKitUserContentManager* manager = impl->manager.get();
    WebKitUserScript* page = webkit_user_script_new(bridge_shim::PAGE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, page);
    webkit_user_script_unref(page);
    WebKitUserScript* world = webkit_user_script_new_for_world(bridge_shim::WORLD_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, WORLD, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, world);
    webkit_user_script_unref(world);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, CHANNEL, WORLD);
    const std::string signal = std::string("script-message-with-reply-received::") + CHANNEL;
    // The raw pointer stays valid when ownership moves to the bridge below, as the object itself
    // does not move.
    impl->signalId = g_signal_connect(manager, signal.c_str(), G_CALLBACK(&Impl::onMessage), impl.get());
    impl->loadSignalId = g_signal_connect(webView, "load-changed", G_CALLBACK(&Impl::onLoadChanged), impl.get());
    impl->crashSignalId = g_signal_connect(webView, "web-process-terminated", G_CALLBACK(&Impl::onWebProcessTerminated), impl.get());
    return std::make_shared<NvJSBridge>(PrivateTag{}, std::move(impl));
}

NvJSBridge::NvJSBridge(PrivateTag, std::unique_ptr<Impl> impl) : mImpl(std::move(impl)) {}

NvJSBridge::~NvJSBridge() {
    // Impl still holds the manager here. Calls still queued from callHandler find their weak
    // pointer expired and are dropped with their callbacks.
    if (mImpl->signalId) g_signal_handler_disconnect(mImpl->manager.get(), mImpl->signalId);
    webkit_user_content_manager_unregister_script_message_handler_in_world(mImpl->manager.get(), CHANNEL, WORLD);
}

void NvJSBridge::enableLogging(bool on) { gLogging = on; }

bool NvJSBridge::registerHandler(const std::string& name, Handler handler) {
    if (name.empty() || !handler) {
        NvLog::e("JSBridgeImpl registerHandler refused: " + std::string(name.empty() ? "no name" : "no handler for " + name));
        return false;
    }
    if (!mImpl->handlers.emplace(name, std::move(handler)).second) {
        NvLog::e("JSBridgeImpl registerHandler refused: " + name + " is already registered; the first handler stays");
        return false;
    }
    return true;
}

bool NvJSBridge::unregisterHandler(const std::string& name) { return mImpl->handlers.erase(name) > 0; }

std::vector<std::string> NvJSBridge::handlerNames() const {
    std::vector<std::string> names;
    names.reserve(mImpl->handlers.size());
    for (const auto& [name, handler] : mImpl->handlers) names.push_back(name);
    return names;
}

void NvJSBridge::callHandler(const std::string& name, const Json& data, Callback callback) {
    // Always through the queue, so that calls from one thread keep their order whatever thread it is.
    std::weak_ptr<Impl> weak = mImpl;
    // The closure holds copies of name and data and only a weak pointer, so a queued call does not
    // keep a destroyed bridge alive.
    MainQueue::post([weak, name, data, callback = std::move(callback)]() mutable {
        if (auto impl = weak.lock()) impl->sendToPage(name, data, std::move(callback));
    });
}

const std::string& NvJSBridge::allowedOrigin() const { return mImpl->allowedOrigin; }

std::size_t NvJSBridge::pendingAnswers() const { return mImpl->callbacks.size(); }

// Applies to calls sent to the page from now on; those already waiting keep the due time they were
// given.
void NvJSBridge::setAnswerTimeout(std::chrono::milliseconds timeout) { mImpl->answerTimeout = timeout; }

// Path, query and user info are left out, and scheme and host are put in lower case. HTTPS with
// host Shop and no port yields https, shop and 443; plain http gets 80.
std::string NvJSBridge::originOf(const std::string& uri) {
    NvGUri parsed(g_uri_parse(uri.c_str(), G_URI_FLAGS_NONE, nullptr));
    if (!parsed) return {};
    const char* scheme = g_uri_get_scheme(parsed.get());
    const char* host = g_uri_get_host(parsed.get());
    if (!scheme || !host || !*host) return {};
    std::string lower = scheme;
    for (auto& c : lower) c = g_ascii_tolower(c);
    if (lower != "https" && lower != "http") return {};
    int port = g_uri_get_port(parsed.get());
    if (port <= 0) port = lower == "https" ? 443 : 80;
    std::string h = host;
    for (auto& c : h) c = g_ascii_tolower(c);
    return lower + "://" + h + ":" + std::to_string(port);
}

bool NvJSBridge::isAllowedOrigin(const std::string& uri, const std::string& allowedOrigin) {
    const std::string origin = originOf(uri);
    // Both sides are normalised, so a spelled-out 443 equals no port under https. The test for
    // empty keeps two unusable addresses from counting as equal.
    return !origin.empty() && origin == originOf(allowedOrigin);
}

// For {"a":[1,"]"]} the depth goes to 1, then 2; the bracket inside the string is skipped, and the
// result is 2. A bare number gives 0. Kinds of bracket are not matched, so [} counts as 1 and is
// left to the parser.
int NvJSBridge::jsonDepth(const std::string& text) {
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            // The character after a backslash is passed over, so an escaped quote does not end the
            // string and an escaped backslash does not escape the quote behind it.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            if (--depth < 0) return -1;
        }
    }
    return depth == 0 ? deepest : -1;
}
