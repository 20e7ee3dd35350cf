#pragma once
// Helpers for tests that drive a real web view: GTK start-up, running scripts and waiting for pages.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>

#include "nvtest/GtkDisplay.h"
#include "nvtest/NvTest.h"

namespace webtest {

inline bool initGtk() {
    static const bool ok = nvtest::openGtkDisplay();
    return ok;
}

struct ScriptResult {
    bool done = false;
    std::optional<std::string> json;  // the value as JSON; absent on an error
    std::string error;
};

// Runs an (async) function body in the page, in the given script world (the page's own when null),
// and waits for its value.
inline ScriptResult runScript(WebKitWebView* view, const std::string& body, const char* world = nullptr) {
    ScriptResult result;
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, world, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer data) {
            auto* r = static_cast<ScriptResult*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
            if (value) {
                char* json = jsc_value_to_json(value, 0);
                r->json = json ? std::string(json) : std::string("null");
                g_free(json);
                g_object_unref(value);
            } else {
                r->error = error ? error->message : "error";
            }
            if (error) g_error_free(error);
            r->done = true;
        },
        &result);
    nvtest::runUntil([&] { return result.done; });
    return result;
}

// Waits until the script's value, as JSON, equals the expected text.
inline bool waitForScript(WebKitWebView* view, const std::string& body, const std::string& expected,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto r = runScript(view, body);
        if (r.json && *r.json == expected) return true;
        nvtest::spinFor(std::chrono::milliseconds(50));
    }
    return false;
}

// Loads the HTML as a page of the base address and waits until that page has finished loading. Until
// its load commits, the view still shows (and runs scripts in) the page it showed before.
inline bool loadHtml(WebKitWebView* view, const std::string& html, const char* base,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    struct Progress {
        bool committed = false;
        bool finished = false;
    } progress;
    const gulong handler = g_signal_connect(view, "load-changed",
                                            G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                                                auto* p = static_cast<Progress*>(data);
                                                if (event == WEBKIT_LOAD_COMMITTED) p->committed = true;
                                                if (event == WEBKIT_LOAD_FINISHED && p->committed) p->finished = true;
                                            }),
                                            &progress);
    webkit_web_view_load_html(view, html.c_str(), base);
    const bool ok = nvtest::runUntil([&] { return progress.finished; }, timeout);
    g_signal_handler_disconnect(view, handler);
    return ok;
}

}  // namespace webtest
