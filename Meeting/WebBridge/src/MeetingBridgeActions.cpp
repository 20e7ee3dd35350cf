// The meeting bridge's page handlers, the meeting actions behind them and the speech kit's
// callbacks.
#include <glib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>

#include "Model/cloud/EnvConfig.h"
#include "Model/upload/OSSUploader.h"
#include "Model/store/PrefHelper.h"
#include "Model/util/TovGCDTimerTool.h"
#include "Model/store/TovMeetingInfoManager.h"
#include "Model/store/TovUserInfoManager.h"
#include "Model/util/AppUtils.h"
#include "NvCommonLib/AppLifeCircle.h"
#include "NvCommonLib/LmGCDQueue.h"
#include "NvCommonLib/LmPrefManager.h"
#include "NvCommonLib/FileUtils.h"
#include "NvCommonLib/MainQueue.h"
#include "NvCommonLib/NvLog.h"
#include "NvMeetingKit/AsrResult.h"
#include "NvMeetingKit/NvMeetingKit.h"
#include "WebBridge/MeetingBridge.h"
#include "WebBridge/MonitorBridge.h"

using nlohmann::json;

namespace {

std::mutex gServicesLock;
// True between a start and the next stop. The network monitor cannot be told to stop watching
// here, so its callback checks this flag, possibly on another thread than the one setting it.
std::atomic<bool> gWatchingReachability{false};
std::optional<MeetingServices> gServices;

// A JSON number that is a whole number fitting 64 bits; nothing for anything else (77.5, 2^63,
// NaN, a text).
std::optional<std::int64_t> wholeNumber(const json& value) {
    // Unsigned first: the library counts an unsigned number as an integer too.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        // Casting a larger value would wrap to a negative number: 2^63 would become -2^63.
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double v = value.get<double>();
        // The lower limit is included because -2^63 is an exact double. The upper one is excluded:
        // 2^63 does not fit, and the conversion of an out-of-range double is undefined. So 3.0
        // gives 3, while 9223372036854775808.0 gives nothing.
        if (!std::isfinite(v) || std::trunc(v) != v || v < -9223372036854775808.0 || v >= 9223372036854775808.0) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    return std::nullopt;
}

// Returns a copy, or JSON null when data is not an object or lacks the key. Callers therefore
// treat a missing member and an explicit null alike.
json member(const json& data, const char* key) {
    if (!data.is_object()) return json();
    const auto it = data.find(key);
    return it == data.end() ? json() : *it;
}

std::optional<std::string> textMember(const json& data, const char* key) {
    const json v = member(data, key);
    return v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
}

// A text as the contents of a JSON string.
std::string escaped(const std::string& text) {
    // dump adds the surrounding quotes and the next line cuts them off: a"b becomes "a\"b" with
    // quotes and then a\"b, which can be placed between quotes already written in a text.
    const std::string quoted = json(text).dump(-1, ' ', false, json::error_handler_t::replace);
    return quoted.substr(1, quoted.size() - 2);
}

// The page's data for the log, without the auth token's value.
std::string withoutToken(const json& data) {
    // Works on a copy, since the caller goes on to save the original with its token.
    json copy = data;
    if (copy.is_object() && copy.contains("QOLA-VESK-AUTH")) copy["QOLA-VESK-AUTH"] = "<redacted>";
    return IBridge::printable(copy);
}

void answer(const MeetingBridge::Respond& callback, const json& value) {
    if (callback) callback(value);
}

// A random UUID has 36 characters; dropping its 4 hyphens leaves 32, so an id is "mac_" followed
// by 32 upper-case hex digits.
std::string newDeviceId() {
    gchar* uuid = g_uuid_string_random();
    std::string text = "mac_";
    for (const char* c = uuid; *c; ++c) {
        if (*c != '-') text += static_cast<char>(g_ascii_toupper(*c));
    }
    g_free(uuid);
    return text;
}

// How long a start waits for the stop before it to finish.
constexpr auto STOP_FINISH_LIMIT = std::chrono::seconds(20);
// With the 20 second limit this gives a waiting start about 800 checks at most.
constexpr auto STOP_FINISH_POLL = std::chrono::milliseconds(25);

// Zero means that no timer is pending. It is process-wide and atomic, as the timer's own callback
// clears it while other threads may cancel it.
std::atomic<std::uint32_t> gGraceTimer{0};
constexpr const char* GRACE_SETTING = "meetingStopGraceSeconds";
constexpr double DEFAULT_GRACE_SECONDS = 60.0;

}  // namespace

void MeetingBridge::setServices(MeetingServices services) {
    std::lock_guard lock(gServicesLock);
    gServices = std::move(services);
}

// Returns a copy that can be used without the lock. Before setServices has run its functions are
// empty, which is why callers test each one before calling it.
MeetingServices MeetingBridge::services() {
    std::lock_guard lock(gServicesLock);
    return gServices.value_or(MeetingServices{});
}

// ---------------------------------------------------------------- handlers

void MeetingBridge::registerHandlers(const std::shared_ptr<NvJSBridge>& bridge) {
    // Throws if no shared_ptr owns this object; registerBridge checks for that first. The handlers
    // below hold this strong pointer, so the object lives at least as long as they stay
    // registered.
    auto self = shared_from_this();
    // Must exist before the handlers are registered: start, stop, pause and resume are sent to
    // this queue and are dropped without an answer if there is none.
    setOptQueue(std::make_shared<LmGCDQueue>("MeetingBridge"));
    attachListeners();
    if (!bridge) return;

    bridge->registerHandler("sendUserInfo", [self](const json& data, const Respond&) {
        NvLog::i("JSBridgeImpl recv>>> sendUserInfo---data: " + withoutToken(data));
        self->actionSaveUserInfo(data.is_object() ? data : json::object());
    });
    bridge->registerHandler("showFloatWindow", [self](const json& data, const Respond& respond) {
        // Anything but true or false is ignored and the page gets no answer.
        if (!data.is_boolean()) return;
        NvLog::i(std::string("JSBridgeImpl recv>>> showFloatWindow---data: ") + (data.get<bool>() ? "true" : "false"));
        self->actionShowFloatWindow(data.get<bool>(), respond);
    });
    bridge->registerHandler("getMeetingState", [self](const json& data, const Respond& respond) {
        NvLog::i("JSBridgeImpl recv>>> getMeetingState---data: " + IBridge::printable(data));
        self->actionGetMeetingState(respond);
    });
    bridge->registerHandler("startMeeting", [self](const json& data, const Respond& respond) {
        const json dictionary = data.is_object() ? data : json::object();
        NvLog::i("JSBridgeImpl recv>>> StartMeeting---data: " + IBridge::printable(dictionary));
        // The engine work leaves the page's calling thread here; data and answer are copied into
        // the task because both are used after this handler has returned.
        if (auto queue = self->optQueue()) queue->dispatch_async([self, dictionary, respond] { self->actionMeetingStart(dictionary, respond); });
    });
    bridge->registerHandler("stopMeeting", [self](const json& data, const Respond& respond) {
        NvLog::i("JSBridgeImpl recv>>> stopMeeting---data: " + IBridge::printable(data));
        if (auto queue = self->optQueue()) queue->dispatch_async([self, respond] { self->actionMeetingStop(respond); });
    });
    bridge->registerHandler("pauseMeeting", [self](const json& data, const Respond& respond) {
        NvLog::i("JSBridgeImpl recv>>> pauseMeeting---data: " + IBridge::printable(data));
        if (auto queue = self->optQueue()) queue->dispatch_async([self, respond] { self->actionPauseMeeting(respond); });
    });
    bridge->registerHandler("resumeMeeting", [self](const json& data, const Respond& respond) {
        NvLog::i("JSBridgeImpl recv>>> resumeMeeting---data: " + IBridge::printable(data));
        if (auto queue = self->optQueue()) queue->dispatch_async([self, respond] { self->actionResumeMeeting(respond); });
    });
    bridge->registerHandler("getUserInfo", [](const json&, const Respond& respond) {
        // Answered when the secret store has the record: at once once it has been read.
        TovUserInfoManager::getUserInfoStr([respond](const std::string& text) {
            // Parsed without exceptions and for the log alone: the page receives the original text
            // even when it is not valid JSON.
            const auto parsed = json::parse(text, nullptr, false);
            NvLog::i("JSBridgeImpl recv>>> getUserInfo---resp: " + (parsed.is_discarded() ? std::string("{}") : withoutToken(parsed)));
            answer(respond, text);
        });
    });
    bridge->registerHandler("sendScreenInfo", [self](const json& data, const Respond& respond) {
        NvLog::i("JSBridgeImpl recv>>> sendScreenInfo---data: " + IBridge::printable(data));
        self->actionSendScreenInfo(data.is_object() ? data : json::object(), respond);
    });
    bridge->registerHandler("getScreenInfo", [self](const json& data, const Respond& respond) {
        NvLog::i("JSBridgeImpl recv>>> getScreenInfo---data: " + IBridge::printable(data));
        self->actionGetScreenInfo(respond);
    });
    bridge->registerHandler("sendSaveInfoFinish", [](const json& data, const Respond&) {
        NvLog::i("JSBridgeImpl recv>>> sendSaveInfoFinish---data: " + IBridge::printable(data));
        // Ends what evtCloseApp began: the page has saved its state, so the waiting completion can
        // run. With none waiting this does nothing.
        MeetingBridge::finishCloseApp();
    });
    bridge->registerHandler("logOut", [self](const json& data, const Respond&) {
        NvLog::i("JSBridgeImpl recv>>> logOut---data: " + IBridge::printable(data));
        self->actionLogout();
    });
    bridge->registerHandler("toggleEnv", [](const json& data, const Respond&) {
        NvLog::i("JSBridgeImpl recv>>> toggleEnv---data: " + IBridge::printable(data));
        MeetingBridge::toggleEnv();
    });
    bridge->registerHandler("setSupportDeviceList", [](const json& data, const Respond&) {
        NvLog::i("JSBridgeImpl recv>>> setSupportDeviceList---data: " + IBridge::printable(data));
        const auto services = MeetingBridge::services();
        if (services.updateSupportDeviceList) {
            // A value that is not an array is passed on as no list at all, which differs from an
            // empty list.
            services.updateSupportDeviceList(data.is_array() ? std::optional<json>(data) : std::nullopt);
        }
    });
    bridge->registerHandler("setMute", [](const json& data, const Respond& respond) {
        NvLog::i("JSBridgeImpl recv>>> setMute---data: " + IBridge::printable(data));
        const MuteSet mute = MuteSet::fromJson(data.is_object() ? data : json::object());
        // Without a boolean "data" there is no state to set, so the request ends here unanswered.
        if (!mute.data) return;
        const auto services = MeetingBridge::services();
        if (services.setSoftInMute) services.setSoftInMute(*mute.data);
        answer(respond, *mute.data);
    });
}

// Lenient by design of its result: a source other than "mic" keeps the default device, and a
// missing or non-boolean "data" leaves the optional empty for the caller to check.
MuteSet MuteSet::fromJson(const json& data) {
    MuteSet set;
    const json source = member(data, "source");
    if (source.is_string() && source.get<std::string>() == "mic") set.source = MuteDevice::MIC;
    const json value = member(data, "data");
    if (value.is_boolean()) set.data = value.get<bool>();
    return set;
}

// English only when the stored pair starts from "en"; with no bridge, no pair or any other
// language the answer is Chinese.
MeetingBridge::NvLanguageType MeetingBridge::getCurrentLanguage() {
    const auto bridge = instance();
    const auto pair = bridge ? bridge->translate() : std::nullopt;
    if (pair && pair->from == "en") return NvLanguageType::EN;
    return NvLanguageType::ZH;
}

// Derived from the source language alone. A stored pair of "en" to anything gives en to zh, and
// everything else gives zh to en, whatever target was stored.
std::pair<std::string, std::string> MeetingBridge::getLanguagePair() {
    const auto bridge = instance();
    const auto pair = bridge ? bridge->translate() : std::nullopt;
    if (pair && pair->from == "en") return {"en", "zh"};
    return {"zh", "en"};
}

// Switches within a pair, Beta with DevBeta and ProRelease with GrayRelease, so it cannot cross
// from one pair to the other. The application is closed only once the new environment has been
// stored; after a failure it stays open in the old one.
void MeetingBridge::toggleEnv() {
    NvEnvironment next;
    switch (EnvConfig::currentEnvironment()) {
        case NvEnvironment::Beta: next = NvEnvironment::DevBeta; break;
        case NvEnvironment::DevBeta: next = NvEnvironment::Beta; break;
        case NvEnvironment::ProRelease: next = NvEnvironment::GrayRelease; break;
        case NvEnvironment::GrayRelease: next = NvEnvironment::ProRelease; break;
        default: return;
    }
    if (!EnvConfig::setCurrentEnvironment(next)) {
        NvLog::e(std::string("JSBridgeImpl toggleEnv: the environment could not be switched to ") + nvEnvironmentName(next) +
                 "; the application stays open");
        return;
    }
    NvLog::i(std::string("JSBridgeImpl toggleEnv: ") + nvEnvironmentName(next));
    const auto services = MeetingBridge::services();
    if (services.closeApplication) services.closeApplication();
}

// ---------------------------------------------------------------- actions

void MeetingBridge::actionSaveUserInfo(const json& data) {
    const auto id = wholeNumber(member(data, "userId"));
    if (!id) {
        NvLog::e("JSBridgeImpl actionSaveUserInfo no userId!!!");
        setUserId(std::nullopt);
        TovUserInfoManager::clearUserInfo();
        return;
    }
    setUserId(std::to_string(*id));
    setMobile(textMember(data, "mobile"));
    TovUserInfoManager::saveUserInfo(data);
    // The flag falls before the work begins, so later sendUserInfo calls only refresh the data. A
    // call without a valid id returns earlier and leaves the first login still to come.
    if (isFirstInit()) {
        setIsFirstInit(false);
        firstLoginSuccess();
    }
}

// Work done once, at the first valid user info: settle reports left from earlier meetings, create
// the uploader and announce the launch.
void MeetingBridge::firstLoginSuccess() {
    NvLog::i("JSBridgeImpl FirstLoginSuccess");
    const auto services = MeetingBridge::services();
    // The pending reports read the history table and the secret store: on the work queue.
    onReportQueue([](MeetingBridge& self) {
        const auto services = MeetingBridge::services();
        // Without a state service the meeting counts as idle, so a leftover one is still reported.
        const bool idle = !services.meetingState || services.meetingState() == MeetingState::IDLE;
        const std::string stored = TovMeetingInfoManager::getMeetingInfo();
        if (stored.empty()) {
            // Three cases: nothing stored means checking the history for reports not yet sent; a
            // stored meeting while idle is reported as history; a stored meeting while one is
            // running is left alone.
            self.checkHasNoUploadHistory();
        } else if (idle) {
            // A meeting left over from an earlier run; never the one running now.
            self.finishMeeting(true);
        }
    });
    OSSUploader::sharedInstance().create();
    NvLog::i("main app send nification");
    if (services.announceLaunch) services.announceLaunch();
}

// The page is answered with the translation setting before the window is shown or hidden. The
// answer is JSON text, not an object.
void MeetingBridge::actionShowFloatWindow(bool show, const Respond& callback) {
    const std::string text = std::string("{\"translateOn\": ") + (PrefHelper::isTransOn() ? "true" : "false") + "}";
    NvLog::i("JSBridgeImpl actionShowFloatWindow: " + text);
    answer(callback, text);
    const auto services = MeetingBridge::services();
    if (show) {
        if (services.showFloatWindow) services.showFloatWindow();
    } else if (services.hideFloatWindow) {
        services.hideFloatWindow();
    }
}

// A stop is over only when the engine is idle, the speech session has ended and the report has
// answered both the page and a waiting close-app caller. Any one of these still open keeps the
// next start waiting.
bool MeetingBridge::stopStillFinishing(const MeetingServices& services) const {
    if (services.isStopping && services.isStopping()) return true;
    if (services.meetingState && services.meetingState() != MeetingState::IDLE) return true;
    // The speech session's end has not come yet, or the meeting's report has not answered the stop.
    return kitSession().has_value() || stopMeetingJSResponseCallback() || hasStopMeetingCompletion();
}

// The deadline is fixed here and handed through each retry; working it out again in
// beginMeetingStart would move it along with every poll, and the wait would never end.
void MeetingBridge::actionMeetingStart(const json& data, const Respond& callback) {
    beginMeetingStart(data, callback, std::chrono::steady_clock::now() + STOP_FINISH_LIMIT, false);
}

// Runs in three stages: wait for an unfinished stop by posting itself again, check everything that
// could refuse the start, then replace the old meeting's state and start the engine. State
// belonging to the old meeting must not be touched before the last check has passed.
void MeetingBridge::beginMeetingStart(const json& data, const Respond& callback,
                                      std::chrono::steady_clock::time_point stopDeadline, bool waited) {
    const auto services = MeetingBridge::services();
    // A start right after a stop is the page's next meeting: it begins once the stopped one has ended
    // and been reported, so that the stop is answered by its own report. The start is put off rather
    // than waited for here: that report runs on this work queue too.
    bool stopFinished = true;
    // Set by actionMeetingStop after the engine accepted a stop, so an ordinary start with no stop
    // before it skips the wait.
    if (mStopFinishing) {
        if (stopStillFinishing(services)) {
            if (std::chrono::steady_clock::now() < stopDeadline) {
                if (!waited) NvLog::i("JSBridgeImpl actionMeetingStart waits for the last meeting's stop to finish");
                // Weak, so that a start still polling does not keep a replaced bridge alive; if
                // the bridge is gone, the start is given up without an answer.
                std::weak_ptr<MeetingBridge> weak = weak_from_this();
                MainQueue::postDelayed(STOP_FINISH_POLL, [weak, data, callback, stopDeadline] {
                    auto self = weak.lock();
                    if (!self) return;
                    // The delay runs on the main queue, but the attempt itself returns to the work
                    // queue. Passing true keeps the waiting message to one log line per start.
                    auto again = [self, data, callback, stopDeadline] { self->beginMeetingStart(data, callback, stopDeadline, true); };
                    if (auto queue = self->optQueue()) {
                        queue->dispatch_async(std::move(again));
                    } else {
                        again();
                    }
                });
                return;
            }
            NvLog::w("JSBridgeImpl actionMeetingStart: the last meeting's stop did not finish in time");
            // After the deadline the start goes on anyway. It succeeds if the engine is idle by
            // now; otherwise the check below refuses it and uses this flag to tell the native
            // caller.
            stopFinished = false;
        }
        mStopFinishing = false;
    }
    const MeetingState state = services.meetingState ? services.meetingState() : MeetingState::IDLE;
    if (state != MeetingState::IDLE) {
        NvLog::e("JSBridgeImpl actionMeetingStart ignore, Current is Meeting!!!, " + IBridge::printable(data));
        answer(callback, false);
        // Whoever asked the page to start hears that it did not.
        if (!stopFinished) {
            if (auto startCallback = startMeetingCallback()) startCallback(false, "", "");
        }
        return;
    }
    if (!userId()) {
        NvLog::e("JSBridgeImpl actionMeetingStart Check, userId is empty!!!");
        // The page may start a meeting without having sent its user info in this run, so the
        // stored user is tried before the start is refused.
        const auto user = TovUserInfoManager::getUserInfo();
        if (user && user->userId) setUserId(std::to_string(*user->userId));
    }
    const auto uid = userId();
    if (!uid || uid->empty()) {
        NvLog::e("JSBridgeImpl actionMeetingStart Failed, userId is empty!!!");
        answer(callback, false);
        return;
    }
    // The payload is checked before anything changes: a refused start reports nothing, keeps the
    // retry timer and drops no completion.
    const auto object = textMember(data, "objectId");
    // objectId has to be a text and recordId a whole number: 12 and 12.0 are accepted, "12" is
    // not.
    const auto record = wholeNumber(member(data, "recordId"));
    if (!object || !record) {
        answer(callback, false);
        NvLog::e("JSBridgeImpl actionMeetingStart Failed!!!, " + IBridge::printable(data));
        return;
    }
    // Nothing can be recorded without a capture stream from an input: the start is refused, and the
    // page tells the user so.
    if (services.hasMicrophone && !services.hasMicrophone()) {
        NvLog::e("JSBridgeImpl InputSource no microphone, actionMeetingStart refused");
        evtTips("提示", "未找到可用的麦克风，请连接麦克风，或在系统的【设置-声音-输入】中选择并启用输入设备后再试");
        answer(callback, false);
        return;
    }
    // On the work queue, where every report of the stored meeting runs: it goes once.
    if (!TovMeetingInfoManager::getMeetingInfo().empty()) finishMeeting(true);
    setKitSession(std::nullopt);  // the end of an earlier session is no longer the stored meeting's
    // From here the old meeting is let go: its failure timer and grace timer must not fire into
    // the new one.
    TovGCDTimerTool::shared().cancelTimer(FAILURE_TIMER_NAME);
    cancelStopGrace();
    setStopMeetingJSResponseCallback({});
    // A close-app caller still waiting for the earlier meeting hears false here, before the new
    // record id exists.
    clearStopMeetingCompletion();
    setMeetingMaxTimeInterval(0);

    setObjectId(*object);
    const std::string recordText = std::to_string(*record);
    setRecordId(recordText);
    // Saved before the engine starts. If the application ends during the meeting,
    // firstLoginSuccess or the next start finds this entry and reports the meeting as history.
    TovMeetingInfoManager::saveMeetingInfo(json{{"objectId", *object}, {"recordId", recordText}});
    // The page's kind of meeting; without a valid one the meeting has the kind of the one before.
    const auto pageType = wholeNumber(member(data, "type"));
    const std::optional<NvMeetingType> type = pageType ? NvMeetingTypeFromRaw(*pageType) : std::nullopt;
    std::string deviceId = PrefHelper::getDeviceId().value_or("");
    // Made once and then stored, so that later meetings send the same device id.
    if (deviceId.empty()) {
        deviceId = newDeviceId();
        PrefHelper::saveDeviceId(deviceId);
    }
    // The first start shows this notice and leaves out the cascade warning; the count becomes 1,
    // and later starts go to the other branch.
    if (PrefHelper::getMeetingStartCount() == 0) {
        PrefHelper::setMeetingStartCount(1);
        evtTips("提示", "语音转写翻译服务暂不支持微信和FaceTime通话。");
    } else if (services.isCascaded && services.isCascaded()) {
        evtTips("提示", "当前设备被级联，无法转写，可取消级联后再试！");
    }
    // Capture needs no permission here: the sound server lets the user's programs record.
    NvLog::i("JSBridgeImpl InputSource hasPermission");
    if (services.isAutoTestMode && services.isAutoTestMode()) {
        // Lets go of the previous meeting's file first, so a failure to create the new one leaves
        // no handle instead of the old one. The file is opened for appending.
        setAutoTestFileHandle(nullptr);
        if (const auto path = FileUtils::createCacheFile("auto_test.txt")) {
            setAutoTestFileHandle(std::make_shared<std::ofstream>(*path, std::ios::binary | std::ios::app));
        }
    }
    std::weak_ptr<MeetingBridge> weak = weak_from_this();
    if (services.setPauseStateDisconnectDevice) {
        // The weak pointer keeps the service from holding the bridge through this callback. A lost
        // device is reported through the usual state-change path, as a running meeting that
        // pauses.
        services.setPauseStateDisconnectDevice([weak] {
            NvLog::i("JSBridgeImpl PauseStateDisconnectDevice");
            if (auto self = weak.lock()) {
                self->onMeetingStateChange(MeetingState::RUNNING, MeetingState::PAUSE, RECORDER_STATE_CHANGE_REASON::REASON_DEVICE_DISCONNECT);
            }
        });
    }
    const std::string originLang = textMember(data, "originLang").value_or("");
    std::string translateLang = textMember(data, "translateLang").value_or("");
    // A payload without a valid type uses the kit's current one. In a translation meeting, "off"
    // or no target turns the translation setting off and still sends "en" as the target, while
    // "ja" turns it on and is kept. Other meetings pass the text on unchanged and do not touch the
    // setting.
    if (type.value_or(NvMeetingKit::getInstance().meetingType.load()) == NvMeetingType::TRANSLATE) {
        if (translateLang.empty() || translateLang == "off") {
            PrefHelper::setTransOn(false);
            translateLang = "en";
        } else {
            PrefHelper::setTransOn(true);
        }
    }
    // Stored before the engine starts, because getCurrentLanguage and getLanguagePair read it from
    // here.
    setTranslate(LanguagePair{originLang, translateLang});
    attachReconnectProvider();
    MeetingStartInfo start;
    start.wss = EnvConfig::getWebSocketUrl();
    start.otWss = EnvConfig::getOTWebSocketUrl();
    start.token = TovUserInfoManager::getUserToken();
    start.userId = *uid;
    start.deviceId = deviceId;
    start.recordId = recordText;
    start.objectId = *object;
    start.type = type;
    start.language = originLang;
    start.translateLanguage = translateLang;
    // Without an engine service the start counts as failed, and the callbacks and the page's
    // answer below say so.
    const bool started = services.startEngine && services.startEngine(start);
    // Taken only after an accepted start. While it is set, stopStillFinishing holds back a
    // following start, so a failed start must not leave one behind.
    if (started) setKitSession(NvMeetingKit::getInstance().sessionGeneration());
    MonitorBridge::evtAsrswStart(recordText);
    // The native caller that asked for the meeting hears the result here, the page in the last
    // line; both also hear of a failure.
    if (auto startCallback = startMeetingCallback()) startCallback(started, recordText, *object);
    NvLog::i(std::string("JSBridgeImpl actionMeetingStart. ") + (started ? "true" : "false") + ", deviceId:" + deviceId +
             ", objectId:" + *object + ", recordId:" + recordText);
    // Puts the page's clock at zero without waiting for the first regular time event.
    if (started) evtSyncTime(0);
    watchReachability();
    if (services.syncLightState) services.syncLightState(1);
    answer(callback, started);
}

void MeetingBridge::actionGetMeetingState(const Respond& callback) {
    const auto services = MeetingBridge::services();
    const bool connected = services.isDeviceConnect && services.isDeviceConnect();
    const std::string model = services.deviceModel ? services.deviceModel() : std::string();
    std::string text;
    const auto record = recordId();
    // A missing record id is how "no meeting" is recognised, since a stop clears it at once; the
    // short answer then has an empty recordId and no time, type or recording state.
    if (!record) {
        text = std::string("{\"isDeviceConnect\": ") + (connected ? "true" : "false") + ", \"deviceModel\": \"" + escaped(model) +
               "\", \"recordId\": \"\"}";
    } else {
        const bool recording = services.meetingState && services.meetingState() == MeetingState::RUNNING;
        // The duration comes in milliseconds and is cut to whole seconds: 61500 gives 61.
        const std::int64_t seconds = (services.meetingDuration ? services.meetingDuration() : 0) / 1000;
        const int type = static_cast<int>(NvMeetingKit::getInstance().meetingType.load());
        // The record id goes in without quotes, as a number. That holds because beginMeetingStart
        // stores it as the decimal text of a whole number.
        text = std::string("{\"isDeviceConnect\": ") + (connected ? "true" : "false") + ", \"deviceModel\": \"" + escaped(model) +
               "\", \"recordId\": " + *record + ", \"isRecording\": " + (recording ? "true" : "false") +
               ", \"time\": " + std::to_string(seconds) + ", \"type\": " + std::to_string(type) + " }";
    }
    NvLog::i("JSBridgeImpl actionGetMeetingState: " + text);
    answer(callback, text);
}

// Stops the engine and leaves the page's answer to the meeting's report. The order matters: the
// answer is stored before the engine is told, so a report that comes quickly finds it, and whether
// there was a meeting is noted before its id is cleared.
void MeetingBridge::actionMeetingStop(const Respond& callback) {
    setStopMeetingJSResponseCallback(callback);
    const bool hadRecord = recordId().has_value();
    gWatchingReachability = false;
    // Clearing the id makes getMeetingState report no meeting and a late grace callback see that
    // this one has already been stopped.
    setRecordId(std::nullopt);
    setObjectId(std::nullopt);
    cancelStopGrace();
    const auto services = MeetingBridge::services();
    const bool stopped = services.stopEngine && services.stopEngine();
    NvLog::i(std::string("JSBridgeImpl actionMeetingStop, isNormalStopMeeting = ") + (hadRecord ? "true" : "false") +
             ", stop recorder = " + (stopped ? "true" : "false"));
    // A refused stop brings no end of session and so no report to wait for: the page hears false
    // at once, and old unsent reports are looked at if a meeting was known.
    if (!stopped) {
        if (auto respond = stopMeetingJSResponseCallback()) respond(false);
        if (hadRecord) checkHasNoUploadHistory();
    } else {
        // Makes the next start wait until this stop has ended and been reported.
        mStopFinishing = true;
        // The report follows the kit's confirmation of the end, also for a paused meeting.
        if (services.syncLightState) services.syncLightState(0);
    }
    // A stopped meeting must not run into its pause time-out; the count goes back to zero so that
    // the next pause gets the full time.
    TovGCDTimerTool::shared().cancelTimer(PAUSE_TIMER_NAME);
    pauseCount = 0;
}

// Pauses the engine, sends the page the time reached, and starts a one-second timer that ends the
// meeting if the pause lasts too long.
void MeetingBridge::actionPauseMeeting(const Respond& callback) {
    NvLog::i("JSBridgeImpl actionPauseMeeting");
    const auto services = MeetingBridge::services();
    // A pause asked while the conference device is gone is the device's: its return resumes the meeting.
    const bool deviceGone = services.isDeviceConnect && !services.isDeviceConnect();
    const auto reason = deviceGone ? RECORDER_STATE_CHANGE_REASON::REASON_DEVICE_DISCONNECT : RECORDER_STATE_CHANGE_REASON::REASON_USER;
    const bool paused = services.pauseEngine && services.pauseEngine(reason);
    answer(callback, paused);
    if (!paused) return;  // a refused pause starts no time-out
    evtSyncTime(static_cast<double>((services.meetingDuration ? services.meetingDuration() : 0) / 1000));
    std::weak_ptr<MeetingBridge> weak = weak_from_this();
    // The timer holds the bridge weakly, so a tick after the bridge has gone does nothing.
    TovGCDTimerTool::shared().scheduleTimer(PAUSE_TIMER_NAME, std::make_shared<LmGCDQueue>(PAUSE_QUEUE_NAME), true,
                                            [weak] {
                                                if (auto self = weak.lock()) self->pauseTick();
                                            },
                                            1.0);
}

void MeetingBridge::pauseTick() {
    // Counts one-second ticks. With a limit of 3, ticks 1 to 3 return here and tick 4 ends the
    // meeting.
    if (++pauseCount <= MEETING_PAUSE_DURATION) return;
    pauseCount = 0;
    TovGCDTimerTool::shared().cancelTimer(PAUSE_TIMER_NAME);
    // The completion can be empty of work: for this reason evtStopMeeting calls it with false
    // straight away and keeps nothing.
    evtStopMeeting(STOP_REASON::REASON_PAUSE_TIMEOUT, [](bool, const MeetingInfo&) {});
    NvLog::i("MeetingPauseTimeout->end Meeting");
    // The page is asked first and should send stopMeeting itself; the grace timer covers a page
    // that does not react.
    scheduleStopGrace();
}

// Stops the meeting from the native side if the page has not done so within the grace time, 60
// seconds unless the preference gives another number.
void MeetingBridge::scheduleStopGrace() {
    double grace = DEFAULT_GRACE_SECONDS;
    if (const auto setting = LmPrefManager::objectForKey(GRACE_SETTING); setting && setting->is_number()) {
        const double value = setting->get<double>();
        // Takes numbers from 0 up to but not including 86400, so 0.5 becomes 500 ms and 0 fires
        // without delay. A negative, larger or non-finite value keeps the default, which also
        // keeps the conversion to milliseconds in range.
        if (std::isfinite(value) && value >= 0 && value < 86400) grace = value;
    }
    // Remembered so that the callback can tell whether the same meeting is still the current one.
    const auto record = recordId();
    std::weak_ptr<MeetingBridge> weak = weak_from_this();
    // Leaves one grace timer at most: a second would overwrite the first one's id, which could
    // then no longer be cancelled.
    cancelStopGrace();
    gGraceTimer = MainQueue::postDelayed(std::chrono::milliseconds(static_cast<std::int64_t>(grace * 1000)), [weak, record] {
        gGraceTimer = 0;
        auto self = weak.lock();
        if (!self || !record || self->recordId() != record) return;  // stopped, or another meeting
        NvLog::w("JSBridgeImpl the page did not stop meeting " + *record + "; stopping it");
        // An empty answer is passed because no page request is waiting; the stop runs on the work
        // queue like one asked for by the page.
        if (auto queue = self->optQueue()) queue->dispatch_async([self] { self->actionMeetingStop({}); });
    });
}

void MeetingBridge::cancelStopGrace() {
    // The exchange takes the id and clears it in one step, so two callers cannot cancel the same
    // timer twice.
    if (const std::uint32_t id = gGraceTimer.exchange(0)) MainQueue::cancel(id);
}

void MeetingBridge::actionResumeMeeting(const Respond& callback) {
    NvLog::i("JSBridgeImpl actionResumeMeeting");
    const auto services = MeetingBridge::services();
    const bool resumed = services.resumeEngine && services.resumeEngine(RECORDER_STATE_CHANGE_REASON::REASON_USER);
    answer(callback, resumed);
    // The page gets the time reached so far, so its clock goes on from the engine's value; a
    // refused resume sends none.
    if (resumed) evtSyncTime(static_cast<double>((services.meetingDuration ? services.meetingDuration() : 0) / 1000));
    TovGCDTimerTool::shared().cancelTimer(PAUSE_TIMER_NAME);
    pauseCount = 0;
}

void MeetingBridge::actionSendScreenInfo(const json& data, const Respond& callback) {
    const json index = member(data, "selectIndex");
    if (index.is_number()) {
        // Out of range or not whole: the end of the list (the first screen), never wrapped.
        const auto whole = wholeNumber(index.is_number_float() ? json(std::trunc(index.get<double>())) : index);
        const std::int64_t value = whole.value_or(-1);
        NvLog::i("JSBridgeImpl actionSendScreenInfo index: " + std::to_string(value));
        const auto services = MeetingBridge::services();
        if (services.switchScreenIndex) services.switchScreenIndex(value);
    }
    // Answered true even when selectIndex is missing or not a number; the screen is then left as
    // it was.
    answer(callback, true);
}

// Answers with JSON text in which count is a number but selectIndex is a quoted text; without the
// services both are 0.
void MeetingBridge::actionGetScreenInfo(const Respond& callback) {
    const auto services = MeetingBridge::services();
    const std::int64_t count = services.screenCount ? services.screenCount() : 0;
    const std::int64_t index = services.screenIndex ? services.screenIndex() : 0;
    const std::string text = "{\"platform\": \"mac\", \"count\": " + std::to_string(count) + ", \"selectIndex\":\"" +
                             std::to_string(index) + "\"}";
    answer(callback, text);
    NvLog::i("JSBridgeImpl actionGetScreenInfo response: " + text);
}

// Clears the stored user as well as the fields: beginMeetingStart falls back to the store, and
// would otherwise start a meeting for the user who has logged out.
void MeetingBridge::actionLogout() {
    NvLog::i("JSBridgeImpl actionLogout");
    TovUserInfoManager::clearUserInfo();
    setUserId(std::nullopt);
    setMobile(std::nullopt);
}

void MeetingBridge::watchReachability() {
    // Set before the early return below, so that a later meeting turns the events on again
    // although the monitor already exists.
    gWatchingReachability = true;
    if (reachability()) return;
    // The monitor is made once and watched for the life of the process; a change is told to the
    // page only between a start and the next stop.
    auto monitor = TovNetworkMonitor::system();
    // Nothing is stored in this case, so the next start tries again to get a monitor.
    if (!monitor) return;
    setReachability(monitor);
    // Watching starts on the main queue, since this function runs on the work queue; the task
    // holds its own reference to the monitor.
    MainQueue::dispatch([monitor] {
        monitor->watch([](TovNetworkStatus status) {
            if (gWatchingReachability && status != TovNetworkStatus::NotReachable) evtNetwork(true);
        });
    });
}
