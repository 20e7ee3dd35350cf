#pragma once
// The auto-test command interpreter: cuts "^" <JSON> "$" frames out of the received text, runs each
// request ({"action": <text>, "data": {...}}) and answers with a reply written exactly as
// {"code":<0|1000>, "message":"<success|error>", "action":"<action>", "data": <data>}. "^" and "$"
// inside a reply's texts are written \u005e and \u0024, so a reply never cuts its own frame.
// Parsing and immediate replies run on the serial "AutoTest" queue; deferred replies (meeting start
// and stop, playback status) on the threads of the bridges that call back.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "AutoTest/AutoTestExport.h"
#include "Model/store/MeetingHistoryDB.h"
#include "Model/store/TovUserInfoManager.h"
#include "NvCommonLib/LmGCDQueue.h"

class AutoTestManager;

class MEETINGAUTOTEST_EXPORT AutoTestCommander {
public:
    static constexpr const char* autoTestMsgHead = "^";
    static constexpr const char* autoTestMsgTail = "$";
    static constexpr const char* autoTestMsgPattern = "\\^[^\\^\\$]*\\$";
    static constexpr const char* RESULT_FILE = "auto_test.txt";

    using StartCallback = std::function<void(bool started, const std::string& recordId, const std::string& objectId)>;
    // The recognizer of the meeting with that record id is ready.
    using ReadyCallback = std::function<void(const std::string& recordId)>;
    using StopCompletion = std::function<void(bool success, const std::optional<MeetingInfo>& meeting)>;
    using StatusCallback = std::function<void(const std::string& status, std::int64_t time)>;

    // What the commands drive: the meeting bridge, the playback-detail bridge, the external audio
    // player and the user record (set by the program; an unset meeting or player hook does nothing
    // and the command still gets its immediate reply).
    struct Hooks {
        // evtStartMeeting with the reason of the device key, a start and a ready callback.
        std::function<void(StartCallback, ReadyCallback)> startMeeting;
        std::function<void()> pauseMeeting;   // evtPauseMeeting, user pause
        std::function<void()> resumeMeeting;  // evtResumeMeeting, user pause
        // evtStopMeeting with the close-application reason and a completion called once.
        std::function<void(StopCompletion)> stopMeeting;
        std::function<void(StatusCallback)> playerPause;
        std::function<void(StatusCallback)> playerPlay;
        std::function<void(std::int64_t time, StatusCallback)> playerSeekTo;
        std::function<bool(const std::string& path, const std::string& name)> playExtAudio;
        std::function<void()> pauseExtAudio;
        std::function<void()> resumeExtAudio;
        std::function<void()> stopExtAudio;
        std::function<std::optional<UserInfoModel>()> userInfo;
    };

    // The flags set by "start_meeting" are the manager's (the shared one unless given).
    explicit AutoTestCommander(AutoTestManager* manager = nullptr);
    ~AutoTestCommander();
    AutoTestCommander(const AutoTestCommander&) = delete;
    AutoTestCommander& operator=(const AutoTestCommander&) = delete;

    // Replaces the hooks; the defaults use the external audio player and the signed-in user.
    void setHooks(Hooks hooks);
    void setRespCallback(std::function<void(const std::string&)> callback);
    // Any thread; an absent text is ignored. Parsed on the serial queue in arrival order.
    void receive(const std::optional<std::string>& text);
    // Waits until what was received so far has been handled (tests).
    void drain();

    static std::string buildResponse(const std::string& action, bool success, const std::string& data);

    void respEmpty(const std::string& action, bool success);
    void respUserInfo(const std::string& action);
    void respStartMeeting(const std::string& action, bool success, const std::string& recordId, const std::string& objectId);
    void respStopMeeting(const std::string& action, const std::optional<MeetingInfo>& meeting, bool success);
    void respDetailPlayback(bool success, const std::string& status, std::int64_t time);
    void respNotImplemented(const std::string& action);
    // A request that cannot be run (no JSON object, no text "action", "data" of the wrong kind).
    void respInvalid(const std::string& action, const std::string& why);

    // The entries of the result file as a JSON array text ("[]" when none or unreadable).
    static std::string resultEntries();

private:
    void parse(const std::string& text);
    void handle(const std::string& frame);
    // One parsed request and what it runs with.
    struct Command;
    // The actions by name: whether "data" must be an object when present, and what the action does.
    struct Action {
        bool objectData = false;
        void (*run)(AutoTestCommander& self, const Command& command) = nullptr;
    };
    static const Action* findAction(const std::string& name);
    void startMeeting(const Command& command);
    void stopMeeting(const Command& command);
    void send(const std::string& reply);
    Hooks hooks();

    AutoTestManager* mManager;
    std::string msgQueue;  // the serial queue's alone
    LmGCDQueue mGCDQueue{"AutoTest"};
    std::mutex mLock;  // guards the callback and the hooks, never held while calling them
    std::function<void(const std::string&)> mRespCallback;
    Hooks mHooks;
    // The newest "stop_meeting": only its completion is answered, an earlier one's is dropped.
    std::atomic<std::uint64_t> mStopSerial{0};
};
