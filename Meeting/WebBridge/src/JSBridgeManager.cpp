/*
 * Serves the page's general requests (software info, logging, links, feedback, small stored
 * strings) and hosts further bridges in numbered slots. Registration connects the slots already
 * filled, then adds the hub's own handlers; a slot filled later is connected at once. The handler
 * names each slot adds are remembered, so replacing its bridge can free them. Page strings live
 * either in a memory map or in one persisted object, and lookups try the map first.
 */
#include "WebBridge/JSBridgeManager.h"

#include <algorithm>

#include "Model/cloud/Feedback.h"
#include "Model/store/PrefHelper.h"
#include "NvCommonLib/LmPrefManager.h"
#include "NvCommonLib/MainQueue.h"
#include "NvCommonLib/NvLog.h"
#include "NvCommonLib/OSInfoUtils.h"

namespace {
// Returns the text with its surrounding quotes, ready to be joined into hand-built JSON; bytes
// that are not valid UTF-8 are replaced instead of making dump throw.
std::string jsonQuoted(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

// Stored as callables so that nothing is queried at construction; actionGetSoftInfo calls them
// when the page first asks.
JSBridgeManager::JSBridgeManager()
    : mSystemInfo{[] { return OSInfoUtils::getSysModel(); }, [] { return OSInfoUtils::getOSVersion(); },
                  [] { return OSInfoUtils::getSysFreeDisk(); }} {}

JSBridgeManager::~JSBridgeManager() = default;

std::string JSBridgeManager::appVersion() { return NV_APP_VERSION_TEXT; }

void JSBridgeManager::registerBridge(const std::shared_ptr<NvJSBridge>& bridge) {
    mBridge = bridge;
    // Set even for a null bridge: from here on setPageBridge connects a new slot itself, where
    // before it only stored the bridge for the loop below.
    mRegistered = true;
    for (std::size_t index = 0; index < mPageBridges.size(); ++index) connectPageBridge(index);
    if (!bridge) return;
    // The hub lives as long as the view controller that owns the bridge, so handlers may use `this`.
    bridge->registerHandler("initWebView", [](const Json& data, const Respond&) {
        NvLog::i("JSBridgeImpl recv>>> initWebView---data: " + IBridge::printable(data));
    });
    bridge->registerHandler("sendSoftInfo", [this](const Json& data, const Respond& respond) {
        NvLog::i("JSBridgeImpl recv>>> sendSoftInfo---data: " + IBridge::printable(data));
        actionSendSoftInfo(data, respond);
    });
    bridge->registerHandler("getSoftInfo", [this](const Json& data, const Respond& respond) {
        NvLog::i("JSBridgeImpl recv>>> getSoftInfo---data: " + IBridge::printable(data));
        actionGetSoftInfo(respond);
    });
    bridge->registerHandler("printLog", [](const Json& data, const Respond& respond) {
        NvLog::i("JSBridgeImpl recv>>> ==JSLog==: " + IBridge::printable(data));
        respond(true);
    });
    bridge->registerHandler("openBrowser", [this](const Json& data, const Respond&) {
        NvLog::i("JSBridgeImpl recv>>> openBrowser---data: " + IBridge::printable(data));
        actionOpenBrowser(data);
    });
    bridge->registerHandler("sendFeedback", [this](const Json& data, const Respond&) {
        NvLog::i("JSBridgeImpl recv>>> sendFeedback");
        actionFeedback(data);
    });
    bridge->registerHandler("putString", [this](const Json& data, const Respond& respond) {
        NvLog::i("JSBridgeImpl recv>>> putString");
        actionPutString(data, respond);
    });
    bridge->registerHandler("getString", [this](const Json& data, const Respond& respond) {
        NvLog::i("JSBridgeImpl recv>>> getString");
        actionGetString(data, respond);
    });
}

// Swaps the bridge in one slot. The old names must go before the list is cleared, as the list is
// the sole record of which handlers belonged to the slot. An index beyond the array is ignored,
// and a null bridge simply empties the slot.
void JSBridgeManager::setPageBridge(PageBridgeSlot slot, std::shared_ptr<IBridge> bridge) {
    const auto index = static_cast<std::size_t>(slot);
    if (index >= mPageBridges.size()) return;
    // The names the bridge there registered are freed for the one that takes its place.
    if (mBridge) {
        for (const auto& name : mPageHandlers[index]) mBridge->unregisterHandler(name);
    }
    mPageHandlers[index].clear();
    mPageBridges[index] = bridge;
    if (mRegistered) connectPageBridge(index);
}

// Finds a page bridge's handlers by comparing the name list before and after its registration.
// With {getString, printLog} before and {getString, printLog, setMute} after, the slot records
// {setMute}. A name that was already registered is not credited to the slot, so replacing the slot
// later leaves it in place.
void JSBridgeManager::connectPageBridge(std::size_t index) {
    const auto bridge = mPageBridges[index];  // a bridge's registration may not change the slot under us
    if (!bridge) return;
    const auto before = mBridge ? mBridge->handlerNames() : std::vector<std::string>{};
    bridge->registerBridge(mBridge);
    if (!mBridge) return;
    std::vector<std::string> added;
    for (const auto& name : mBridge->handlerNames()) {
        // The binary search relies on handlerNames() returning its names in sorted order.
        if (!std::binary_search(before.begin(), before.end(), name)) added.push_back(name);
    }
    mPageHandlers[index] = std::move(added);
}

std::shared_ptr<IBridge> JSBridgeManager::pageBridge(PageBridgeSlot slot) const {
    const auto index = static_cast<std::size_t>(slot);
    return index < mPageBridges.size() ? mPageBridges[index] : nullptr;
}

// Stores the boot setting when data.setting.boot is a boolean or a number, where 0 means off and
// any other number, such as 0.5, means on. Other shapes change nothing, yet the page is still
// answered true.
void JSBridgeManager::actionSendSoftInfo(const Json& data, const Respond& respond) {
    if (data.is_object()) {
        const auto setting = data.find("setting");
        if (setting != data.end() && setting->is_object()) {
            const auto boot = setting->find("boot");
            if (boot != setting->end() && boot->is_boolean()) {
                PrefHelper::saveSettingBoot(boot->get<bool>());
            } else if (boot != setting->end() && boot->is_number()) {
                PrefHelper::saveSettingBoot(boot->get<double>() != 0.0);
            }
        }
    }
    respond(true);
}

// Model and OS version are asked for once and kept. Free disk space is kept too, except that -1
// counts as unknown and is asked for again on the next call.
void JSBridgeManager::actionGetSoftInfo(const Respond& respond) {
    const bool boot = PrefHelper::isSettingBoot();
    const std::string version = appVersion();
    if (!mSys_Model) mSys_Model = mSystemInfo.model ? mSystemInfo.model() : std::string();
    if (!mSys_OSVersion) mSys_OSVersion = mSystemInfo.osVersion ? mSystemInfo.osVersion() : std::string();
    if (mSys_FreeDisk.value_or(-1) == -1) {
        mSys_FreeDisk = mSystemInfo.freeDisk ? mSystemInfo.freeDisk() : -1;
        // Runs just after a fresh reading, so a low value warns once and the cached value stays
        // quiet afterwards. Zero and -1 give no warning.
        if (*mSys_FreeDisk > 0 && *mSys_FreeDisk <= LOW_DISK_BYTES) {
            IBridge::pushEvent(mBridge, "tips",
                               Json{{"title", "提示"}, {"subtitle", "磁盘空间不足1GB，为保障正常使用，请及时清理磁盘"}});
        }
    }
    // The answer is a JSON text, not a JSON object, so the page has to parse it; the values from
    // the system go through jsonQuoted to keep that text valid.
    const std::string text = "{\"platform\": \"mac\", \"system\": {\"osVer\": " + jsonQuoted(*mSys_OSVersion) +
                             ", \"model\": " + jsonQuoted(*mSys_Model) + "}, \"setting\": {\"boot\":" +
                             (boot ? "true" : "false") + "}, \"version\":" + jsonQuoted(version) + "}";
    respond(text);
    NvLog::i("JSBridgeImpl actionGetSoftInfo response: " + text);
}

void JSBridgeManager::actionOpenBrowser(const Json& data) {
    if (!data.is_object()) return;
    const auto url = data.find("url");
    if (url == data.end() || !url->is_string()) return;
    WebLinks::openInBrowser(url->get<std::string>());
}

void JSBridgeManager::actionFeedback(const Json& data) {
    if (!data.is_object()) return;
    const auto text = data.find("text");
    if (text == data.end() || !text->is_string()) return;
    NvLog::i("actionFeedback---text: " + IBridge::printable(*text));
    // Copied into the callback so that it does not need this object when the upload ends; the
    // toast is then shown from the main queue.
    auto presenter = mToastPresenter;
    Feedback().archiveLog(text->get<std::string>(), [presenter](bool ok) {
        if (!ok || !presenter) return;
        MainQueue::dispatch([presenter] { presenter("提交成功"); });
    });
}

// Stores each member of the object as text. {"a": true, "n": 5, "persist": false} puts "1" and "5"
// in the memory map; without "persist", or with a non-boolean one, they go to the persistent
// store. Data that is not an object stores nothing and is still answered true.
void JSBridgeManager::actionPutString(const Json& data, const Respond& respond) {
    const Json object = data.is_object() ? data : Json::object();
    NvLog::i("actionPutString : " + IBridge::printable(object));
    bool persist = true;
    if (const auto p = object.find("persist"); p != object.end() && p->is_boolean()) persist = p->get<bool>();
    for (const auto& [key, value] : object.items()) {
        // The key is reserved for the option, so the page cannot store a value under that name.
        if (key == "persist") continue;
        std::string text;
        if (value.is_string()) {
            text = value.get<std::string>();
        } else if (value.is_boolean()) {
            text = value.get<bool>() ? "1" : "0";
        } else {
            // Numbers, null, arrays and objects are kept as their JSON text, for instance 5 as "5"
            // and null as "null".
            text = IBridge::printable(value);
        }
        if (persist) {
            putPageString(key, text);
        } else {
            mMemoryCacheDict[key] = text;
        }
    }
    respond(true);
}

// Expects the key itself as a bare string. A memory value hides a persisted one with the same key,
// and an unknown key answers with an empty string, which the page cannot tell from a stored empty
// one.
void JSBridgeManager::actionGetString(const Json& data, const Respond& respond) {
    if (!data.is_string()) {
        respond(std::string());
        return;
    }
    const std::string key = data.get<std::string>();
    if (auto it = mMemoryCacheDict.find(key); it != mMemoryCacheDict.end()) {
        NvLog::i("actionGetString---resp tV: " + IBridge::printable(it->second));
        respond(it->second);
        return;
    }
    const std::string value = pageString(key).value_or(std::string());
    NvLog::i("actionGetString---resp sV: " + IBridge::printable(value));
    respond(value);
}

std::optional<std::string> JSBridgeManager::pageString(const std::string& key) {
    const auto store = LmPrefManager::objectForKey(PAGE_STRINGS_KEY);
    if (!store || !store->is_object()) return std::nullopt;
    const auto it = store->find(key);
    if (it == store->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// All page strings share one preference entry, so a write reads the whole object, changes one key
// and saves it back. An entry that is absent or not an object is replaced by a new object.
void JSBridgeManager::putPageString(const std::string& key, const std::string& value) {
    auto store = LmPrefManager::objectForKey(PAGE_STRINGS_KEY);
    nlohmann::json object = store && store->is_object() ? *store : nlohmann::json::object();
    object[key] = value;
    LmPrefManager::setObject(object, PAGE_STRINGS_KEY);
}
