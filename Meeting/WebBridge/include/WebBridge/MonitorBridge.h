#pragma once
// Operational telemetry for the web UI page: every report is the page event "monitor" whose data
// names a module, an event of that module and the measured values. The senders are class-wide and
// may be called from any thread; before the hub has registered the bridge a report is only logged.
//
// The application-open report also starts the CPU and memory report: once at once, then on the
// named timer "MonitorTimer" (queue "MonitorQueue") at once and every 300 s.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "WebBridge/IBridge.h"
#include "WebBridge/WebBridgeExport.h"

// The measured values; a field left empty is left out of the page's message.
struct MessageModel {
    std::optional<std::int64_t> cost;     // milliseconds
    std::optional<std::int64_t> errCode;
    std::optional<std::string> errMsg;
    std::optional<std::int64_t> id;       // the meeting's record id as a number
    std::optional<bool> first;
    std::optional<std::string> data;
    std::optional<std::int64_t> duration;
    std::optional<std::string> file;
    std::optional<std::int64_t> times;
    std::optional<std::int64_t> cpu;      // percent
    std::optional<std::int64_t> mem;      // MB
    std::optional<bool> meeting;
    std::optional<std::string> deviceId;
};

struct MonitorMessageModel {
    std::optional<std::string> module;
    std::optional<std::string> event;
    std::optional<MessageModel> message;
};

struct MonitorBaseModel {
    std::optional<std::string> event;
    std::optional<MonitorMessageModel> data;
};

// Each field under its own name; empty fields are left out. Reading takes a field only when its JSON
// type is the field's (an integer must be a whole number that fits).
MEETINGWEBBRIDGE_EXPORT void to_json(nlohmann::json& j, const MessageModel& m);
MEETINGWEBBRIDGE_EXPORT void from_json(const nlohmann::json& j, MessageModel& m);
MEETINGWEBBRIDGE_EXPORT void to_json(nlohmann::json& j, const MonitorMessageModel& m);
MEETINGWEBBRIDGE_EXPORT void from_json(const nlohmann::json& j, MonitorMessageModel& m);
MEETINGWEBBRIDGE_EXPORT void to_json(nlohmann::json& j, const MonitorBaseModel& m);
MEETINGWEBBRIDGE_EXPORT void from_json(const nlohmann::json& j, MonitorBaseModel& m);

enum class MonitorType { asrsw, exception, performance, recorder, user };
enum class AsrswEvent { evt_asrsw_start, evt_asrsw_connect, evt_asrsw_ready, evt_asrsw_reconnect, evt_asrsw_stop };
enum class ExceptionEvent { evt_excep_hybird_commu, evt_excep_data_parse, evt_excep_logout, evt_excep_timeout };
enum class PerformanceEvent { evt_perf_load_detail, evt_perf_save_detail, evt_perf_cpu_mem };
enum class RecorderEvent { evt_record_start, evt_record_error };
enum class UserEvent { evt_user_feedback, evt_user_app_open, evt_user_app_close };

// Raw values are the case names; a text that is no case's name gives no value.
MEETINGWEBBRIDGE_EXPORT std::string_view rawValue(MonitorType v);
MEETINGWEBBRIDGE_EXPORT std::string_view rawValue(AsrswEvent v);
MEETINGWEBBRIDGE_EXPORT std::string_view rawValue(ExceptionEvent v);
MEETINGWEBBRIDGE_EXPORT std::string_view rawValue(PerformanceEvent v);
MEETINGWEBBRIDGE_EXPORT std::string_view rawValue(RecorderEvent v);
MEETINGWEBBRIDGE_EXPORT std::string_view rawValue(UserEvent v);
template <class E>
std::optional<E> monitorEnumFromRaw(std::string_view text);
template <> MEETINGWEBBRIDGE_EXPORT std::optional<MonitorType> monitorEnumFromRaw<MonitorType>(std::string_view text);
template <> MEETINGWEBBRIDGE_EXPORT std::optional<AsrswEvent> monitorEnumFromRaw<AsrswEvent>(std::string_view text);
template <> MEETINGWEBBRIDGE_EXPORT std::optional<ExceptionEvent> monitorEnumFromRaw<ExceptionEvent>(std::string_view text);
template <> MEETINGWEBBRIDGE_EXPORT std::optional<PerformanceEvent> monitorEnumFromRaw<PerformanceEvent>(std::string_view text);
template <> MEETINGWEBBRIDGE_EXPORT std::optional<RecorderEvent> monitorEnumFromRaw<RecorderEvent>(std::string_view text);
template <> MEETINGWEBBRIDGE_EXPORT std::optional<UserEvent> monitorEnumFromRaw<UserEvent>(std::string_view text);

class MEETINGWEBBRIDGE_EXPORT MonitorBridge : public IBridge {
public:
    static constexpr const char* MONITOR_TIMER_NAME = "MonitorTimer";
    static constexpr const char* MONITOR_QUEUE_NAME = "MonitorQueue";
    static constexpr double MONITOR_TIMER_INTERVAL = 300.0;

    // Connects the feedback flow's report to evtUserFeedback.
    MonitorBridge();

    // Keeps the JavaScript bridge class-wide as well; no page handler.
    void registerBridge(const std::shared_ptr<NvJSBridge>& bridge) override;

    // {"event":"monitor","data":{"module":…,"event":…,"message":{…}}} through "setEvent".
    static void sendMonitorEvent(const std::string& module, const std::string& event, const nlohmann::json& message);

    static void evtAsrswStart(const std::string& id);
    static void evtAsrswConnect(const std::string& id, double cost, bool first);
    static void evtAsrswReady(const std::string& id, double cost, bool first);
    static void evtAsrswReconnect(const std::string& id, std::int64_t times);
    static void evtAsrswStop(const std::string& id);
    static void evtRecordStart(double cost);
    static void evtRecordError(std::int64_t errCode, const std::string& errMsg);
    static void evtUserFeedback(const std::string& data, const std::string& file);
    static void evtUserAppOpen();
    static void evtUserAppClose();
    static void evtPerfCpuMem();

    // The conversions of the senders. Absent when the value has no whole-number form that fits a
    // signed 64-bit integer (not finite, out of range, not a decimal integer).
    static std::optional<std::int64_t> recordIdNumber(const std::string& id);
    static std::optional<std::int64_t> millisFromSeconds(double seconds);
    static std::optional<std::int64_t> truncated(double value);
    static std::optional<std::int64_t> megabytes(std::int64_t bytes);
};
