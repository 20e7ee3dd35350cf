#include <gio/gio.h>

#include <filesystem>

#include "FileBridgeFixture.h"
#include "Model/store/TovUserInfoManager.h"
#include "nvtest/LogCapture.h"
#include "nvtest/MainQueueDrain.h"

namespace {

using filetest::FileBridgeFixture;
using filetest::Json;
using filetest::blob;
namespace fs = std::filesystem;

class ExportFileTest : public FileBridgeFixture {
protected:
    std::string folder() {
        const std::string d = dirs.root() + "/Exports";
        fs::create_directories(d);
        return d;
    }
    std::vector<Json> states() { return events("updateExportFileState"); }
    // The first final report (state 1 or 2) of the named file after `from` events.
    std::optional<Json> waitEnd(const std::string& fileName, std::size_t from = 0) {
        std::optional<Json> found;
        nvtest::runUntil([&] {
            const auto all = states();
            for (std::size_t i = from; i < all.size(); ++i) {
                if (all[i]["fileName"] == fileName && all[i]["state"] != 0) {
                    found = all[i];
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // Waits until n transfers have run their completion (a cancelled one reports too), then until the
    // main queue has sent on what they pushed: a page read from here on sees their reports.
    static void waitForCompletions(nvtest::LogCapture& log, std::size_t n) {
        ASSERT_TRUE(nvtest::runUntil([&] { return log.count("JSBridgeImpl actionExportFileZip download success: ") >= n; }));
        ASSERT_TRUE(nvtest::drainMainQueue());
    }
};

// The user's token travels only over https to the back end's host; the version always.
TEST_F(ExportFileTest, TokenGoesOnlyToTheBackendOverHttps) {
    ASSERT_TRUE(TovUserInfoManager::saveUserInfo(Json{{"QOLA-VESK-AUTH", "token-123"}, {"userId", 7}}));
    packages.addPackage("report.docx", {"report"});
    struct Case {
        const char* name;
        std::string url;
        bool token;
    } cases[] = {
        {"back end over https", packageUrl("report.docx"), true},
        {"back end over http", packageUrl("report.docx", false), false},
        {"another host name", packageUrl("report.docx", true, "localhost"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = std::string(c.name) + ".docx";
        panelAnswers.push_back({true, folder() + "/" + file, file});
        EXPECT_EQ(call("exportFileZip", {{"url", c.url}, {"name", file}}), Json(true));
        const auto end = waitEnd(file);
        ASSERT_TRUE(end);
        EXPECT_EQ((*end)["state"], 1);
        const auto& request = packages.requests().back();
        EXPECT_EQ(request.headers.get("QOLA-VESK-AUTH"), c.token ? std::optional<std::string>("token-123") : std::nullopt);
        const auto version = request.headers.get("appVersion");
        ASSERT_TRUE(version);
        EXPECT_FALSE(version->empty());
        EXPECT_EQ(version->find_first_not_of("0123456789"), std::string::npos);
    }
}

// One export's life: colons leave the name; the same name is refused while it runs, restarted into
// its old path after a failure, and gets a new record after a success.
TEST_F(ExportFileTest, SameNameWhileRunningAfterFailureAndAfterSuccess) {
    PackageService::Package slow{blob(100000)};
    slow.transfer.chunkSize = 2000;
    slow.transfer.chunkDelayMs = 20;
    packages.addPackage("ab.docx", slow);
    const std::string path = folder() + "/ab.docx";
    panelAnswers.push_back({true, path, "ab.docx"});
    EXPECT_EQ(call("exportFileZip", {{"url", packageUrl("ab.docx")}, {"name", "a:b.docx"}}), Json(true));
    EXPECT_EQ(proposed, std::vector<std::string>{"ab.docx"});
    ASSERT_TRUE(waitEvents("updateExportFileState", 1));

    EXPECT_EQ(call("exportFileZip", {{"url", packageUrl("ab.docx")}, {"name", "ab.docx"}}), Json(false));
    EXPECT_EQ(toasts, std::vector<std::string>{FileBridge::DOWNLOADING_TOAST});
    EXPECT_EQ(proposed.size(), 1u);
    auto end = waitEnd("ab.docx");
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, (Json{{"index", 0}, {"url", packageUrl("ab.docx")}, {"fileName", "ab.docx"}, {"currentSize", 100000},
                          {"totalSize", 100000}, {"state", 1}, {"savePath", path}}));
    EXPECT_EQ(nvtest::readFile(path), slow.content);
    // Reports are thinned to one per 5,000 bytes or more, and one at 100 %.
    const auto all = states();
    for (std::size_t i = 1; i < all.size(); ++i) {
        if (all[i]["state"] == 0 && all[i]["currentSize"] != all[i]["totalSize"]) {
            EXPECT_GE(all[i]["currentSize"].get<int>() - all[i - 1]["currentSize"].get<int>(), 5000);
        }
    }

    // After a success: a new panel and the next index.
    packages.addPackage("broken.docx", {"<html>error</html>", PackageService::Signature::None, 500});
    fs::create_directories(folder() + "/second");
    const std::string second = folder() + "/second/ab.docx";
    panelAnswers.push_back({true, second, "ab.docx"});
    std::size_t from = states().size();
    EXPECT_EQ(call("exportFileZip", {{"url", packageUrl("broken.docx")}, {"name", "ab.docx"}}), Json(true));
    end = waitEnd("ab.docx", from);
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["index"], 1);
    EXPECT_EQ((*end)["state"], 2);
    EXPECT_EQ(proposed.size(), 2u);
    EXPECT_FALSE(fs::exists(second));

    // After a failure: the failed record again, into its old path, without a panel.
    packages.addPackage("broken.docx", {"now it works"});
    from = states().size();
    EXPECT_EQ(call("exportFileZip", {{"url", packageUrl("broken.docx")}, {"name", "ab.docx"}}), Json(true));
    end = waitEnd("ab.docx", from);
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["index"], 1);
    EXPECT_EQ((*end)["state"], 1);
    EXPECT_EQ(proposed.size(), 2u);
    EXPECT_EQ(nvtest::readFile(second), "now it works");

    // A reset by index restarts a finished record with a downloader of its own; an unknown one is refused.
    from = states().size();
    EXPECT_EQ(call("resetExportFileZip", {{"index", 0}}), Json(true));
    end = waitEnd("ab.docx", from);
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["index"], 0);
    EXPECT_EQ((*end)["state"], 1);
    EXPECT_EQ(call("resetExportFileZip", {{"index", 5}}), Json(false));
    EXPECT_EQ(call("resetExportFileZip", {{"other", 0}}), Json(false));
    EXPECT_EQ(call("resetExportFileZip", {{"index", 1e300}}), Json(false));
    EXPECT_EQ(call("resetExportFileZip", {{"index", "0"}}), Json(false));

    const auto list = Json::parse(call("getExportFileList", Json()).get<std::string>());
    ASSERT_EQ(list["data"].size(), 2u);
    EXPECT_EQ(list["data"][1]["savePath"], second);
    EXPECT_EQ(call("exportFileZip", {{"name", "x.docx"}}), Json(false));
}

// Restarting a running record gives up its transfer: one final report, from the new transfer.
TEST_F(ExportFileTest, ResetOfARunningExportReplacesItsTransfer) {
    nvtest::LogCapture log;
    PackageService::Package slow{blob(60000)};
    slow.transfer.chunkSize = 2000;
    slow.transfer.chunkDelayMs = 20;
    packages.addPackage("slow.bin", slow);
    panelAnswers.push_back({true, folder() + "/slow.bin", "slow.bin"});
    call("exportFileZip", {{"url", packageUrl("slow.bin")}, {"name", "slow.bin"}});
    ASSERT_TRUE(waitEvents("updateExportFileState", 1));
    EXPECT_EQ(call("resetExportFileZip", {{"index", 0}}), Json(true));
    ASSERT_TRUE(waitEnd("slow.bin"));
    EXPECT_EQ(waitEnd("slow.bin")->at("state"), 1);
    // A second final report would come from the dropped transfer: wait until its completion (the
    // cancellation) has run too.
    const auto requests = packages.requestsFor("slow.bin").size();
    EXPECT_EQ(requests, 2u);
    ASSERT_NO_FATAL_FAILURE(waitForCompletions(log, 2));
    int finals = 0;
    for (const auto& s : states()) finals += s["state"] != 0;
    EXPECT_EQ(finals, 1);
    EXPECT_EQ(nvtest::readFile(folder() + "/slow.bin"), slow.content);
}

// An empty list; stopping all detaches the running transfers; the next record starts at index 0; a
// small file reports once, at 100 %.
TEST_F(ExportFileTest, StopAllAndSmallFiles) {
    nvtest::LogCapture log;
    EXPECT_EQ(call("getExportFileList", Json()), Json(R"({"data": []})"));
    PackageService::Package slow{blob(100000)};
    slow.transfer.chunkSize = 2000;
    slow.transfer.chunkDelayMs = 20;
    packages.addPackage("slow.bin", slow);
    packages.addPackage("small.bin", {blob(4000)});
    panelAnswers.push_back({true, folder() + "/slow.bin", "slow.bin"});
    call("exportFileZip", {{"url", packageUrl("slow.bin")}, {"name", "slow.bin"}});
    ASSERT_TRUE(waitEvents("updateExportFileState", 1));
    EXPECT_EQ(call("stopAllExportFile", Json()), Json(true));
    EXPECT_EQ(call("getExportFileList", Json()), Json(R"({"data": []})"));
    const std::size_t from = states().size();

    panelAnswers.push_back({true, folder() + "/small.bin", "small.bin"});
    EXPECT_EQ(call("exportFileZip", {{"url", packageUrl("small.bin")}, {"name", "small.bin"}}), Json(true));
    ASSERT_TRUE(waitEnd("small.bin"));
    ASSERT_NO_FATAL_FAILURE(waitForCompletions(log, 2));  // the detached transfer's cancellation too
    const auto all = states();
    std::vector<Json> after(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0], (Json{{"index", 0}, {"url", packageUrl("small.bin")}, {"fileName", "small.bin"}, {"currentSize", 4000},
                              {"totalSize", 4000}, {"state", 0}, {"savePath", folder() + "/small.bin"}}));
    EXPECT_EQ(after[1]["state"], 1);
    EXPECT_FALSE(fs::exists(folder() + "/slow.bin"));
}

// A stand-in file manager on the session bus that records what it is asked to show.
class FakeFileManager {
public:
    FakeFileManager() {
        // A connection of its own, as a file manager in another process would have.
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!address) return;
        bus = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        g_free(address);
        if (!bus) return;
        static const char* xml = R"(<node><interface name="org.freedesktop.FileManager1">
<method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
</interface></node>)";
        info = g_dbus_node_info_new_for_xml(xml, nullptr);
        static const GDBusInterfaceVTable vtable = {
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                GDBusMethodInvocation* invocation, gpointer data) {
                auto* self = static_cast<FakeFileManager*>(data);
                GVariantIter* iter = nullptr;
                const gchar* startup = nullptr;
                g_variant_get(params, "(as&s)", &iter, &startup);
                const gchar* uri = nullptr;
                while (g_variant_iter_next(iter, "&s", &uri)) self->shown.emplace_back(uri);
                g_variant_iter_free(iter);
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            nullptr, nullptr, {}};
        registration = g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable,
                                                         this, nullptr, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                      "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply) {
            guint32 result = 0;
            g_variant_get(reply, "(u)", &result);
            owned = result == 1;
            g_variant_unref(reply);
        }
    }
    ~FakeFileManager() {
        if (!bus) return;
        if (owned) {
            GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                      "ReleaseName", g_variant_new("(s)", "org.freedesktop.FileManager1"),
                                                      nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (r) g_variant_unref(r);
        }
        if (registration) g_dbus_connection_unregister_object(bus, registration);
        if (info) g_dbus_node_info_unref(info);
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* info = nullptr;
    guint registration = 0;
    bool owned = false;
    std::vector<std::string> shown;
};

TEST_F(ExportFileTest, RevealAsksTheFileManagerForTheFile) {
    {
        FakeFileManager manager;
        ASSERT_TRUE(manager.owned);
        EXPECT_EQ(call("openFilePath", {{"filePath", "/x/report/report"}, {"fileName", "report"}}), Json(true));
        EXPECT_EQ(call("openFilePath", {{"fileName", "report"}}), Json(true));
        EXPECT_EQ(call("openFilePath", {{"filePath", "/tmp/a b#c.docx"}}), Json(true));
        ASSERT_TRUE(nvtest::runUntil([&] { return manager.shown.size() == 2; }));
        EXPECT_EQ(manager.shown, (std::vector<std::string>{"file:///x/report/report", "file:///tmp/a%20b%23c.docx"}));
        EXPECT_TRUE(toasts.empty());
    }
    // No file manager: a missing file gets the toast, an existing one nothing.
    const std::string existing = dirs.root() + "/there.docx";
    nvtest::writeFile(existing, "x");
    call("openFilePath", {{"filePath", existing}, {"fileName", "there.docx"}});
    call("openFilePath", {{"filePath", dirs.root() + "/gone.docx"}, {"fileName", "gone.docx"}});
    ASSERT_TRUE(nvtest::runUntil([&] { return !toasts.empty(); }));
    EXPECT_EQ(toasts, std::vector<std::string>{FileBridge::MISSING_FILE_TOAST});
}

}  // namespace
