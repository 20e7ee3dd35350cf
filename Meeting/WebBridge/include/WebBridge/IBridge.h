#pragma once
// The base of every page bridge, the one form of every native-to-page event (the page handler
// "setEvent" called with the text {"event": <name>, "data": <payload>} as a string), and the
// opening of web links in the user's browser.
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "NvPlatformWeb/NvJSBridge.h"
#include "WebBridge/WebBridgeExport.h"

class MEETINGWEBBRIDGE_EXPORT IBridge {
public:
    IBridge() = default;
    virtual ~IBridge() = default;
    IBridge(const IBridge&) = delete;
    IBridge& operator=(const IBridge&) = delete;

    // Stores the bridge (replacing an earlier one); overrides call this first, then register handlers.
    virtual void registerBridge(const std::shared_ptr<NvJSBridge>& bridge);
    // A refreshed user token; nothing uses it.
    virtual void onTokenUpdate(const std::string& token);

    std::shared_ptr<NvJSBridge> mBridge;

    // {"event": name} without data, {"event": name, "data": data} with it.
    static std::string eventEnvelope(const std::string& name, const std::optional<nlohmann::json>& data);
    // Logs the envelope, then, with a bridge, calls the page's "setEvent" with it; the answer is
    // ignored. Any thread.
    static void pushEnvelope(const std::shared_ptr<NvJSBridge>& bridge, const std::string& envelope);
    static void pushEvent(const std::shared_ptr<NvJSBridge>& bridge, const std::string& name,
                          const std::optional<nlohmann::json>& data);

    // A printable form of a page value for the log: a string with its control characters escaped,
    // anything else as JSON text.
    static std::string printable(const nlohmann::json& value);
};

// One class-wide value (a bridge's copy of the JavaScript bridge, a registered instance, a kept
// callback) that any thread may read and write; the lock is held only for the access itself.
template <class T>
class ClassSlot {
public:
    void set(T value) {
        [[maybe_unused]] T old;
        {
            std::lock_guard lock(mMutex);
            old = std::exchange(mValue, std::move(value));
        }
    }  // the old value goes after the lock is released
    T get() const {
        std::lock_guard lock(mMutex);
        return mValue;
    }
    T take() {
        std::lock_guard lock(mMutex);
        return std::exchange(mValue, T{});
    }

private:
    mutable std::mutex mMutex;
    T mValue{};
};

namespace WebLinks {
// True for an absolute http or https URL.
MEETINGWEBBRIDGE_EXPORT bool isBrowserLink(const std::string& url);
// Hands an http(s) link to the user's browser; refuses any other scheme. True when handed over.
MEETINGWEBBRIDGE_EXPORT bool openInBrowser(const std::string& url);
// What hands a link over (the desktop's default handler unless replaced); for tests.
MEETINGWEBBRIDGE_EXPORT void setOpener(std::function<bool(const std::string&)> opener);
}  // namespace WebLinks
