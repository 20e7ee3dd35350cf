#pragma once
// The JavaScript bridge of one web view.
//
// The page (the top frame of the allowed origin only) calls native handlers by name with one JSON
// value and may wait for one answer; native code calls page handlers the same way. The page-side API
// is injected at document start: setupWebViewJavascriptBridge(cb) gives a bridge with
// registerHandler(name, handler(data, responseCallback)) and callHandler(name, data, responseCallback).
//
// Handlers run on the main thread. callHandler and a handler's respond may be used from any thread;
// what one thread sends reaches the page in the order it was sent. respond answers once (later calls
// are ignored); a handler that drops it without calling it leaves the page's callback uncalled. A
// message that names no handler, is not JSON, is too large or nested too deeply gets an error reply;
// a message from any other frame or origin never reaches a handler.
//
// A callback given to callHandler waits for the page's answer at most ANSWER_TIMEOUT, and at most
// MAX_PENDING_ANSWERS wait at once (the oldest gives way); when the page is replaced (a reload, another
// page, its process ending) the callbacks it never answered are dropped uncalled.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "NvPlatformWeb/NvPlatformWebExport.h"

typedef struct _WebKitWebView WebKitWebView;

class NVPLATFORMWEB_EXPORT NvJSBridge {
public:
    using Json = nlohmann::json;                        // null stands for "no value"
    using Respond = std::function<void(const Json&)>;   // once; any thread
    using Handler = std::function<void(const Json& data, const Respond& respond)>;
    using Callback = std::function<void(const Json& answer)>;

    static constexpr std::size_t MAX_MESSAGE_BYTES = 4 * 1024 * 1024;
    static constexpr int MAX_DEPTH = 64;
    static constexpr std::size_t MAX_PENDING_ANSWERS = 256;
    static constexpr std::chrono::milliseconds ANSWER_TIMEOUT{60000};
    // The isolated script world that alone can post to native code.
    static constexpr const char* WORLD = "cantoradesk";
    static constexpr const char* CHANNEL = "cantoradeskBridge";

    // A bridge for the web view that accepts the top frame of allowedOrigin ("https://host[:port]").
    // Main thread.
    static std::shared_ptr<NvJSBridge> bridgeForWebView(WebKitWebView* webView, const std::string& allowedOrigin);
    ~NvJSBridge();
    NvJSBridge(const NvJSBridge&) = delete;
    NvJSBridge& operator=(const NvJSBridge&) = delete;

    // The bridge's own log lines (process-wide).
    static void enableLogging(bool on);

    // Main thread. A name holds one handler: registering a name already registered is an error,
    // logged and refused (false), and the first handler stays. An empty name or handler is refused too.
    bool registerHandler(const std::string& name, Handler handler);
    // Frees the name for another handler; false when none was registered under it. Main thread.
    bool unregisterHandler(const std::string& name);
    // The names registered, in name order. Main thread.
    std::vector<std::string> handlerNames() const;
    // Any thread. The callback runs on the main thread when the page answers.
    void callHandler(const std::string& name, const Json& data, Callback callback = {});

    const std::string& allowedOrigin() const;
    // Callbacks waiting for the page's answer. Main thread.
    std::size_t pendingAnswers() const;
    // How long a callback waits for its answer (ANSWER_TIMEOUT unless set). Main thread.
    void setAnswerTimeout(std::chrono::milliseconds timeout);

    // "scheme://host:port" of an absolute http(s) URI (the scheme's port spelled out); empty otherwise.
    static std::string originOf(const std::string& uri);
    // Whether a message from a top frame showing `uri` is accepted for `allowedOrigin`.
    static bool isAllowedOrigin(const std::string& uri, const std::string& allowedOrigin);
    // Depth of the JSON text's nesting (arrays and objects), counted without parsing; -1 when unbalanced.
    static int jsonDepth(const std::string& text);

    struct Impl;

private:
    struct PrivateTag {};

public:
    NvJSBridge(PrivateTag, std::unique_ptr<Impl> impl);  // through bridgeForWebView only

private:
    std::shared_ptr<Impl> mImpl;
};
