/*
 * Wraps native events in {"event", "data"} JSON for the page's "setEvent" handler, and turns page
 * values into one-line log text. pushEvent builds the envelope and passes it to pushEnvelope,
 * which logs it even when there is no bridge to receive it. Links are handled apart from this: one
 * with an origin goes to the replaceable opener, or to GIO's default application when no opener is
 * set.
 */
#include "WebBridge/IBridge.h"

#include <gio/gio.h>

#include <cstdio>
#include <mutex>

#include "NvCommonLib/NvLog.h"

void IBridge::registerBridge(const std::shared_ptr<NvJSBridge>& bridge) { mBridge = bridge; }

void IBridge::onTokenUpdate(const std::string&) {}

std::string IBridge::eventEnvelope(const std::string& name, const std::optional<nlohmann::json>& data) {
    nlohmann::json envelope{{"event", name}};
    // An empty optional leaves the key out; an optional holding JSON null still sends "data":null.
    if (data) envelope["data"] = *data;
    return envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void IBridge::pushEnvelope(const std::shared_ptr<NvJSBridge>& bridge, const std::string& envelope) {
    NvLog::i("JSBridgeImpl setEvent: " + envelope);
    if (!bridge) return;
    bridge->callHandler("setEvent", envelope, [](const nlohmann::json&) {});
}

void IBridge::pushEvent(const std::shared_ptr<NvJSBridge>& bridge, const std::string& name,
                        const std::optional<nlohmann::json>& data) {
    pushEnvelope(bridge, eventEnvelope(name, data));
}

std::string IBridge::printable(const nlohmann::json& value) {
    if (!value.is_string()) return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out;
    // Unsigned, so the bytes of a multi-byte UTF-8 character (0x80 and up) do not turn negative,
    // pass the c < 0x20 test and get escaped.
    for (const unsigned char c : value.get_ref<const std::string&>()) {
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\\': out += "\\\\"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

namespace WebLinks {
namespace {
std::mutex gMutex;
std::function<bool(const std::string&)> gOpener;

bool launchDefault(const std::string& url) {
    GError* error = nullptr;
    const bool ok = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
    if (error) {
        NvLog::w(std::string("open link failed: ") + error->message);
        g_error_free(error);
    }
    return ok;
}
}  // namespace

bool isBrowserLink(const std::string& url) {
    return !NvJSBridge::originOf(url).empty();
}

bool openInBrowser(const std::string& url) {
    if (!isBrowserLink(url)) {
        NvLog::w("refused to open a link that is not http or https");
        return false;
    }
    std::function<bool(const std::string&)> opener;
    {
        std::lock_guard lock(gMutex);
        // Copied so that the opener runs unlocked: one that calls setOpener would otherwise block
        // on this non-recursive mutex.
        opener = gOpener;
    }
    return opener ? opener(url) : launchDefault(url);
}

void setOpener(std::function<bool(const std::string&)> opener) {
    std::lock_guard lock(gMutex);
    gOpener = std::move(opener);
}
}  // namespace WebLinks
