// The driver set-up window under the virtual display, the window adapter's driver check, and one
// page request through a real web view.
#include <gtest/gtest.h>

#include <gtkmm/main.h>

#include <array>
#include <filesystem>

#include "AudioCore/AudioDevice.h"
#include "AudioCore/Driver.h"
#include "DeviceBridge/WindowAdapter.h"
#include "DeviceBridgeRig.h"
#include "NvDevice/DeviceCommand.h"
#include "NvSimHidDevice/SimHidDevice.h"
#include "WebTestSupport.h"
#include "nvtest/GtkDisplay.h"
#include "nvtest/MainQueueDrain.h"
#include "nvtest/PulseServer.h"

namespace fs = std::filesystem;

namespace {

using namespace devbridgetest;

// Resources with the window's logo, and a driver installer that asks nobody.
class SetupWindow : public ::testing::Test {
protected:
    // The display has to be up before GTK is initialised, because GTK connects to it then.
    // AudioEnv is a shared instance: the runner and place set here stay in force until TearDown()
    // clears them.
    void SetUp() override {
        // Pixels are read back: a display of its own, where no other test's window covers this one.
        ASSERT_TRUE(nvtest::startPrivateDisplay());
        // SetUp() runs for every test, but a function-local static is initialised once per
        // process. The variable must be set before GTK starts, or it comes too late to have an
        // effect.
        static const bool gtkmm = [] {
            g_setenv("NO_AT_BRIDGE", "1", TRUE);  // no accessibility bus traffic in the main loop
            Gtk::Main::init_gtkmm_internals();
            return true;
        }();
        ASSERT_TRUE(gtkmm);
        ASSERT_TRUE(webtest::initGtk());
        fs::create_directories(resources.path() + "/Images");
        fs::copy_file(nvtest::sourceDir() + "/Meeting/DeviceBridge/resources/Images/logo.png",
                      resources.path() + "/Images/logo.png");
        AudioEnv::getInstance().setRunner(runner);
        AudioEnv::getInstance().setPlace(AudioEnvPlace{conf.path() + "/", "pulse", ".pa", "true"});
    }
    void TearDown() override {
        // The window goes first, and the loop then runs briefly so that work it left pending is
        // handled while the runner and place are still set.
        window.reset();
        nvtest::spinFor(std::chrono::milliseconds(20));
        AudioEnv::getInstance().setRunner(nullptr);
        AudioEnv::getInstance().setPlace(std::nullopt);
    }
    // Returns once the window is mapped, so callers can read positions and sizes. A failed ASSERT
    // in here ends only this helper and not the calling test.
    void open(std::function<void()> finish) {
        window = std::make_unique<SetupEnvWindow>();
        window->setup(std::move(finish));
        window->show_all();
        window->present();
        ASSERT_TRUE(nvtest::runUntil([&] { return window->get_mapped(); }));
    }
    SetupEnvViewCtrl& page() { return *window->mViewCtrl(); }

    nvtest::TempDir resources;
    // Must stay below resources: members are initialised in declaration order, and this one reads
    // its path.
    nvtest::ScopedEnv resourcesEnv{"CANTORADESK_RESOURCES", resources.path()};
    nvtest::TempDir conf;
    // Shared with AudioEnv, so a test can steer and inspect the very runner the install uses.
    std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
    std::unique_ptr<SetupEnvWindow> window;
};

TEST_F(SetupWindow, CentredOnTheScreenWithItsPageLaidOut) {
    for (bool installed : {false, true}) {
        SCOPED_TRACE(installed ? "installed" : "not installed");
        // The file's mere presence switches the tip to the update text; its content carries no
        // version. It is written before open() so that the new page finds it.
        if (installed) nvtest::writeFile(AudioEnv::getInstance().installedPath(), "x\n");
        open({});
        // Centred: (1280 - 330) / 2 = 475 and (800 - 330) / 2 = 235.
        EXPECT_EQ(window->windowFrame(), (NvRect{475, 235, 330, 330}));  // on the 1280 × 800 display
        int x = 0, y = 0;
        window->get_position(x, y);
        EXPECT_EQ(x, 475);
        EXPECT_EQ(y, 235);

        EXPECT_EQ(page().titleLabel()->get_text(), "驱动安装");
        EXPECT_EQ(page().label()->get_text(), installed ? SetupEnvViewCtrl::TIP_UPDATE : SetupEnvViewCtrl::TIP_INSTALL);
        // The button reads the same in both passes, only the tip differs. The trailing blanks are
        // part of the text.
        EXPECT_EQ(page().button()->text(), "安装        ");
        const auto line = page().frameOf(page().line());
        ASSERT_TRUE(line);
        EXPECT_EQ(line->x, 90);
        EXPECT_EQ(line->width, 150);
        EXPECT_EQ(line->height, 1);
        // Frames are measured from the bottom edge, so y grows upwards: the button starts 44 above
        // the bottom of the page.
        EXPECT_EQ(page().frameOf(page().button()), (NvRect{90, 44, 150, 45}));
        const auto logo = page().frameOf(page().bgLoadingView());
        ASSERT_TRUE(logo);
        EXPECT_EQ(logo->height, 96);
        // This is 179, which puts the logo's top edge at 179 + 96 = 275, 55 below the top of the
        // 330 high page.
        EXPECT_EQ(logo->y, 330 - 96 - 55);
        // The title sits 40 below the logo and is centred.
        const auto title = page().frameOf(page().titleLabel());
        ASSERT_TRUE(title);
        EXPECT_EQ(title->y, logo->y - 40);
        EXPECT_GT(title->width, 0);
        EXPECT_GT(title->height, 0);
        // The tip comes under the title, the line under the tip.
        const auto tip = page().frameOf(page().label());
        ASSERT_TRUE(tip);
        EXPECT_GT(tip->height, 0);
        // The fraction is dropped: with the title at 139 and a height of 20.5, the tip would sit
        // at 118.
        EXPECT_EQ(tip->y, std::trunc(title->y - title->height));
        // Text width depends on the font, so only the centre is checked, against half of 330 and
        // with one unit of tolerance.
        EXPECT_NEAR(tip->x + tip->width / 2, 165, 1);
        EXPECT_EQ(line->y, tip->y - tip->height);
        EXPECT_NEAR(title->x + title->width / 2, 165, 1);

        // A screenshot of the page: the light grey background, once the web process has painted it.
        ASSERT_TRUE(nvtest::runUntil([&] { return page().view().get_allocated_width() == 330; }));
        GdkPixbuf* shot = nullptr;
        // Reads red, green and blue of the top left pixel; shot must not be null when this is
        // called.
        auto background = [&] {
            const guchar* px = gdk_pixbuf_get_pixels(shot);
            return std::array<int, 3>{px[0], px[1], px[2]};
        };
        // The result is not asserted: after a timeout the last screenshot is still saved, and the
        // comparison below reports the colour it had.
        nvtest::runUntil(
            [&] {
                // Each try releases the picture before it, so only the last one is left to save
                // and release below.
                if (shot) g_object_unref(shot);
                shot = gdk_pixbuf_get_from_window(page().view().get_window()->gobj(), 0, 0, 330, 330);
                return shot && background() == std::array<int, 3>{0xEC, 0xEC, 0xEC};
            },
            std::chrono::seconds(30));
        ASSERT_TRUE(shot);
        const std::string png = nvtest::buildDir() + (installed ? "/setup-env-window-update.png" : "/setup-env-window.png");
        EXPECT_TRUE(gdk_pixbuf_save(shot, png.c_str(), "png", nullptr, nullptr));
        EXPECT_EQ(background(), (std::array<int, 3>{0xEC, 0xEC, 0xEC}));
        g_object_unref(shot);
        // Closed here so that the next pass builds a new window, which sees the installed file.
        window.reset();
    }
}

TEST_F(SetupWindow, InstallDisablesTheButtonAndFailureRestoresIt) {
    int finished = 0;
    open([&] { ++finished; });
    // Set before the click that starts the install. The hold keeps the install unfinished until
    // release(), which gives the test time to look at the state in between.
    runner->hold = true;
    runner->adminResult = false;
    page().button()->clicked();
    EXPECT_EQ(page().button()->text(), "安装中...        ");
    EXPECT_FALSE(page().button()->get_sensitive());
    ASSERT_TRUE(nvtest::runUntil([&] {
        // The runner's fields are shared with the thread doing the install, hence its mutex.
        std::lock_guard lk(runner->m);
        return runner->running == 1;
    }));
    // Pressed again while the install runs: nothing more starts.
    page().button()->clicked();
    // Called directly, this gets past the insensitive button, so the action itself has to refuse a
    // second start.
    page().installAction();
    runner->release();
    ASSERT_TRUE(nvtest::runUntil([&] { return page().button()->get_sensitive(); }));
    EXPECT_EQ(page().button()->text(), "安装        ");
    EXPECT_EQ(finished, 0);
    std::lock_guard lk(runner->m);
    // Two clicks and one direct call led to a single run.
    EXPECT_EQ(runner->adminRuns, 1);
    EXPECT_TRUE(runner->lines.empty());  // a failed install restarts nothing
}

TEST_F(SetupWindow, SuccessRunsTheFinishCallbackOnceOnTheMainThread) {
    std::vector<bool> finishedOnMain;
    // Stores one entry per call, so the comparison below checks both the thread and the number of
    // calls.
    open([&] { finishedOnMain.push_back(MainQueue::isMainThread()); });
    page().button()->clicked();
    ASSERT_TRUE(nvtest::runUntil([&] { return !finishedOnMain.empty(); }));
    ASSERT_TRUE(nvtest::drainMainQueue());  // the install's one answer has been handled: a second would be queued
    EXPECT_EQ(finishedOnMain, std::vector<bool>{true});
    // Success leaves the button in its installing state; only a failure puts the first text back.
    EXPECT_EQ(page().button()->text(), "安装中...        ");
}

TEST_F(SetupWindow, AdapterShowsTheMainWindowAfterTheInstall) {
    WindowAdapter adapter;
    int shown = 0;
    adapter.setMeetingWindowPresenter([&] { ++shown; });
    adapter.showSetupEnvWindow();
    ASSERT_TRUE(adapter.mSetupEnvWindow());
    ASSERT_TRUE(nvtest::runUntil([&] { return adapter.mSetupEnvWindow()->get_mapped(); }));
    adapter.mSetupEnvWindow()->mViewCtrl()->button()->clicked();
    ASSERT_TRUE(nvtest::runUntil([&] { return shown == 1; }));
    // By the time the presenter has been called, the adapter has already let go of its set-up
    // window.
    EXPECT_FALSE(adapter.mSetupEnvWindow());
    ASSERT_TRUE(nvtest::drainMainQueue());  // the closed window's release has run too
    EXPECT_EQ(shown, 1);
}

TEST(WindowAdapterDriver, VersionOfTheVirtualDevice) {
    nvtest::PulseServer server;
    ASSERT_TRUE(server.ok()) << server.log();
    // The installed drop-in of the virtual device carries the expected version.
    nvtest::TempDir conf;
    // The place comes first, as installedPath() depends on it. This test has no fixture to clear
    // it, so its last line does.
    AudioEnv::getInstance().setPlace(AudioEnvPlace{conf.path() + "/", "pulse", ".pa", "true"});
    nvtest::writeFile(AudioEnv::getInstance().installedPath(), "# version: 1.3.2\nload-module module-null-sink\n");
    WindowAdapter adapter;
    EXPECT_TRUE(adapter.checkAudioDriver());
    ASSERT_TRUE(Driver::virtualDevice());
    EXPECT_EQ(Driver::virtualDevice()->name(), "Virtual Audio");

    // Without the virtual device: false.
    server.pactl({"unload-module", "module-null-sink"});
    // The device list follows the server with a delay, so wait until no input device bears the
    // name.
    ASSERT_TRUE(nvtest::runUntil([] {
        for (const auto& d : AudioDevice::allInputDevices()) {
            if (d.name() == Driver::virtualAudioName) return false;
        }
        return true;
    }));
    // The installed file still has the expected version, so the missing device alone turns the
    // answer to false.
    EXPECT_FALSE(adapter.checkAudioDriver());
    AudioEnv::getInstance().setPlace(std::nullopt);
}

// One request from a real page through the JavaScript bridge.
TEST(DeviceBridgeWebView, GetDeviceInfoFromThePage) {
    ASSERT_TRUE(webtest::initGtk());
    GtkWidget* window = gtk_offscreen_window_new();
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    {
        // The bridge and the rig live in this inner scope so that they are gone before the window
        // and its view are destroyed.
        auto js = NvJSBridge::bridgeForWebView(view, "http://app.example/");
        BridgeRig rig(js);
        auto wren = nvsim::makeSimWren();
        wren->setVersions({unit("SN-W1", "v.2.0.1 [B3]", true, "Wren Main")});
        wren->setAnc(2, 3, 9);    // up-stream 2, down-stream 3, a third value
        wren->setBattery(77, 1);  // power 77, battery state 1
        rig.plug(wren, DEVICE_MODEL_WREN);
        rig.engine.setCurrent(record("Wren", "Vocari Wren"));

        webkit_web_view_load_html(view, R"(<html><body><script>
window.events = [];
setupWebViewJavascriptBridge(function (bridge) {
  window.bridge = bridge;
  bridge.registerHandler('setEvent', function (data, cb) { events.push(data); cb(); });
  window.ready = true;
});
</script></body></html>)", "http://app.example/");
        // The page sets ready last in its set-up callback; before that, window.bridge may not
        // exist for the call below.
        ASSERT_TRUE(webtest::waitForScript(view, "return window.ready === true;", "true"));
        // The script returns at once and the answer arrives later through the callback, so null
        // marks "not yet answered".
        webtest::runScript(view, "window.answer = null; bridge.callHandler('getDeviceInfo', null, function (a) { window.answer = a; }); return true;");
        ASSERT_TRUE(webtest::waitForScript(view, "return window.answer !== null;", "true"));
        const auto r = webtest::runScript(view, "return window.answer;");
        ASSERT_TRUE(r.json);
        // The page receives a string that itself holds JSON. Parsing once only removes the script
        // result's own encoding; the text is then compared exactly, including its key order and
        // blanks.
        const auto text = nlohmann::json::parse(*r.json).get<std::string>();
        // From the set-up above: "v.2.0.1 [B3]" is cut down to "2.0.1", the flag true becomes
        // major 1, and the third ANC value, 9, doesn't appear.
        EXPECT_EQ(text, R"({"isConnect": true, "deviceModel": "Wren", "data": [{"batteryState":1,"downANC":3,"major":1,"name":"Wren Main","power":77,"sn":"SN-W1","upANC":2,"version":"2.0.1"}], "deviceExtra": )" +
                            record("Wren", "Vocari Wren").toJSONString() + "}");
        // An event reaches the page as well.
        rig.bridge->sendUpdateDeviceInfo();
        // The whole list is compared, so an event sent earlier would fail this too. The event
        // arrives as a JSON string and not as an object, hence the escaped quotes.
        EXPECT_TRUE(webtest::waitForScript(view, "return events;", R"(["{\"event\":\"updateDeviceInfo\"}"])"));
    }
    gtk_widget_destroy(window);
}

}  // namespace
