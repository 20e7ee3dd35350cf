#include <sys/stat.h>

#include <filesystem>

#include "DeviceBridge/InstallerSignature.h"
#include "FileBridgeFixture.h"
#include "nvtest/LogCapture.h"

namespace {

using filetest::FileBridgeFixture;
using filetest::Json;
namespace fs = std::filesystem;

class InstallPackageTest : public FileBridgeFixture {
protected:
    // Downloads the package through the page; the status of its end event.
    int download(const std::string& name, PackageService::Signature signature) {
        packages.addPackage(name, {content, signature});
        fs::create_directories(dirs.root() + "/Downloads");
        dest = dirs.root() + "/Downloads/" + name;
        panelAnswers.push_back({true, dest, name});
        const auto before = events("upgrade_end").size();
        call("startUpgradeDownload", {{"type", "app"}, {"data", {{"pkgUrl", packageUrl(name)}, {"pkgVersion", "1"}}}});
        if (!waitEvents("upgrade_end", before + 1)) return 0;
        return events("upgrade_end").back()["status"].get<int>();
    }

    enum class Answer { Exit, Cancel, NoWindow };
    // Runs "installPackage" with the alert answering as told (after `beforeAnswer`), and waits for the
    // alert (or, when none is expected, for the answer and a moment more of the loop).
    void install(Answer answer, const std::function<void()>& beforeAnswer = {}) {
        hooks.showAlert = [this, answer, beforeAnswer](const std::string& text, std::function<void(bool)> done) {
            steps.push_back("alert: " + text);
            if (answer == Answer::NoWindow) return false;
            if (beforeAnswer) beforeAnswer();
            done(answer == Answer::Exit);
            return true;
        };
        hooks.hideApplication = [this] { steps.push_back("hide"); };
        hooks.closeHelperApplication = [this] { steps.push_back("close helper"); };
        hooks.openUri = [this](const std::string& uri) {
            steps.push_back("open");
            gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
            opened = path ? path : "";
            g_free(path);
            openedContent = nvtest::readFile(opened);
            struct stat st {};
            openedMode = ::stat(opened.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
            return true;
        };
        hooks.closeApplication = [this] { steps.push_back("close application"); };
        bridge->setHooks(hooks);
        EXPECT_EQ(call("installPackage", Json()), Json(true));
    }

    const std::string content = "installer package bytes \x01\x02\x03";
    std::string dest;
    std::vector<std::string> steps;
    std::string opened;
    std::string openedContent;
    unsigned openedMode = 0;
};

// Only a package signed by the expected signer under a trusted authority ends "finished".
TEST_F(InstallPackageTest, SignatureDecidesTheOutcome) {
    struct Case {
        const char* name;
        PackageService::Signature signature;
        int status;
    } cases[] = {
        {"good.pkg", PackageService::Signature::Good, 2},
        {"other-signer.pkg", PackageService::Signature::OtherSigner, -1},
        {"unsigned.pkg", PackageService::Signature::None, -1},
        {"corrupted.pkg", PackageService::Signature::Corrupted, -1},
    };
    for (const auto& c : cases) EXPECT_EQ(download(c.name, c.signature), c.status) << c.name;

    // The check itself, on the files: the same package under another expected subject fails.
    const std::string sig = dirs.root() + "/good.sig";
    nvtest::writeFile(sig, PackageService::sign(content, nvtest::readFile(fs::path(server.caFile()).parent_path() / "signer.pem")));
    nvtest::writeFile(dirs.root() + "/package", content);
    std::string reason;
    EXPECT_TRUE(InstallerSignature::verify(dirs.root() + "/package", sig, StandInCertificates::SIGNER_SUBJECT, &reason)) << reason;
    EXPECT_FALSE(InstallerSignature::verify(dirs.root() + "/package", sig, "CN=Someone else", &reason));
    EXPECT_FALSE(InstallerSignature::verify(dirs.root() + "/package", sig, "", &reason));
    // Without the stand-in's authority among the trusted ones the signer is unknown.
    nvtest::ScopedEnv noCa("CANTORADESK_EXTRA_CA_FILE", std::nullopt);
    EXPECT_FALSE(InstallerSignature::verify(dirs.root() + "/package", sig, StandInCertificates::SIGNER_SUBJECT, &reason));
}

// "Exit": the windows hide, the helper is told to quit, the private checked copy is opened (not the
// file at the chosen path, which changed after the check), and the close flow starts.
TEST_F(InstallPackageTest, ExitOpensTheCheckedCopy) {
    ASSERT_EQ(download("good.pkg", PackageService::Signature::Good), 2);
    install(Answer::Exit, [this] { nvtest::writeFile(dest, "swapped after the check"); });
    ASSERT_TRUE(nvtest::runUntil([&] { return steps.size() == 5; }));
    EXPECT_EQ(steps, (std::vector<std::string>{std::string("alert: ") + FileBridge::INSTALL_ALERT_TEXT, "hide", "close helper",
                                                "open", "close application"}));
    EXPECT_NE(opened, dest);
    EXPECT_EQ(fs::path(opened).filename(), "good.pkg");
    EXPECT_EQ(openedContent, content);
    EXPECT_EQ(openedMode, 0600u);
}

// No dialog and nothing opened: before any download, with a package changed before the check, on
// "Cancel", and without a window.
TEST_F(InstallPackageTest, NothingHappensWithoutACheckedPackageOrAnExit) {
    install(Answer::Exit);
    EXPECT_TRUE(steps.empty());

    ASSERT_EQ(download("good.pkg", PackageService::Signature::Good), 2);
    const std::string original = nvtest::readFile(dest);
    nvtest::writeFile(dest, "changed before the check");
    nvtest::LogCapture log;
    install(Answer::Exit);
    // The check runs on the bridge's own queue: the package goes back only once it has been refused.
    ASSERT_TRUE(nvtest::runUntil([&] { return log.count("not offered") == 1; }));
    nvtest::writeFile(dest, original);

    install(Answer::Cancel);
    ASSERT_TRUE(nvtest::runUntil([&] { return steps.size() == 1; }));
    install(Answer::NoWindow);
    ASSERT_TRUE(nvtest::runUntil([&] { return steps.size() == 2; }));
    // A final "Exit" shows that the earlier requests had all run through.
    install(Answer::Exit);
    ASSERT_TRUE(nvtest::runUntil([&] { return steps.size() == 7; }));
    EXPECT_EQ(steps[0], std::string("alert: ") + FileBridge::INSTALL_ALERT_TEXT);
    EXPECT_EQ(steps[1], std::string("alert: ") + FileBridge::INSTALL_ALERT_TEXT);
    EXPECT_EQ(steps[3], "hide");
    EXPECT_EQ(openedContent, content);
    // Copies that were not opened are gone.
    std::size_t copies = 0;
    for (const auto& e : fs::directory_iterator(dirs.dataHome() + "/Qola/Installer")) copies += e.is_directory();
    EXPECT_EQ(copies, 1u);
}

}  // namespace
