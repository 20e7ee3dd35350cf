// The whole application as a person meets it: the real program on a display, a sound server and a
// session bus of its own, against the cloud stand-in (which recognises speech) in this process. A
// person signs in on the page, starts a meeting, speaks into the microphone and plays speech to the
// speakers; the words reach the page and the subtitle panel; Quit ends the process in time and the
// meeting is in the history database. Screenshots of each step stay under the build folder
// (app-e2e/) for a person to look at.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "AppProcess.h"
#include "NvCloudStandIn/BackendService.h"
#include "NvCloudStandIn/CloudServer.h"
#include "NvCloudStandIn/ObjectStorageService.h"
#include "NvCloudStandIn/SpeechService.h"
#include "NvCloudStandIn/WebUiService.h"
#include "nvtest/NvTest.h"
#include "nvtest/PulseServer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::AppProcess;

// Counted words: the recogniser misses one now and then, so a line counts with three of them.
const char* const kWords[] = {"one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten"};
constexpr const char* kPhrase = "one two three four five six seven eight nine ten";

int wordsOf(const std::string& text) { return nvtest::countWords(text, {std::begin(kWords), std::end(kWords)}); }

// The final lines the stand-in sent on every connection, as (role, text).
std::vector<std::pair<int, std::string>> finals(const SpeechService& speech) {
    std::vector<std::pair<int, std::string>> out;
    for (const auto& connection : speech.sentMessages()) {
        for (const auto& text : connection) {
            const auto m = nlohmann::json::parse(text, nullptr, false);
            if (!m.is_object() || m.value("code", "") != "8") continue;
            const auto& data = m["data"];
            if (!data.is_object() || !data.contains("text") || !data["text"].is_string()) continue;
            out.emplace_back(data.value("role", -1), data["text"].get<std::string>());
        }
    }
    return out;
}

bool heardOn(const SpeechService& speech, int role) {
    for (const auto& [r, text] : finals(speech)) {
        if (r == role && wordsOf(text) >= 3) return true;
    }
    return false;
}

std::string describe(const SpeechService& speech) {
    std::string out;
    for (const auto& [r, text] : finals(speech)) out += nvtest::joined("[", r, "] ", text, "\n");
    return out.empty() ? "no finals" : out;
}

struct HistoryRow {
    std::string recordId;
    std::string objectId;
    std::int64_t duration = 0;
    std::int64_t fileSize = 0;
    std::string userInfo;
};

std::vector<HistoryRow> historyRows(const std::string& path) {
    std::vector<HistoryRow> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT RECORDID, OBJECTID, DURATION, FILESIZE, USERINFO FROM History", -1, &st, nullptr) == SQLITE_OK) {
        auto text = [st](int i) {
            const auto* t = sqlite3_column_text(st, i);
            return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
        };
        while (sqlite3_step(st) == SQLITE_ROW) {
            rows.push_back({text(0), text(1), sqlite3_column_int64(st, 2), sqlite3_column_int64(st, 3), text(4)});
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

// The program on its own display, sound server and bus against the stand-in, up to a running
// meeting.
class AppEndToEnd : public ::testing::Test {
protected:
    void startUp(const std::string& name) {
        ASSERT_NO_FATAL_FAILURE(launch(name));
        ASSERT_TRUE(app->waitForLog("JSBridgeImpl recv>>> initWebView", 60s)) << "the page never came up\n" << app->logTail();
        ASSERT_TRUE(app->waitForPagePainted(30s));
        shots->take(*session, "1-page");
    }

    // The program started against the stand-in, with these variables in its environment besides.
    void launch(const std::string& name, const std::vector<std::string>& environment = {}) {
        shots.emplace(name);
        session.emplace();
        ASSERT_TRUE(session->ok()) << session->problem();
        // As scripts/run sets up a private server: what is played into the sink "microphone" is the
        // microphone (a source of its own: a sink's monitor is no input to the program); the speakers
        // are the default sink.
        pulse.emplace(std::vector<std::string>{
            "module-null-sink sink_name=speaker sink_properties=device.description=Speaker",
            "module-null-sink sink_name=microphone sink_properties=device.description=Microphone",
            "module-remap-source master=microphone.monitor source_name=microphone_in source_properties=device.description=Microphone",
            std::string("module-null-sink sink_name=") + nvtest::PulseServer::kVirtual + " sink_properties='device.description=\"Virtual Audio\"'"});
        ASSERT_TRUE(pulse->ok()) << pulse->log();
        ASSERT_TRUE(pulse->pactl({"set-default-sink", "speaker"}));
        ASSERT_TRUE(pulse->pactl({"set-default-source", "microphone_in"}));

        cloud.speech().setRecognition(true);
        std::string error;
        ASSERT_TRUE(cloud.start(cloudDir.path(), &error)) << error;

        app.emplace(*session, cloud.httpsPort(), cloud.caFile());
        for (const auto& e : environment) app->addEnvironment(e);
        ASSERT_TRUE(app->start()) << app->problem();
    }

    // Signs in and starts a meeting the way a person does, with the keyboard on the page.
    void signInAndStart() {
        // The page's number and phone are filled in; the button is the third stop of Tab.
        ASSERT_TRUE(app->focusPage());
        ASSERT_TRUE(session->tool({"xdotool", "key", "--delay", "100", "Tab", "Tab", "Tab", "Return"}));
        ASSERT_TRUE(app->waitForLog("JSBridgeImpl recv>>> sendUserInfo", 20s)) << "the sign-in never reached the application\n"
                                                                                << app->logTail();
        shots->take(*session, "2-signed-in");
        // Start: after the sign-out button, the second stop.
        ASSERT_TRUE(app->focusPage());
        ASSERT_TRUE(session->tool({"xdotool", "key", "--delay", "100", "Tab", "Tab", "Return"}));
        ASSERT_TRUE(nvtest::runUntil([&] { return !streamingRecord().empty(); }, 30s)) << "no audio reached the speech service\n"
                                                                                      << app->logTail();
        recordId = streamingRecord();
        shots->take(*session, "3-meeting");
    }

    // The page's export asks where to save: the save dialog comes up and runs a loop of its own until
    // it is answered.
    void openSaveDialog() {
        const std::vector<e2e::ShownWindow> before = e2e::windowsOf(*session, app->pid());
        ASSERT_TRUE(app->focusPage());
        // During a meeting "Export a meeting" is the tenth stop: sign out, pause, stop, the
        // microphone's four, feedback's two.
        std::vector<std::string> keys{"xdotool", "key", "--delay", "100"};
        for (int i = 0; i < 10; ++i) keys.push_back("Tab");
        keys.push_back("Return");
        ASSERT_TRUE(session->tool(keys));
        ASSERT_TRUE(app->waitForLog("JSBridgeImpl recv>>> exportFileZip", 20s)) << app->logTail();
        ASSERT_TRUE(nvtest::runUntil([&] {
            for (const auto& w : e2e::windowsOf(*session, app->pid())) {
                bool known = false;
                for (const auto& b : before) known = known || b.id == w.id;
                if (!known) return true;
            }
            return false;
        }, 20s)) << "no save dialog\n" << app->logTail();
        shots->take(*session, "4-save-dialog");
    }

    // The record of the open speech connection that has taken a second of audio.
    std::string streamingRecord() {
        for (const auto& c : cloud.speech().connections()) {
            if (c.opened && !c.closed && c.bytes > 32000) return c.recordId;
        }
        return {};
    }

    // The finish reports the back end took for the meeting.
    int finishReports() {
        int n = 0;
        for (const auto& r : cloud.backend().finishRequests()) {
            if (r.problem.empty() && r.headers.get("recordId").value_or("") == recordId) ++n;
        }
        return n;
    }

    std::vector<HistoryRow> rowsOfMeeting() const {
        std::vector<HistoryRow> out;
        for (auto& row : historyRows(app->dataDir() + "/Qola/meeting.db")) {
            if (row.recordId == recordId) out.push_back(row);
        }
        return out;
    }

    void TearDown() override {
        // The program's log goes beside the screenshots, however the test ended.
        if (shots && app) shots->keep("cantoradesk.log", app->log() + "\n--- output ---\n" + app->output());
    }

    std::optional<e2e::Artefacts> shots;
    std::optional<e2e::PrivateSession> session;
    std::optional<nvtest::PulseServer> pulse;
    CloudServer cloud;
    nvtest::TempDir cloudDir;
    std::optional<AppProcess> app;
    std::string recordId;
};

TEST_F(AppEndToEnd, SignInStartSpeakReadAndQuit) {
    ASSERT_NO_FATAL_FAILURE(startUp("SignInStartSpeakReadAndQuit"));
    // Window managers show the main window's name; docks match it to the installed desktop entry.
    {
        const std::string entry = nvtest::readFile(nvtest::sourceDir() + "/data/desktop/com.cantoradesk.cantoradesk.desktop");
        const auto at = entry.find("\nStartupWMClass=");
        ASSERT_NE(at, std::string::npos) << "the desktop entry names no window class";
        const std::string wmClass = entry.substr(at + 16, entry.find('\n', at + 1) - at - 16);
        bool named = false;
        for (const auto& w : e2e::windowsOf(*session, app->pid())) {
            const e2e::WindowNames n = e2e::namesOf(*session, w.id);
            if (n.netWmName != "CantoraDesk") continue;
            named = true;
            EXPECT_EQ(n.wmName, "CantoraDesk");
            EXPECT_EQ(n.wmClass, wmClass);
            EXPECT_EQ(n.applicationId, "com.cantoradesk.cantoradesk");
        }
        EXPECT_TRUE(named) << "no window of the program is named CantoraDesk";
    }
    ASSERT_NO_FATAL_FAILURE(signInAndStart());

    // Speech into the microphone, then to the speakers: each is recognised on its own channel.
    // Half a second of quiet before the words, as a person draws breath.
    const std::string say = std::string("espeak-ng -m -v en-us+m1 -s 175 --stdout '<speak><break time=\"500ms\"/>") + kPhrase +
                            "</speak>' | paplay";
    ASSERT_TRUE(session->tool({"sh", "-c", say + " --device=microphone"}, 30s));
    EXPECT_TRUE(nvtest::runUntil([&] { return heardOn(cloud.speech(), 0); }, 30s)) << describe(cloud.speech());
    ASSERT_TRUE(session->tool({"sh", "-c", say}, 30s));
    EXPECT_TRUE(nvtest::runUntil([&] { return heardOn(cloud.speech(), 1); }, 30s)) << describe(cloud.speech());

    // The page was sent the lines, and the subtitle panel shows them (the screenshot has both).
    EXPECT_TRUE(app->waitForLog(
        [](const std::string& log) {
            std::istringstream in(log);
            for (std::string line; std::getline(in, line);) {
                if (line.find("setEvent: {\"event\": \"asrtext\"") != std::string::npos && wordsOf(line) >= 3) return true;
            }
            return false;
        },
        20s))
        << app->logTail();
    EXPECT_TRUE(app->waitForLog("floatwindow start end", 10s)) << app->logTail();
    // The panel took lines of both speakers: it has changed to its two-speaker view.
    EXPECT_TRUE(app->waitForLog("init <MultiRoleView", 10s)) << app->logTail();
    shots->take(*session, "4-words");

    // Quit from the application menu: the page stops the meeting, the back end takes its report,
    // and the process is gone within 10 s.
    const auto quitAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(app->activateAction("quit"));
    ASSERT_TRUE(app->waitForExit(10s)) << "still running 10 s after Quit\n" << app->logTail();
    std::cout << "ended " << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - quitAt).count()
              << " ms after Quit" << std::endl;
    EXPECT_TRUE(app->exitedCleanly()) << app->logTail();
    EXPECT_EQ(finishReports(), 1);
    // The history row was written when the meeting stopped and removed once the report was taken.
    EXPECT_TRUE(app->log().find("JSBridgeImpl prepare sendFinishRequest") != std::string::npos);
    EXPECT_TRUE(rowsOfMeeting().empty());
}

// Each way the process is asked to end during a running meeting: it ends in time, by its own
// termination, and only after the engine's end of the meeting saved what it must: the recording's
// tail reached object storage and the meeting's history row was written (and stays until the back end
// has taken its finish report).
enum class ClosePath { MenuQuit, WindowCloseExit, Sigterm, MenuQuitReportUnanswered, DisplayLost };

struct CloseCase {
    const char* name;
    ClosePath path;
    std::chrono::milliseconds bound;
    bool reportTaken;  // the back end takes the finish report before the end (the row is then removed)
    bool saveDialogOpen = false;  // the request comes while the page's save dialog is open
};

class AppClosePaths : public AppEndToEnd, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(AppClosePaths, EndsAfterTheMeetingIsSaved) {
    const CloseCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(startUp(std::string("ClosePath-") + c.name));
    if (c.path == ClosePath::MenuQuitReportUnanswered) {
        // The reply's head goes out, its body never does.
        BackendService::ScriptedReply stall;
        stall.body = R"({"code":"0","msg":"ok"})";
        stall.transfer.stallAfter = 0;
        cloud.backend().scriptFinishReplies({stall, stall, stall, stall});
    }
    ASSERT_NO_FATAL_FAILURE(signInAndStart());
    // Some seconds of meeting.
    ASSERT_TRUE(nvtest::runUntil([&] {
        for (const auto& conn : cloud.speech().connections()) {
            if (conn.recordId == recordId && conn.bytes > 3 * 32000) return true;
        }
        return false;
    }, 30s));
    if (c.saveDialogOpen) {
        ASSERT_NO_FATAL_FAILURE(openSaveDialog());
    }

    const auto askedAt = std::chrono::steady_clock::now();
    switch (c.path) {
        case ClosePath::MenuQuit:
        case ClosePath::MenuQuitReportUnanswered:
            ASSERT_TRUE(app->activateAction("quit"));
            break;
        case ClosePath::Sigterm:
            ASSERT_EQ(::kill(app->pid(), SIGTERM), 0);
            break;
        case ClosePath::DisplayLost:
            session->loseDisplay();
            break;
        case ClosePath::WindowCloseExit: {
            std::vector<e2e::ShownWindow> before = e2e::windowsOf(*session, app->pid());
            const e2e::ShownWindow* main = nullptr;
            for (const auto& w : before) {
                if (w.width == 1008 && w.height == 630) main = &w;
            }
            ASSERT_NE(main, nullptr) << "the main window is not on the screen";
            ASSERT_TRUE(e2e::sendDeleteWindow(*session, main->id));
            // The confirmation comes up over the window; its first button, "Exit", has the keyboard.
            e2e::ShownWindow dialog;
            ASSERT_TRUE(nvtest::runUntil([&] {
                for (const auto& w : e2e::windowsOf(*session, app->pid())) {
                    bool known = false;
                    for (const auto& b : before) known = known || b.id == w.id;
                    if (!known && w.width < 1008) dialog = w;
                }
                return dialog.id != 0;
            }, 20s)) << "no confirmation";
            shots->take(*session, "4-confirmation");
            ASSERT_TRUE(session->tool({"xdotool", "mousemove", "--sync", std::to_string(dialog.x + dialog.width / 2),
                                       std::to_string(dialog.y + dialog.height / 2), "key", "Return"}));
            break;
        }
    }
    ASSERT_TRUE(app->waitForExit(c.bound)) << "still running " << c.bound.count() << " ms after the request\n" << app->logTail();
    std::cout << c.name << ": ended " << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - askedAt).count()
              << " ms after the request" << std::endl;
    EXPECT_TRUE(app->exitedCleanly()) << "ended by signal " << app->termSignal() << "\n" << app->logTail();

    const std::string log = app->log();
    // The engine's end ran to completion: its upload, the recording's tail included, finished.
    EXPECT_NE(log.find("NvMeetingManager, ---destroy"), std::string::npos);
    EXPECT_NE(log.find("upload success = true"), std::string::npos) << app->logTail();
    EXPECT_EQ(log.find("destroy: the upload has not completed yet"), std::string::npos);
    const std::string object = "stand-in-" + recordId;
    // The recording is stored under the object id read backwards.
    const std::string stored(object.rbegin(), object.rend());
    std::size_t recorded = 0;
    std::string names;
    for (const auto& [name, content] : cloud.objectStorage().objects()) {
        names += name + " ";
        if (name.find(stored) != std::string::npos) recorded += content.size();
    }
    EXPECT_GT(recorded, 0u) << "objects: " << names;
    // The meeting's row, as the end of the meeting left it.
    const auto rows = rowsOfMeeting();
    if (c.reportTaken) {
        EXPECT_EQ(finishReports(), 1);
        EXPECT_TRUE(rows.empty());
    } else {
        ASSERT_EQ(rows.size(), 1u) << app->logTail();
        EXPECT_EQ(rows[0].objectId, object);
        EXPECT_GT(rows[0].duration, 0);
        EXPECT_GT(rows[0].fileSize, 0);
        EXPECT_NE(rows[0].userInfo.find("1001"), std::string::npos) << rows[0].userInfo;
    }
}

const CloseCase CLOSE_CASES[] = {
    {"MenuQuit", ClosePath::MenuQuit, 10s, true},
    {"WindowCloseExit", ClosePath::WindowCloseExit, 10s, true},
    {"Sigterm", ClosePath::Sigterm, 12s, false},
    // The X server goes away mid-meeting: the same end as a termination request.
    {"DisplayLost", ClosePath::DisplayLost, 12s, false},
    // No answer to the report: the close flow's 10 s limit, after at most 2 s for the reachability read.
    {"MenuQuitReportUnanswered", ClosePath::MenuQuitReportUnanswered, 15s, false},
    // The page's save dialog is open: its own loop does not hold the end up.
    {"SigtermWithSaveDialog", ClosePath::Sigterm, 12s, false, true},
    {"DisplayLostWithSaveDialog", ClosePath::DisplayLost, 12s, false, true},
};

INSTANTIATE_TEST_SUITE_P(Paths, AppClosePaths, ::testing::ValuesIn(CLOSE_CASES), [](const auto& info) { return std::string(info.param.name); });

// The first page cannot be shown: the network-error cover with Retry comes up on the screen within
// the page time-out (not the launch screen for ever), and Retry shows the page once it is served.
struct PageFailureCase {
    const char* name;
    std::function<void(WebUiService&, bool failing)> set;
};

class AppFirstPageFails : public AppEndToEnd, public ::testing::WithParamInterface<PageFailureCase> {};

TEST_P(AppFirstPageFails, ShowsTheCoverAndRetryLoadsThePage) {
    const PageFailureCase& c = GetParam();
    constexpr auto pageTimeout = 30s;
    c.set(cloud.webUi(), true);
    ASSERT_NO_FATAL_FAILURE(launch(std::string("FirstPageFails-") + c.name,
                                   {"CANTORADESK_PAGE_TIMEOUT_SECONDS=" + std::to_string(pageTimeout.count())}));
    // The main window's frame on the 1440 x 900 screen is 1008 x 630 at (216, 135); the cover's
    // message (black) is a 300 x 40 box on its middle, its Retry button 100 x 40 centred 50 below.
    constexpr int midX = 216 + 504, midY = 135 + 315;
    // Black letters on white: the launch screen has no black there, an empty screen no white.
    std::pair<int, int> grey;
    const bool covered = nvtest::runUntil(
        [&] {
            grey = e2e::greyRangeIn(*session, midX - 150, midY - 20, 300, 40);
            return grey.first >= 0 && grey.first < 60 && grey.second > 230;
        },
        pageTimeout + 5s);
    shots->take(*session, "2-cover");
    ASSERT_TRUE(covered) << "no cover's message on the screen (grey from " << grey.first << " to " << grey.second << ")\n"
                         << app->logTail();
    EXPECT_EQ(app->log().find("JSBridgeImpl recv>>> initWebView"), std::string::npos);

    // The stand-in serves the page now: Retry, clicked where it is on the screen, shows it.
    c.set(cloud.webUi(), false);
    ASSERT_TRUE(session->tool({"xdotool", "mousemove", "--sync", std::to_string(midX), std::to_string(midY + 50), "click", "1"}));
    EXPECT_TRUE(app->waitForLog("JSBridgeImpl recv>>> initWebView", 30s)) << app->logTail();
    EXPECT_TRUE(app->waitForPagePainted(30s));
    shots->take(*session, "3-page");
}

const PageFailureCase PAGE_FAILURE_CASES[] = {
    {"NotFound", [](WebUiService& web, bool failing) { web.setPageStatus(failing ? 404 : 200); }},
    {"RedirectToAnotherOrigin", [](WebUiService& web, bool failing) { web.setCrossOriginRedirect(failing); }},
};

INSTANTIATE_TEST_SUITE_P(Pages, AppFirstPageFails, ::testing::ValuesIn(PAGE_FAILURE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The page's web process ends in the middle of a meeting (killed, as a crash or the kernel's
// out-of-memory killer ends it): the meeting records on, the page comes back within seconds with the
// meeting's state and stops it, and the meeting is saved whole.
TEST_F(AppEndToEnd, PageComesBackWhenItsProcessEndsMidMeeting) {
    ASSERT_NO_FATAL_FAILURE(startUp("PageProcessEnds"));
    ASSERT_NO_FATAL_FAILURE(signInAndStart());
    auto bytesOfMeeting = [&] {
        std::uint64_t bytes = 0;
        for (const auto& conn : cloud.speech().connections()) {
            if (conn.recordId == recordId) bytes += conn.bytes;
        }
        return bytes;
    };
    const auto pages = e2e::descendantsNamed(app->pid(), "WebKitWebProces");
    ASSERT_FALSE(pages.empty()) << "no web process under the program";
    for (const pid_t pid : pages) ASSERT_EQ(::kill(pid, SIGKILL), 0);
    const std::uint64_t bytesAtKill = bytesOfMeeting();
    const auto killedAt = std::chrono::steady_clock::now();

    // The page is loaded again and painted.
    EXPECT_TRUE(app->waitForLog(
        [](const std::string& log) {
            std::size_t n = 0;
            const std::string init = "JSBridgeImpl recv>>> initWebView";
            for (auto at = log.find(init); at != std::string::npos; at = log.find(init, at + init.size())) ++n;
            return n >= 2;
        },
        30s))
        << "the page did not come back\n" << app->logTail();
    ASSERT_TRUE(app->waitForPagePainted(30s));
    std::cout << "page back " << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killedAt).count()
              << " ms after its process was killed" << std::endl;
    shots->take(*session, "4-page-back");
    // The meeting recorded on meanwhile, on the same connection, and nothing stopped it.
    EXPECT_TRUE(nvtest::runUntil([&] { return bytesOfMeeting() > bytesAtKill + 2 * 32000; }, 20s));
    EXPECT_EQ(app->log().find("JSBridgeImpl recv>>> stopMeeting"), std::string::npos);
    // The page took the meeting up: it asked for the state and its Stop works (after the sign-out and
    // pause buttons, the third stop of Tab).
    ASSERT_TRUE(app->waitForLog(
        [&](const std::string& log) {
            std::istringstream in(log);
            for (std::string line; std::getline(in, line);) {
                if (line.find("actionGetMeetingState: ") != std::string::npos && line.find("\"recordId\": " + recordId + ",") != std::string::npos &&
                    line.find("\"isRecording\": true") != std::string::npos)
                    return true;
            }
            return false;
        },
        20s))
        << app->logTail();
    ASSERT_TRUE(app->focusPage());
    ASSERT_TRUE(session->tool({"xdotool", "key", "--delay", "100", "Tab", "Tab", "Tab", "Return"}));
    EXPECT_TRUE(app->waitForLog("JSBridgeImpl recv>>> stopMeeting", 20s)) << app->logTail();
    // Saved whole: the back end took the meeting's report and the recording reached object storage.
    EXPECT_TRUE(nvtest::runUntil([&] { return finishReports() == 1; }, 60s)) << app->logTail();
    EXPECT_TRUE(app->waitForLog("upload success = true", 60s)) << app->logTail();
    shots->take(*session, "5-stopped");
    ASSERT_TRUE(app->activateAction("quit"));
    EXPECT_TRUE(app->waitForExit(15s));
    // The history row was removed once the report was taken.
    EXPECT_TRUE(rowsOfMeeting().empty());
}

// How the program's web view draws: the virtual display has only Mesa's software GL, so the program
// itself (no WebKit variable in its environment) draws on the CPU, and says so once.
TEST_F(AppEndToEnd, DrawsOnTheCpuWhereTheOnlyGlIsSoftware) {
    ASSERT_NO_FATAL_FAILURE(startUp("RenderingChoice"));
    const std::string log = app->log();
    const auto at = log.find("web rendering: GL renderer");
    ASSERT_NE(at, std::string::npos) << app->logTail();
    EXPECT_NE(log.find("a software one: web views draw on the CPU", at), std::string::npos) << log.substr(at, 200);
    EXPECT_EQ(log.find("web rendering:", at + 1), std::string::npos) << "logged more than once";
}

}  // namespace
