/*
 * Gives the tests a disk layout of their own: StoreFixture points the user folders and the
 * resources folder at temporary directories, and its helpers write and probe the configuration
 * file in both. plistWith and intEntry build the content that ship and writeUser put there.
 * Construct the fixture before the first store call, so that the call already finds the redirected
 * folders.
 */
#pragma once
// Shared fixtures of the application-services tests: private user folders, a resources folder with
// the shipped configuration, and property-list files.
#include <sys/stat.h>

#include <optional>
#include <string>

#include "NvCommonLib/FileUtils.h"
#include "nvtest/NvTest.h"

namespace modeltest {

// The body goes in unescaped, so callers must pass finished XML entries.
inline std::string plistWith(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n" +
           body + "</dict>\n</plist>\n";
}

inline std::string intEntry(const std::string& key, long long v) {
    return "<key>" + key + "</key><integer>" + std::to_string(v) + "</integer>\n";
}

// $XDG_CONFIG_HOME and $XDG_DATA_HOME in a fresh folder, and an empty resources folder.
class StoreFixture {
public:
    StoreFixture() : mResourcesEnv("CANTORADESK_RESOURCES", mResources.path()) {}

    std::string shippedConfig() const { return mResources.path() + "/Config/ConfigInfo.plist"; }
    std::string userConfig() const { return mDirs.configHome() + "/Qola/Config/ConfigInfo.plist"; }

    void ship(const std::string& content) const { write(shippedConfig(), content); }
    void writeUser(const std::string& content) const { write(userConfig(), content); }

    static void write(const std::string& path, const std::string& content) {
        // The path needs a slash: without one, rfind gives npos and the whole name would be
        // created as a folder.
        FileUtils::createDir(path.substr(0, path.rfind('/')));
        nvtest::writeFile(path, content);
    }
    static bool exists(const std::string& path) {
        struct stat st{};
        return ::stat(path.c_str(), &st) == 0;
    }
    // Returns 0 when stat fails; the mask drops the file type bits.
    static unsigned mode(const std::string& path) {
        struct stat st{};
        if (::stat(path.c_str(), &st) != 0) return 0;
        return st.st_mode & 0777;
    }

    const nvtest::ScopedUserDirs& dirs() const { return mDirs; }

private:
    // Order matters: mResourcesEnv is built from mResources.path(), so the folder must be declared
    // first.
    nvtest::ScopedUserDirs mDirs;
    nvtest::TempDir mResources;
    nvtest::ScopedEnv mResourcesEnv;
};

}  // namespace modeltest
