// The application update as a person gets it from the stand-in program, with the signer set the way
// scripts/run sets it: the page asks for the update, the bridge downloads it and its signature from
// the program, checks it, asks in its dialog, and hands the checked copy over.
#include <filesystem>

#include "FileBridgeFixture.h"
#include "NvCloudStandIn/StandInProgram.h"
#include "NvCloudStandIn/WebUiService.h"
#include "nvtest/LogCapture.h"

namespace {

using filetest::FileBridgeFixture;
using filetest::Json;
namespace fs = std::filesystem;

struct UpdateCase {
    const char* name;
    bool signerFromTheStandIn;  // else no signer is configured
    int status;                 // of "upgrade_end"
    std::vector<std::string> steps;
};

class StandInUpdateTest : public FileBridgeFixture {};

TEST_F(StandInUpdateTest, DownloadCheckDialogAndHandOver) {
    nvtest::LogCapture log;  // a package that is not offered says so in the log
    StandInProgram program;
    fs::create_directories(dirs.root() + "/standin");
    ASSERT_TRUE(program.start(NV_CLOUD_STANDIN, dirs.root() + "/standin", {"--canned"})) << program.error();
    ASSERT_FALSE(program.signer().empty()) << "the first line names the package signer";
    nvtest::ScopedEnv trust("CANTORADESK_EXTRA_CA_FILE", program.caFile());
    const std::string alert = std::string("alert: ") + FileBridge::INSTALL_ALERT_TEXT;
    const UpdateCase cases[] = {
        {"signer set to the stand-in's", true, 2, {alert, "hide", "close helper", "open", "close application"}},
        {"no signer configured", false, -1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nvtest::ScopedEnv signer("CANTORADESK_INSTALLER_SIGNER",
                                 c.signerFromTheStandIn ? std::optional<std::string>(program.signer()) : std::nullopt);
        std::vector<std::string> steps;
        std::string openedContent;
        hooks.showAlert = [&](const std::string& text, std::function<void(bool)> done) {
            steps.push_back("alert: " + text);
            done(true);  // "Exit"
            return true;
        };
        hooks.hideApplication = [&] { steps.push_back("hide"); };
        hooks.closeHelperApplication = [&] { steps.push_back("close helper"); };
        hooks.openUri = [&](const std::string& uri) {
            steps.push_back("open");
            gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
            openedContent = nvtest::readFile(path ? path : "");
            g_free(path);
            return true;
        };
        hooks.closeApplication = [&] { steps.push_back("close application"); };
        bridge->setHooks(hooks);

        fs::create_directories(dirs.root() + "/Downloads");
        const std::string dest = dirs.root() + "/Downloads/" + WebUiService::UPDATE_PACKAGE;
        fs::remove(dest);
        panelAnswers.push_back({true, dest, WebUiService::UPDATE_PACKAGE});
        const auto before = events("upgrade_end").size();
        const std::string url = program.httpsBase() + PackageService::PATH + WebUiService::UPDATE_PACKAGE;
        EXPECT_EQ(call("startUpgradeDownload", {{"type", "app"}, {"data", {{"pkgUrl", url}, {"pkgVersion", WebUiService::UPDATE_VERSION}}}}),
                  Json(true));
        ASSERT_TRUE(waitEvents("upgrade_end", before + 1));
        EXPECT_EQ(events("upgrade_end").back(), (Json{{"type", "app"}, {"status", c.status}}));
        EXPECT_EQ(proposed.back(), WebUiService::UPDATE_PACKAGE);
        const std::string downloaded = nvtest::readFile(dest);
        EXPECT_NE(downloaded.find("CantoraDesk update"), std::string::npos);

        EXPECT_EQ(call("installPackage", Json()), Json(true));
        if (c.steps.empty()) {
            // The install gave up (without a checked signature at once, else after the check): no
            // step follows.
            ASSERT_TRUE(nvtest::runUntil([&] {
                return log.count("actionInstallPackage: the package has no checked signature") +
                           log.count("actionInstallPackage: not offered") >= 1;
            }));
        } else {
            ASSERT_TRUE(nvtest::runUntil([&] { return steps.size() == c.steps.size(); }));
        }
        EXPECT_EQ(steps, c.steps);
        if (!c.steps.empty()) {
            EXPECT_EQ(openedContent, downloaded);
        }
    }
}

}  // namespace
