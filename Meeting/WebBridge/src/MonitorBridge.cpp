/*
 * Builds monitoring reports and hands them to the web page. Each evt method fills just the
 * MessageModel fields its event has, send() turns the enum cases into their wire names, and
 * sendMonitorEvent wraps the result in two nested envelopes and passes it as text to the page's
 * "setEvent" handler. The static senders share one process-wide bridge slot, which registerBridge
 * fills; without a bridge a report is logged and dropped. Unset fields are left out of the JSON,
 * and reading is equally lenient: a missing or wrongly typed key leaves its field unset.
 */
#include "WebBridge/MonitorBridge.h"

#include <array>
#include <charconv>

#include "Model/util/DevicePerformanceUtil.h"
#include "Model/cloud/Feedback.h"
#include "Model/util/NumericConversions.h"
#include "Model/store/PrefHelper.h"
#include "Model/util/TovGCDTimerTool.h"
#include "NvCommonLib/JsonUtils.h"
#include "NvCommonLib/LmGCDQueue.h"
#include "NvCommonLib/NvLog.h"
#include "NvMeetingKit/NvMeetingKit.h"

namespace {

// Built on the first call, which C++ makes thread-safe. release() gives up ownership, so no
// destructor runs for the slot at exit.
ClassSlot<std::shared_ptr<NvJSBridge>>& classBridge() {
    static auto* slot = std::make_unique<ClassSlot<std::shared_ptr<NvJSBridge>>>().release();  // lives for the process: senders may come late
    return *slot;
}

// The test is on the optional, not on its value: false, 0 and "" are written, while an unset field
// adds no key at all, not even a null.
template <class T>
void put(nlohmann::json& j, const char* key, const std::optional<T>& value) {
    if (value) j[key] = *value;
}

// Takes integers only: 3.0 or "3" leaves the field as it was. Nothing is cleared here, so the
// from_json functions reset their model first.
void take(const nlohmann::json& j, const char* key, std::optional<std::int64_t>& field) {
    const auto it = j.find(key);
    if (it == j.end()) return;
    if (it->is_number_integer()) {
        // The JSON parser stores non-negative integers as unsigned. A plain get<std::int64_t>()
        // would wrap large ones, 18446744073709551615 becoming -1, so these go through the numeric
        // conversion instead.
        if (it->is_number_unsigned()) {
            field = NumConv::intValue(it->get<std::uint64_t>());
        } else {
            field = it->get<std::int64_t>();
        }
    }
}
void take(const nlohmann::json& j, const char* key, std::optional<std::string>& field) {
    if (const auto it = j.find(key); it != j.end() && it->is_string()) field = it->get<std::string>();
}
void take(const nlohmann::json& j, const char* key, std::optional<bool>& field) {
    if (const auto it = j.find(key); it != j.end() && it->is_boolean()) field = it->get<bool>();
}
// The nested model is read by its own from_json, so a bad inner value loses only that inner field.
// An empty object still sets the field, to an empty model.
template <class M>
void takeModel(const nlohmann::json& j, const char* key, std::optional<M>& field) {
    if (const auto it = j.find(key); it != j.end() && it->is_object()) field = it->get<M>();
}

// The index of the exact, case-sensitive match becomes the enum value: "performance" is at index 2
// of MONITOR_TYPES and gives static_cast<MonitorType>(2).
template <class E, std::size_t N>
std::optional<E> fromNames(std::string_view text, const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == text) return static_cast<E>(i);
    }
    return std::nullopt;
}

// In this table and those below, a name's position is its enum case's number, for rawValue and for
// fromNames alike. Reordering a table or its enum alone would send wrong names; a new case needs
// its name at the matching position.
constexpr std::array<std::string_view, 5> MONITOR_TYPES{"asrsw", "exception", "performance", "recorder", "user"};
constexpr std::array<std::string_view, 5> ASRSW_EVENTS{"evt_asrsw_start", "evt_asrsw_connect", "evt_asrsw_ready",
                                                        "evt_asrsw_reconnect", "evt_asrsw_stop"};
constexpr std::array<std::string_view, 4> EXCEPTION_EVENTS{"evt_excep_hybird_commu", "evt_excep_data_parse", "evt_excep_logout",
                                                            "evt_excep_timeout"};
constexpr std::array<std::string_view, 3> PERFORMANCE_EVENTS{"evt_perf_load_detail", "evt_perf_save_detail", "evt_perf_cpu_mem"};
constexpr std::array<std::string_view, 2> RECORDER_EVENTS{"evt_record_start", "evt_record_error"};
constexpr std::array<std::string_view, 3> USER_EVENTS{"evt_user_feedback", "evt_user_app_open", "evt_user_app_close"};

// The message as the page's dictionary; an empty one when the model has no JSON form.
nlohmann::json dictionary(const MessageModel& m) {
    nlohmann::json j = m;
    return j.is_object() ? j : nlohmann::json::object();
}

// Nothing ties the event's enum to the module, so the caller must pair them, such as RecorderEvent
// with MonitorType::recorder.
template <class E>
void send(MonitorType module, E event, const MessageModel& message) {
    MonitorBridge::sendMonitorEvent(std::string(rawValue(module)), std::string(rawValue(event)), dictionary(message));
}

// A missing ID becomes an empty string, so the reports that carry it still have the key.
std::string deviceId() { return PrefHelper::getDeviceId().value_or(std::string()); }

}  // namespace

// The case's number indexes the table directly, so v must be a declared case. The view points at a
// string literal and stays valid for the whole run; the same holds for the overloads below.
std::string_view rawValue(MonitorType v) { return MONITOR_TYPES[static_cast<std::size_t>(v)]; }
std::string_view rawValue(AsrswEvent v) { return ASRSW_EVENTS[static_cast<std::size_t>(v)]; }
std::string_view rawValue(ExceptionEvent v) { return EXCEPTION_EVENTS[static_cast<std::size_t>(v)]; }
std::string_view rawValue(PerformanceEvent v) { return PERFORMANCE_EVENTS[static_cast<std::size_t>(v)]; }
std::string_view rawValue(RecorderEvent v) { return RECORDER_EVENTS[static_cast<std::size_t>(v)]; }
std::string_view rawValue(UserEvent v) { return USER_EVENTS[static_cast<std::size_t>(v)]; }

// The text alone does not say which table to search, so the caller names the enum: "user" is found
// as a MonitorType but gives nullopt as a UserEvent.
template <> std::optional<MonitorType> monitorEnumFromRaw<MonitorType>(std::string_view t) { return fromNames<MonitorType>(t, MONITOR_TYPES); }
template <> std::optional<AsrswEvent> monitorEnumFromRaw<AsrswEvent>(std::string_view t) { return fromNames<AsrswEvent>(t, ASRSW_EVENTS); }
template <> std::optional<ExceptionEvent> monitorEnumFromRaw<ExceptionEvent>(std::string_view t) {
    return fromNames<ExceptionEvent>(t, EXCEPTION_EVENTS);
}
template <> std::optional<PerformanceEvent> monitorEnumFromRaw<PerformanceEvent>(std::string_view t) {
    return fromNames<PerformanceEvent>(t, PERFORMANCE_EVENTS);
}
template <> std::optional<RecorderEvent> monitorEnumFromRaw<RecorderEvent>(std::string_view t) {
    return fromNames<RecorderEvent>(t, RECORDER_EVENTS);
}
template <> std::optional<UserEvent> monitorEnumFromRaw<UserEvent>(std::string_view t) { return fromNames<UserEvent>(t, USER_EVENTS); }

// Starting from an object makes a message with no fields set come out as {} and not null, which
// dictionary() and takeModel() would not accept as a message.
void to_json(nlohmann::json& j, const MessageModel& m) {
    j = nlohmann::json::object();
    put(j, "cost", m.cost);
    put(j, "errCode", m.errCode);
    put(j, "errMsg", m.errMsg);
    put(j, "id", m.id);
    put(j, "first", m.first);
    put(j, "data", m.data);
    put(j, "duration", m.duration);
    put(j, "file", m.file);
    put(j, "times", m.times);
    put(j, "cpu", m.cpu);
    put(j, "mem", m.mem);
    put(j, "meeting", m.meeting);
    put(j, "deviceId", m.deviceId);
}

void from_json(const nlohmann::json& j, MessageModel& m) {
    // The take calls leave absent fields alone, so without this reset a reused model would keep
    // values from an earlier message.
    m = MessageModel{};
    if (!j.is_object()) return;
    take(j, "cost", m.cost);
    take(j, "errCode", m.errCode);
    take(j, "errMsg", m.errMsg);
    take(j, "id", m.id);
    take(j, "first", m.first);
    take(j, "data", m.data);
    take(j, "duration", m.duration);
    take(j, "file", m.file);
    take(j, "times", m.times);
    take(j, "cpu", m.cpu);
    take(j, "mem", m.mem);
    take(j, "meeting", m.meeting);
    take(j, "deviceId", m.deviceId);
}

void to_json(nlohmann::json& j, const MonitorMessageModel& m) {
    j = nlohmann::json::object();
    put(j, "module", m.module);
    put(j, "event", m.event);
    put(j, "message", m.message);
}

void from_json(const nlohmann::json& j, MonitorMessageModel& m) {
    m = MonitorMessageModel{};
    if (!j.is_object()) return;
    take(j, "module", m.module);
    take(j, "event", m.event);
    takeModel(j, "message", m.message);
}

// The outer envelope. With the inner one a report reads
// {"data":{"event":"evt_record_start","message":{"cost":250},"module":"recorder"},"event":"monitor"}:
// the outer "event" is the channel, the inner one is what happened.
void to_json(nlohmann::json& j, const MonitorBaseModel& m) {
    j = nlohmann::json::object();
    put(j, "event", m.event);
    put(j, "data", m.data);
}

void from_json(const nlohmann::json& j, MonitorBaseModel& m) {
    m = MonitorBaseModel{};
    if (!j.is_object()) return;
    take(j, "event", m.event);
    takeModel(j, "data", m.data);
}

// The hook gets a function address and no object, so it does not depend on this instance staying
// alive.
MonitorBridge::MonitorBridge() { Feedback::setMonitorHook(&MonitorBridge::evtUserFeedback); }

void MonitorBridge::registerBridge(const std::shared_ptr<NvJSBridge>& bridge) {
    IBridge::registerBridge(bridge);
    // sendMonitorEvent is static and has no instance to take a bridge from, so the bridge goes
    // into the shared slot as well.
    classBridge().set(bridge);
}

void MonitorBridge::sendMonitorEvent(const std::string& module, const std::string& event, const nlohmann::json& message) {
    MonitorMessageModel report;
    report.module = module;
    report.event = event;
    // Passing the dictionary through the model filters it: {"cost":12,"x":1} keeps only cost, and
    // {"cost":"12"} becomes {}. A message that is not an object also becomes {}.
    report.message = message.is_object() ? message.get<MessageModel>() : MessageModel{};
    MonitorBaseModel base;
    base.event = "monitor";
    base.data = report;
    const auto text = jsonTextFromObject(nlohmann::json(base));
    // Logged before the bridge is looked up, so a report with no page to go to still leaves a
    // trace.
    NvLog::i("JSBridgeImpl setEvent: " + text.value_or(std::string()));
    const auto bridge = classBridge().get();
    if (!bridge) return;
    // The page receives the envelope as one JSON string that it has to parse, or null if
    // serializing gave no text. Its reply is ignored.
    bridge->callHandler("setEvent", text ? nlohmann::json(*text) : nlohmann::json(), [](const nlohmann::json&) {});
}

// An id that is not a number leaves m.id unset; the event still goes out, without the "id" key.
void MonitorBridge::evtAsrswStart(const std::string& id) {
    MessageModel m;
    m.id = recordIdNumber(id);
    send(MonitorType::asrsw, AsrswEvent::evt_asrsw_start, m);
}

// cost comes in seconds and leaves in milliseconds, 0.25 as 250. first is sent even when false.
void MonitorBridge::evtAsrswConnect(const std::string& id, double cost, bool first) {
    MessageModel m;
    m.id = recordIdNumber(id);
    m.cost = millisFromSeconds(cost);
    m.first = first;
    send(MonitorType::asrsw, AsrswEvent::evt_asrsw_connect, m);
}

void MonitorBridge::evtAsrswReady(const std::string& id, double cost, bool first) {
    MessageModel m;
    m.id = recordIdNumber(id);
    m.cost = millisFromSeconds(cost);
    m.first = first;
    send(MonitorType::asrsw, AsrswEvent::evt_asrsw_ready, m);
}

void MonitorBridge::evtAsrswReconnect(const std::string& id, std::int64_t times) {
    MessageModel m;
    m.id = recordIdNumber(id);
    m.times = times;
    send(MonitorType::asrsw, AsrswEvent::evt_asrsw_reconnect, m);
}

void MonitorBridge::evtAsrswStop(const std::string& id) {
    MessageModel m;
    m.id = recordIdNumber(id);
    send(MonitorType::asrsw, AsrswEvent::evt_asrsw_stop, m);
}

void MonitorBridge::evtRecordStart(double cost) {
    MessageModel m;
    m.cost = millisFromSeconds(cost);
    send(MonitorType::recorder, RecorderEvent::evt_record_start, m);
}

void MonitorBridge::evtRecordError(std::int64_t errCode, const std::string& errMsg) {
    MessageModel m;
    m.errCode = errCode;
    m.errMsg = errMsg;
    send(MonitorType::recorder, RecorderEvent::evt_record_error, m);
}

// Both fields are set even when the strings are empty, so the page gets both keys.
void MonitorBridge::evtUserFeedback(const std::string& data, const std::string& file) {
    MessageModel m;
    m.data = data;
    m.file = file;
    send(MonitorType::user, UserEvent::evt_user_feedback, m);
}

void MonitorBridge::evtUserAppOpen() {
    MessageModel m;
    // The open and close events carry the device ID in "data", whereas the CPU and memory report
    // has it in "deviceId".
    m.data = deviceId();
    send(MonitorType::user, UserEvent::evt_user_app_open, m);
    // Sends a first sample directly, without depending on the timer set up below.
    evtPerfCpuMem();
    auto queue = std::make_shared<LmGCDQueue>(MONITOR_QUEUE_NAME);
    // The callback captures nothing, so the timer can outlive any MonitorBridge object.
    TovGCDTimerTool::shared().scheduleTimer(MONITOR_TIMER_NAME, queue, true, [] { evtPerfCpuMem(); }, MONITOR_TIMER_INTERVAL);
}

void MonitorBridge::evtUserAppClose() {
    MessageModel m;
    m.data = deviceId();
    send(MonitorType::user, UserEvent::evt_user_app_close, m);
}

void MonitorBridge::evtPerfCpuMem() {
    const std::int64_t memory = DevicePerformanceUtil::getMemeryinfo();
    const float cpu = DevicePerformanceUtil::getCpuInfo();
    MessageModel m;
    m.deviceId = deviceId();
    m.cpu = truncated(cpu);
    m.mem = megabytes(memory);
    m.meeting = NvMeetingKit::getInstance().isMeeting();
    send(MonitorType::performance, PerformanceEvent::evt_perf_cpu_mem, m);
}

// Accepts a whole string that is a decimal 64-bit integer with at most one sign, such as "42",
// "+42" or "-42". Anything else gives nullopt, including " 42", "4x" and the empty string.
std::optional<std::int64_t> MonitorBridge::recordIdNumber(const std::string& id) {
    std::string_view digits = id;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);  // from_chars takes "-" only
    // Stops "" and "+", which are empty by now, "++5", which still starts with a plus, and a lone
    // "-".
    if (digits.empty() || digits.front() == '+' || (digits.front() == '-' && digits.size() == 1)) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars succeeds on a numeric prefix, so "12a" yields 12 with end at the "a"; comparing
    // end rejects it. ec catches overflow, such as 9223372036854775808.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    // Here digits is "-5" and parsed well, so only the original text shows the double sign. id
    // cannot be empty at this point, which makes front() valid.
    if (id.front() == '+' && digits.front() == '-') return std::nullopt;  // "+-5"
    return value;
}

// Multiplies before converting to an integer, so parts of a second survive: 1.5 becomes 1500.
std::optional<std::int64_t> MonitorBridge::millisFromSeconds(double seconds) { return truncated(seconds * 1000.0); }

std::optional<std::int64_t> MonitorBridge::truncated(double value) { return NumConv::intValue(value); }

// Divides as floating point and converts once at the end: 157286400 bytes give 153600, then 150.
std::optional<std::int64_t> MonitorBridge::megabytes(std::int64_t bytes) {
    return truncated(static_cast<double>(bytes) / 1024.0 / 1024.0);
}
