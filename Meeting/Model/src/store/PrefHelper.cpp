/*
 * Answers preference reads and writes by passing them to LmPrefManager, NvStoreUtil or
 * TovMeetingInfoManager. Three switches and the meeting start count go through process-wide slots,
 * which answer from memory once a value has been read or set. The other settings go to their store
 * on every call. Values travel as JSON, and the typed getters check the JSON type before
 * converting, so a missing or mistyped entry gives a default or an absent result.
 */
#include "Model/store/PrefHelper.h"

#include <atomic>
#include <mutex>

#include "Model/store/NvStoreUtil.h"
#include "Model/store/TovMeetingInfoManager.h"
#include "NvCommonLib/LmPrefManager.h"

namespace {

// A value read once from its store. -1: not read yet. A getter fills it only while it is still
// unread, so a set that happens during the getter's read wins; setters run one at a time, so the
// cache and the store end with the same value.
struct CachedSlot {
    // The unread mark works because cached values are never negative: switches hold 0 or 1, the
    // count 0 to 255.
    std::atomic<std::int32_t> value{-1};
    std::mutex setMutex;

    template <class Read>
    std::int32_t get(Read&& read) {
        std::int32_t current = value.load();
        if (current >= 0) return current;
        const std::int32_t fresh = read();
        // When the exchange fails it loads the slot's present value into current. If this read
        // gave 0 while a setter stored 1, the exchange finds 1 instead of -1 and the caller gets
        // 1.
        if (value.compare_exchange_strong(current, fresh)) return fresh;
        return current;  // a setter got there first
    }

    template <class Write>
    void set(std::int32_t v, Write&& write) {
        std::lock_guard lk(setMutex);
        // Getters take no lock, so they see the new value while the store is still being written.
        value.store(v);
        write();
    }
};

CachedSlot gTransOn;
CachedSlot gFullScreenOn;
CachedSlot gSettingBoot;
CachedSlot gMeetingStartCount;

// Numbers count as switches too: 2 gives 1 and 0.0 gives 0, while a string gives the fallback.
std::int32_t readBool(const char* key, bool fallback) {
    auto v = LmPrefManager::objectForKey(key);
    if (v && v->is_boolean()) return v->get<bool>() ? 1 : 0;
    if (v && v->is_number()) return v->get<double>() != 0 ? 1 : 0;
    return fallback ? 1 : 0;
}

void setBool(CachedSlot& slot, const char* key, bool on) {
    slot.set(on ? 1 : 0, [&] { LmPrefManager::setObject(nlohmann::json(on), key); });
}

// Keeps the low eight bits of an integer, so 300 reads as 44 and -1 as 255. A number stored as
// floating point, such as 20.0, gives the fallback.
std::uint8_t readByte(const char* key, std::uint8_t fallback) {
    auto v = LmPrefManager::objectForKey(key);
    if (v && v->is_number_integer()) return static_cast<std::uint8_t>(v->get<std::int64_t>() & 0xFF);
    return fallback;
}

}  // namespace

void PrefHelper::setTransOn(bool on) { setBool(gTransOn, TRANS_ON_KEY, on); }
// A fallback is cached like a stored value, so after the first read only the setter changes the
// answer within this process.
bool PrefHelper::isTransOn() { return gTransOn.get([] { return readBool(TRANS_ON_KEY, true); }) != 0; }
void PrefHelper::setFullScreenOn(bool on) { setBool(gFullScreenOn, FULL_SCREEN_ON_KEY, on); }
bool PrefHelper::isFullScreenOn() { return gFullScreenOn.get([] { return readBool(FULL_SCREEN_ON_KEY, false); }) != 0; }
void PrefHelper::saveSettingBoot(bool on) { setBool(gSettingBoot, SETTING_BOOT_ON_KEY, on); }
bool PrefHelper::isSettingBoot() { return gSettingBoot.get([] { return readBool(SETTING_BOOT_ON_KEY, false); }) != 0; }

void PrefHelper::setMeetingStartCount(std::uint8_t count) {
    // A failed write keeps the new count in the cache until the application quits.
    gMeetingStartCount.set(count, [&] {
        NvStoreUtil::setConfigInfoVaule(nlohmann::json(static_cast<std::int64_t>(count)),
                                        NvStoreUtil::meetingStartCountKey);
    });
}

std::uint8_t PrefHelper::getMeetingStartCount() {
    const std::int32_t v = gMeetingStartCount.get([] {
        auto stored = NvStoreUtil::getConfigInfoValue(NvStoreUtil::meetingStartCountKey);
        // The mask also keeps the result from being negative: a stored -1 becomes 255 and cannot
        // be mistaken for the slot's unread mark.
        if (stored && stored->is_number_integer()) return static_cast<std::int32_t>(stored->get<std::int64_t>() & 0xFF);
        return std::int32_t{0};
    });
    return static_cast<std::uint8_t>(v & 0xFF);
}

void PrefHelper::saveDeviceId(const std::string& deviceId) {
    LmPrefManager::setObject(nlohmann::json(deviceId), DEVICE_ID_KEY);
}

std::optional<std::string> PrefHelper::getDeviceId() { return getString(DEVICE_ID_KEY); }

void PrefHelper::setShowLines(std::uint8_t lines) { LmPrefManager::setObject(nlohmann::json(lines), SHOW_LINES_KEY); }
std::uint8_t PrefHelper::getShowLines() { return readByte(SHOW_LINES_KEY, 1); }
void PrefHelper::setFontSize(std::uint8_t size) { LmPrefManager::setObject(nlohmann::json(size), FONT_SIZE_KEY); }
std::uint8_t PrefHelper::getFontSize() { return readByte(FONT_SIZE_KEY, 20); }

void PrefHelper::saveMeetingInfo(const nlohmann::json& info) { TovMeetingInfoManager::saveMeetingInfo(info); }
void PrefHelper::removeMeetingInfo() { TovMeetingInfoManager::removeMeetingInfo(); }
std::optional<nlohmann::json> PrefHelper::getMeetingInfo() {
    return LmPrefManager::objectForKey(TovMeetingInfoManager::MEETING_INFO_KEY);
}
void PrefHelper::saveMeetingDuration(std::int64_t duration) { TovMeetingInfoManager::saveMeetingDuration(duration); }
void PrefHelper::removeMeetingDuration() { TovMeetingInfoManager::removeMeetingDuration(); }
std::int64_t PrefHelper::getMeetingDuration() { return TovMeetingInfoManager::getMeetingDuration(); }

// Absent data removes the key, whereas an empty string is stored as a value. The result is false
// only for an absent key; it does not report how the store call went.
bool PrefHelper::putString(const std::optional<std::string>& key, const std::optional<std::string>& data) {
    if (!key) return false;
    if (data) {
        LmPrefManager::setObject(nlohmann::json(*data), *key);
    } else {
        LmPrefManager::removeKey(*key);
    }
    return true;
}

std::optional<std::string> PrefHelper::getString(const std::string& key) {
    auto v = LmPrefManager::objectForKey(key);
    if (v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
}
