// The real save dialog answered as a person answers it: the package lands where the person chose.
#include <filesystem>

#include "FileBridgeFixture.h"
#include "Shell/AppDialogs.h"

namespace {

using filetest::blob;
using filetest::FileBridgeFixture;
using filetest::Json;
namespace fs = std::filesystem;

constexpr const char* CHILD = "FILE_SAVE_DIALOG_CHILD";

// Answers the next save dialog: records the name it proposes, goes to the folder, names the file and
// accepts.
struct DialogAnswer {
    std::string folder;
    std::string name;
    std::string proposed;
    bool answered = false;
};

guint answerSaveDialog(DialogAnswer& answer) {
    return g_timeout_add(50, +[](gpointer data) -> gboolean {
        auto* a = static_cast<DialogAnswer*>(data);
        GList* all = gtk_window_list_toplevels();
        GtkWidget* found = nullptr;
        for (GList* l = all; l; l = l->next) {
            if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
        }
        g_list_free(all);
        if (!found) return G_SOURCE_CONTINUE;
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(found);
        gchar* folder = gtk_file_chooser_get_current_folder(chooser);
        const bool there = folder && a->folder == folder;
        g_free(folder);
        if (!there) {
            if (a->proposed.empty()) {
                gchar* name = gtk_file_chooser_get_current_name(chooser);
                a->proposed = name ? name : "";
                g_free(name);
            }
            gtk_file_chooser_set_current_folder(chooser, a->folder.c_str());
            return G_SOURCE_CONTINUE;  // the folder is changed on a later turn of the loop
        }
        gtk_file_chooser_set_current_name(chooser, a->name.c_str());
        gtk_dialog_response(GTK_DIALOG(found), GTK_RESPONSE_ACCEPT);
        a->answered = true;
        return G_SOURCE_REMOVE;
    }, &answer);
}

// The dialog runs in a child run of this program: the file chooser's modules leave an allocation of
// GLib's own set-up that the leak check (which cannot see its origin) would count against the test.
// The child's web processes may hold its output open after it ended, so it reports in a file.
TEST(FileSaveDialog, AcceptedDialogPutsThePackageWhereChosen) {
    nvtest::TempDir dir;
    const std::string report = dir.file("report");
    nvtest::ScopedEnv asan("ASAN_OPTIONS", std::string("detect_leaks=0"));
    ASSERT_TRUE(nvtest::runThisTest("FileSaveDialogChild.*", CHILD, report, false).has_value());
    EXPECT_EQ(nvtest::readFile(report), "passed");
}

class FileSaveDialogChild : public FileBridgeFixture {
protected:
    void SetUp() override {
        if (!std::getenv(CHILD)) GTEST_SKIP() << "only run as a child of the save dialog test";
        FileBridgeFixture::SetUp();
        // The program's own dialog.
        hooks.showSavePanel = [](const std::string& name, std::function<void(bool, const std::string&, const std::string&)> done) {
            AppDialogs::showSavePanel(name, done);
        };
        bridge->setHooks(hooks);
    }
};

TEST_F(FileSaveDialogChild, Run) {
    PackageService::Package p;
    p.content = blob(120000);
    packages.addPackage("app.pkg", p);
    const std::string chosen = dirs.root() + "/Chosen place";
    fs::create_directories(chosen);
    DialogAnswer answer{chosen, "my copy.pkg"};
    answerSaveDialog(answer);
    EXPECT_EQ(call("startUpgradeDownload", {{"type", "app"}, {"data", {{"pkgUrl", packageUrl("app.pkg")}, {"pkgVersion", "1"}}}}), Json(true));
    ASSERT_TRUE(waitEvents("upgrade_end", 1, std::chrono::seconds(30)));
    EXPECT_TRUE(answer.answered);
    EXPECT_EQ(answer.proposed, "app.pkg");
    EXPECT_EQ(events("upgrade_end"), std::vector<Json>{(Json{{"type", "app"}, {"status", 2}})});
    EXPECT_EQ(nvtest::readFile(chosen + "/my copy.pkg"), p.content);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(chosen)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"my copy.pkg"});
    nvtest::writeFile(std::getenv(CHILD), HasFailure() ? "failed" : "passed");
}

}  // namespace
