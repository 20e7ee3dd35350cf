/*
 * Turns framed JSON commands from a test client into actions on the meeting, the external audio
 * and the player, and answers with framed-ready JSON text. Incoming text is queued, gathered until
 * a whole frame is there, decoded, checked and looked up in a table of actions, which run with one
 * copy of the hooks. Replies are put together in one place and leave through the response
 * callback. Hooks and callback share one lock, which is held only to copy or replace them.
 * Starting and stopping a meeting finish later, so their callbacks carry shared state that limits
 * each command to one reply.
 */
#include "AutoTest/AutoTestCommander.h"

#include <cmath>
#include <future>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "AutoTest/AutoTestManager.h"
#include "AutoTest/ExtAudioManager.h"
#include "NvCommonLib/AtomicFile.h"
#include "NvCommonLib/FileUtils.h"
#include "NvCommonLib/JsonUtils.h"
#include "NvCommonLib/NvLog.h"
#include "NvCommonLib/StringUtils.h"

using nlohmann::json;

namespace {

// A JSON string's contents (without its quotes).
std::string stringContents(const std::string& text) {
    // The replace handler turns invalid UTF-8 into the replacement character; the default handler
    // would throw from dump.
    const std::string quoted = json(text).dump(-1, ' ', false, json::error_handler_t::replace);
    // The dumped string has its two quotes even for empty text, so size() - 2 cannot wrap. For
    // example a"b is dumped as "a\"b" and comes back as a\"b.
    return quoted.substr(1, quoted.size() - 2);
}

// "^" and "$" may only stand inside JSON strings, where their escapes mean the same.
std::string escapeFrameMarks(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '^') {
            // A JSON reader turns this escape back into the same character, so the receiver sees
            // the original text while the raw reply holds no frame mark.
            out += "\\u005e";
        } else if (c == '$') {
            out += "\\u0024";
        } else {
            out += c;
        }
    }
    return out;
}

// Reads an on/off switch that is on unless plainly turned off: missing data, a missing key or a
// value of another type gives true. So {"local":0} gives false, but {"local":"0"} gives true
// because text is not read as a number.
bool numberFlag(const json& data, const char* key) {
    if (!data.is_object()) return true;
    const auto it = data.find(key);
    if (it == data.end()) return true;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number_integer() || it->is_number_unsigned()) return it->get<double>() != 0;
    if (it->is_number_float()) return it->get<double>() != 0;
    return true;
}

// A missing key, a value that is not text and data that is not an object all give empty text, so
// callers cannot tell these cases from an empty value.
std::string textField(const json& data, const char* key) {
    if (!data.is_object()) return {};
    const auto it = data.find(key);
    return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t timeField(const json& data) {
    if (!data.is_object()) return 0;
    const auto it = data.find("time");
    if (it == data.end()) return 0;
    // Unsigned first: the library counts an unsigned number as an integer too.
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        // A value above the signed maximum has no signed counterpart, so it becomes the default
        // and not a negative time.
        return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(v);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
    if (it->is_number_float()) {
        const double v = std::trunc(it->get<double>());
        // Out of range or not finite: the default.
        if (!std::isfinite(v) || v < -9.2e18 || v > 9.2e18) return 0;
        // The cast is defined here because 9.2e18 lies just below 2^63, about 9.223e18, and NaN
        // and infinities have already been turned away.
        return static_cast<std::int64_t>(v);
    }
    return 0;
}

// What one "start_meeting" command waits for: its one start reply, and the meeting whose readiness
// plays its audio.
struct StartRequest {
    // Guards replied and recordId, which the start and ready callbacks may reach from different
    // threads.
    std::mutex lock;
    bool replied = false;
    // Stays empty until the meeting has started successfully, so a ready signal before that, or
    // after a failed start, matches nothing.
    std::optional<std::string> recordId;
    std::string path;
    std::string name;
};

}  // namespace

// Passing an empty set installs the default hooks at once, so commands can run before anyone calls
// setHooks.
AutoTestCommander::AutoTestCommander(AutoTestManager* manager) : mManager(manager) { setHooks({}); }

AutoTestCommander::~AutoTestCommander() = default;

// Replaces the whole set: the external audio and user info hooks fall back to defaults when empty,
// while the meeting and player hooks may stay empty and are tested before each call. A hook left
// out of a later call goes back to its default or to empty; it does not keep its earlier value.
void AutoTestCommander::setHooks(Hooks hooks) {
    if (!hooks.playExtAudio) {
        hooks.playExtAudio = [](const std::string& path, const std::string& name) {
            return ExtAudioManager::shared().play(path, name);
        };
    }
    if (!hooks.pauseExtAudio) hooks.pauseExtAudio = [] { ExtAudioManager::shared().pause(); };
    if (!hooks.resumeExtAudio) hooks.resumeExtAudio = [] { ExtAudioManager::shared().resume(); };
    if (!hooks.stopExtAudio) hooks.stopExtAudio = [] { ExtAudioManager::shared().stop(); };
    if (!hooks.userInfo) hooks.userInfo = [] { return TovUserInfoManager::getUserInfo(); };
    std::lock_guard lock(mLock);
    mHooks = std::move(hooks);
}

// Returns a copy, so a command keeps one consistent set of hooks even if setHooks replaces them
// while it runs.
AutoTestCommander::Hooks AutoTestCommander::hooks() {
    std::lock_guard lock(mLock);
    return mHooks;
}

void AutoTestCommander::setRespCallback(std::function<void(const std::string&)> callback) {
    std::lock_guard lock(mLock);
    mRespCallback = std::move(callback);
}

void AutoTestCommander::send(const std::string& reply) {
    std::function<void(const std::string&)> callback;
    {
        std::lock_guard lock(mLock);
        // The callback is copied under the lock and called after its release, so it can call back
        // into this object without meeting a held mLock. Without a callback the reply is dropped.
        callback = mRespCallback;
    }
    if (callback) callback(reply);
}

void AutoTestCommander::receive(const std::optional<std::string>& text) {
    if (!text) return;
    // The text is copied into the task because the caller's string may be gone when it runs. The
    // task also holds a plain this, so the commander must still exist then.
    mGCDQueue.dispatch_async([this, text = *text] { parse(text); });
}

// Returns once an empty task, put on the same queue that receive uses, has run.
void AutoTestCommander::drain() {
    mGCDQueue.dispatch_sync([] {});
}

void AutoTestCommander::parse(const std::string& text) {
    // What is left in msgQueue survives between calls, so a frame split over two texts is
    // completed by the second one.
    msgQueue += text;
    for (;;) {
        const StringRange range = StringUtils::searchPatternWords(msgQueue, autoTestMsgPattern);
        if (range.location == StringUtils::NotFound) break;
        const std::string match = StringUtils::substringWithRange(msgQueue, range);
        // The match is removed before it is handled; otherwise the next pass would find the same
        // frame again and the loop would not end.
        msgQueue = StringUtils::removeRange(msgQueue, range);
        // Strips the first and last character, the frame marks: "^{}$" becomes "{}". The size test
        // keeps the unsigned subtraction from wrapping.
        const std::string frame = match.size() >= 2 ? match.substr(1, match.size() - 2) : std::string();
        NvLog::i("AutoTestCommander, parser msg: " + frame);
        handle(frame);
    }
}

// Builds the common reply envelope. The action is escaped here, but data is inserted as it stands,
// so callers must pass finished JSON text. For example ("init", true, "{}") gives {"code":0,
// "message":"success", "action":"init", "data": {}}.
std::string AutoTestCommander::buildResponse(const std::string& action, bool success, const std::string& data) {
    std::string reply = "{\"code\":" + std::string(success ? "0" : "1000") + ", \"message\":\"" +
                        (success ? "success" : "error") + "\", \"action\":\"" + stringContents(action) +
                        "\", \"data\": " + data + "}";
    // Marks are escaped over the whole reply, data included, because the socket server wraps it in
    // "^" and "$" and a bare mark inside would cut the frame short.
    return escapeFrameMarks(reply);
}

void AutoTestCommander::respEmpty(const std::string& action, bool success) { send(buildResponse(action, success, "{}")); }

// Success depends on the token alone: a user without one is answered with code 1000, though the id
// is still filled in. A missing user or id is sent as "0".
void AutoTestCommander::respUserInfo(const std::string& action) {
    const Hooks h = hooks();
    const std::optional<UserInfoModel> user = h.userInfo ? h.userInfo() : std::nullopt;
    const std::int64_t id = user && user->userId ? *user->userId : 0;
    const std::string token = user && user->token ? *user->token : std::string();
    send(buildResponse(action, !token.empty(),
                       "{\"userId\": \"" + std::to_string(id) + "\", \"token\": \"" + stringContents(token) + "\"}"));
}

void AutoTestCommander::respStartMeeting(const std::string& action, bool success, const std::string& recordId,
                                         const std::string& objectId) {
    send(buildResponse(action, success,
                       "{\"recordId\": \"" + stringContents(recordId) + "\", \"objectId\": \"" + stringContents(objectId) +
                           "\"}"));
}

// Turns the result file into the text of a JSON array. A missing, unreadable, too short or
// malformed file gives "[]", so the stop reply stays valid JSON in each case.
std::string AutoTestCommander::resultEntries() {
    if (!FileUtils::isCacheFileExist(RESULT_FILE)) return "[]";
    const auto path = FileUtils::getCacheFile(RESULT_FILE);
    auto content = path ? nvfile::readWholeFile(*path) : std::nullopt;
    if (!content) {
        NvLog::e("stopMeetingResp error: cannot read " + std::string(RESULT_FILE));
        return "[]";
    }
    std::string text = std::move(*content);
    // One entry needs at least a character plus its two-character ending, and the resize below
    // relies on there being two characters to drop.
    if (text.size() < 3) return "[]";
    // Drops the ",\n" after the last entry, since JSON allows no trailing comma:
    // {"a":1},\n{"b":2},\n becomes {"a":1},\n{"b":2}, which fits between the brackets.
    text.resize(text.size() - 2);
    // Entries are objects each followed by "," and a line end; anything else would make the reply
    // unreadable, so it is left out (and logged).
    const auto entries = jsonObjectFromText("{\"asr\":[" + text + "]}");
    if (!entries || !entries->is_object() || !(*entries)["asr"].is_array()) {
        NvLog::e("stopMeetingResp error: " + std::string(RESULT_FILE) + " is not a list of results");
        return "[]";
    }
    return (*entries)["asr"].dump(-1, ' ', false, json::error_handler_t::replace);
}

// The result file is read only after a successful stop. A failed stop sends an empty "asr" list
// but still reports the meeting if one was given.
void AutoTestCommander::respStopMeeting(const std::string& action, const std::optional<MeetingInfo>& meeting, bool success) {
    const std::string meetingText = meeting ? meeting->toJson() : std::string("{}");
    const std::string entries = success ? resultEntries() : std::string("[]");
    send(buildResponse(action, success, "{\"asr\": " + entries + ", \"meeting\": " + meetingText + "}"));
}

// Sent under its own action name, so a client can tell a player status from the direct reply to
// the playback command that caused it.
void AutoTestCommander::respDetailPlayback(bool success, const std::string& status, std::int64_t time) {
    send(buildResponse("status_detail_playback", success,
                       "{\"status\": \"" + stringContents(status) + "\", \"time\": " + std::to_string(time) + "}"));
}

void AutoTestCommander::respNotImplemented(const std::string& action) {
    // Here data is a JSON string and not an object; dump adds the quotes and escapes the client's
    // own action name.
    send(buildResponse(action, false, json(action + " command No Implement!").dump(-1, ' ', false, json::error_handler_t::replace)));
}

// The reason travels as the reply's data. The action is empty when the request was too broken to
// name one.
void AutoTestCommander::respInvalid(const std::string& action, const std::string& why) {
    NvLog::w("AutoTestCommander, invalid request: " + why);
    send(buildResponse(action, false, json(why).dump(-1, ' ', false, json::error_handler_t::replace)));
}

// What a handler gets for one request. It lives only while the action runs, so a callback that may
// come later has to copy what it needs from it. The initializer in handle relies on this field
// order.
struct AutoTestCommander::Command {
    std::string action;
    json data;
    Hooks hooks;
    AutoTestManager& manager;
    // Playback status replies.
    StatusCallback status;
};

// Finds the handler for an action name, or null. The table is built on the first call and not
// changed afterwards, so the returned pointer stays valid. The Boolean in each entry is
// objectData: when true, handle refuses a "data" value that is present but not an object.
const AutoTestCommander::Action* AutoTestCommander::findAction(const std::string& name) {
    using Self = AutoTestCommander;
    using C = Command;
    static const std::map<std::string, Action, std::less<>> actions = {
        {"init", {false, [](Self& self, const C& c) { self.respEmpty(c.action, true); }}},
        {"start_meeting", {false, [](Self& self, const C& c) { self.startMeeting(c); }}},
        {"pause_meeting", {false, [](Self& self, const C& c) {
             if (c.hooks.pauseMeeting) c.hooks.pauseMeeting();
             if (c.hooks.pauseExtAudio) c.hooks.pauseExtAudio();
             // Success here means the command was accepted: it is sent even if a hook is empty,
             // and no result of the hooks enters it.
             self.respEmpty(c.action, true);
         }}},
        {"resume_meeting", {false, [](Self& self, const C& c) {
             if (c.hooks.resumeMeeting) c.hooks.resumeMeeting();
             if (c.hooks.resumeExtAudio) c.hooks.resumeExtAudio();
             self.respEmpty(c.action, true);
         }}},
        {"stop_meeting", {false, [](Self& self, const C& c) { self.stopMeeting(c); }}},
        {"get_user_info", {false, [](Self& self, const C& c) { self.respUserInfo(c.action); }}},
        {"play_extaudio", {true, [](Self& self, const C& c) {
             const auto& play = c.hooks.playExtAudio;
             // Unlike the pause, resume and stop commands, this reply carries the hook's own
             // result. Missing fields reach the hook as empty text.
             self.respEmpty(c.action, play ? play(textField(c.data, "path"), textField(c.data, "name")) : false);
         }}},
        {"pause_extaudio", {false, [](Self& self, const C& c) {
             if (c.hooks.pauseExtAudio) c.hooks.pauseExtAudio();
             self.respEmpty(c.action, true);
         }}},
        {"resume_extaudio", {false, [](Self& self, const C& c) {
             if (c.hooks.resumeExtAudio) c.hooks.resumeExtAudio();
             self.respEmpty(c.action, true);
         }}},
        {"stop_extaudio", {false, [](Self& self, const C& c) {
             if (c.hooks.stopExtAudio) c.hooks.stopExtAudio();
             self.respEmpty(c.action, true);
         }}},
        {"pause_detail_playback", {false, [](Self& self, const C& c) {
             // Through c.status the player can send status replies of its own, apart from the
             // plain reply below.
             if (c.hooks.playerPause) c.hooks.playerPause(c.status);
             self.respEmpty(c.action, true);
         }}},
        {"play_detail_playback", {false, [](Self& self, const C& c) {
             if (c.hooks.playerPlay) c.hooks.playerPlay(c.status);
             self.respEmpty(c.action, true);
         }}},
        {"seek_detail_playback", {true, [](Self& self, const C& c) {
             // A missing or unusable time seeks to 0.
             if (c.hooks.playerSeekTo) c.hooks.playerSeekTo(timeField(c.data), c.status);
             self.respEmpty(c.action, true);
         }}},
    };
    const auto it = actions.find(name);
    return it == actions.end() ? nullptr : &it->second;
}

// Checks a request step by step: a JSON object, a text action, a known action, then the kind of
// data. The first check that fails sends its error reply and ends the request, so no handler sees
// a request that failed one.
void AutoTestCommander::handle(const std::string& frame) {
    const auto request = jsonObjectFromText(frame);
    if (!request || !request->is_object()) {
        respInvalid("", "request is not a JSON object");
        return;
    }
    const auto actionIt = request->find("action");
    if (actionIt == request->end() || !actionIt->is_string()) {
        respInvalid("", "request has no text \"action\"");
        return;
    }
    const std::string name = actionIt->get<std::string>();
    const Action* action = findAction(name);
    if (!action) {
        NvLog::w("AutoTestCommander, other action = " + name);
        respNotImplemented(name);
        return;
    }
    const auto dataIt = request->find("data");
    const bool hasData = dataIt != request->end();
    // Leaving "data" out is allowed even for these actions; the field readers then supply
    // defaults. For other actions data of a wrong kind passes here and is read as defaults too.
    if (action->objectData && hasData && !dataIt->is_object()) {
        respInvalid(name, "\"data\" is not an object");
        return;
    }
    // The hooks are copied once for the whole command. A commander built without a manager uses
    // the shared one.
    const Command command{name, hasData ? *dataIt : json(), hooks(), mManager ? *mManager : AutoTestManager::shared(),
                          [this](const std::string& status, std::int64_t time) { respDetailPlayback(true, status, time); }};
    action->run(*this, command);
}

void AutoTestCommander::startMeeting(const Command& command) {
    // The audio sources are set before the start hook is called, so they are in place when the
    // meeting begins. A flag the client leaves out counts as on.
    command.manager.setAudioSources(numberFlag(command.data, "local"), numberFlag(command.data, "remote"));
    auto request = std::make_shared<StartRequest>();
    request->path = textField(command.data, "path");
    request->name = textField(command.data, "name");
    if (!command.hooks.startMeeting) return;
    // Both callbacks hold the shared request, which therefore outlives this function however late
    // they come. The action is copied because command is gone by then.
    StartCallback onStart = [this, request, action = command.action](bool started, const std::string& recordId,
                                                                     const std::string& objectId) {
        {
            std::lock_guard lock(request->lock);
            if (request->replied) return;  // a meeting the page starts later is not this command's
            request->replied = true;
            if (started) request->recordId = recordId;
        }
        // Sent after the lock is released, so the response callback does not run while
        // request->lock is held.
        respStartMeeting(action, started, recordId, objectId);
    };
    auto play = command.hooks.playExtAudio;
    ReadyCallback onReady = [request, play](const std::string& recordId) {
        std::string path, name;
        {
            std::lock_guard lock(request->lock);
            // Audio plays only for the meeting this command started: a ready signal with another
            // id, or one that comes before a successful start, is ignored.
            if (!request->recordId || *request->recordId != recordId) return;
            path = request->path;
            name = request->name;
        }
        // Runs outside the lock on copied values, so a slow player does not hold up the start
        // callback.
        if (play) play(path, name);
    };
    command.hooks.startMeeting(std::move(onStart), std::move(onReady));
}

void AutoTestCommander::stopMeeting(const Command& command) {
    if (command.hooks.stopExtAudio) command.hooks.stopExtAudio();
    if (!command.hooks.stopMeeting) return;
    // Shared through a pointer because a once_flag cannot be copied, while the callback holding it
    // can; copies of the callback then still send one reply between them.
    auto once = std::make_shared<std::once_flag>();
    // Numbers the stop commands so that only the newest one answers. If commands 1 and 2 are both
    // pending, the callback of 1 finds 2 in mStopSerial and stays silent, and the callback of 2
    // replies.
    const std::uint64_t serial = ++mStopSerial;
    command.hooks.stopMeeting([this, once, action = command.action, serial](bool success, const std::optional<MeetingInfo>& meeting) {
        std::call_once(*once, [&] {
            if (serial != mStopSerial.load()) {
                NvLog::i("AutoTestCommander, a later stop_meeting takes this one's reply");
                return;
            }
            respStopMeeting(action, meeting, success);
        });
    });
}
