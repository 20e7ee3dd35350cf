/*
 * Tests the folder, file and MD5 helpers against real files in temporary folders. The folder tests
 * redirect the user's base directories through the environment, so the expected paths can be built
 * from those values. The others cover names that try to leave the cache folder, creating and
 * removing, merging one tree into another, and digests of strings and files.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "NvCommonLib/FileUtils.h"
#include "nvtest/NvTest.h"

namespace fs = std::filesystem;

TEST(FileUtils, CacheAndLogFoldersFollowXdgDataHome) {
    nvtest::ScopedUserDirs dirs;
    const std::string cache = dirs.dataHome() + "/Qola";
    EXPECT_FALSE(fs::exists(cache));
    EXPECT_EQ(FileUtils::createCacheLogDir(), cache + "/Log");
    EXPECT_TRUE(fs::is_directory(cache + "/Log"));
    // Asking again for a folder that exists must give the same path, not an error.
    EXPECT_EQ(FileUtils::createCacheLogDir(), cache + "/Log");
    EXPECT_EQ(FileUtils::createCacheDir(), cache);
    EXPECT_EQ(FileUtils::configDir(), dirs.configHome() + "/Qola");
    EXPECT_EQ(FileUtils::stateDir(), dirs.stateHome() + "/Qola");
    // Keeps only the group and other bits, which must all be clear: mode 0700 passes and 0750 does
    // not.
    EXPECT_EQ(fs::status(cache).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none)
        << "the cache folder is the user's own";
}

TEST(FileUtils, DefaultsUnderHomeWithoutXdgVariables) {
    nvtest::TempDir home;
    nvtest::ScopedEnv h("HOME", home.path()), d("XDG_DATA_HOME", std::nullopt), c("XDG_CONFIG_HOME", std::nullopt),
        s("XDG_STATE_HOME", std::nullopt);
    // The expected paths are the XDG defaults below HOME.
    EXPECT_EQ(FileUtils::createCacheDir(), home.path() + "/.local/share/Qola");
    EXPECT_EQ(FileUtils::configDir(), home.path() + "/.config/Qola");
    EXPECT_EQ(FileUtils::createStateDir(), home.path() + "/.local/state/Qola");
    EXPECT_EQ(fs::status(home.path() + "/.local/state/Qola").permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);
}

TEST(FileUtils, CacheFileNamesCannotLeaveTheCacheFolder) {
    nvtest::ScopedUserDirs dirs;
    const std::string cache = dirs.dataHome() + "/Qola";
    struct Case {
        const char* name;
        bool allowed;
    };
    // What counts is where the name ends up: in "a/../../escape" the first ".." cancels "a" and
    // the second climbs out, while "./x" stays inside.
    const Case cases[] = {
        {"nvrecorder-mix.pcm", true}, {"Firmware/a.bin", true}, {"./x", true},
        {"../escape", false}, {"a/../../escape", false}, {"/etc/passwd", false}, {"..", false}, {"", false},
    };
    for (const auto& c : cases) {
        auto p = FileUtils::getCacheFile(c.name);
        EXPECT_EQ(p.has_value(), c.allowed) << c.name;
        if (p) {
            // rfind from position 0 tests only the start of the path. The slash at the end keeps a
            // sibling folder with a longer name from passing.
            EXPECT_EQ(p->rfind(cache + "/", 0), 0u) << *p;
        }
        if (!c.allowed) {
            EXPECT_FALSE(FileUtils::createCacheFile(c.name)) << c.name;
        }
    }
    // A refused name must also leave nothing behind on disk.
    EXPECT_FALSE(fs::exists(dirs.dataHome() + "/escape"));
    // This name leads back to the cache folder itself, yet it still counts as not existing because
    // it goes through the parent.
    EXPECT_FALSE(FileUtils::isCacheFileExist("../Qola"));
}

TEST(FileUtils, CreateRemoveAndList) {
    nvtest::ScopedUserDirs dirs;
    auto path = FileUtils::createCacheFile("data.bin");
    ASSERT_TRUE(path);
    nvtest::writeFile(*path, "content");
    // Creating a file that exists returns the same path and truncates it, so the 7 bytes of
    // "content" are gone.
    EXPECT_EQ(FileUtils::createCacheFile("data.bin"), path);
    EXPECT_EQ(fs::file_size(*path), 0u);  // emptied
    EXPECT_TRUE(FileUtils::isCacheFileExist("data.bin"));
    // Missing parent folders are not created for a file, unlike createDir(), which makes the whole
    // chain below.
    EXPECT_FALSE(FileUtils::createFile(dirs.root() + "/missing/parent/file"));

    const std::string folder = dirs.root() + "/folder";
    EXPECT_TRUE(FileUtils::createDir(folder + "/deep"));
    EXPECT_TRUE(FileUtils::createDir(folder + "/deep"));  // exists already
    EXPECT_FALSE(FileUtils::removeDirSubFile(folder + "/deep"));  // empty
    EXPECT_FALSE(FileUtils::removeDirSubFile(dirs.root() + "/nope"));
    nvtest::writeFile(folder + "/a", "1");
    // True because there was something to remove: the file "a" and the subfolder "deep" both go,
    // and the folder itself stays.
    EXPECT_TRUE(FileUtils::removeDirSubFile(folder));
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_empty(folder));
    // removeFile() takes an empty folder as well; the second call returns false because nothing is
    // left to remove.
    EXPECT_TRUE(FileUtils::removeFile(folder));
    EXPECT_FALSE(FileUtils::removeFile(folder));
    EXPECT_FALSE(FileUtils::fileExist(folder));
}

TEST(FileUtils, CopyFillsInWhatTheDestinationLacks) {
    nvtest::TempDir src, dst;
    fs::create_directories(src.path() + "/sub");
    nvtest::writeFile(src.file("a"), "new-a");
    nvtest::writeFile(src.file("sub/b"), "b");
    fs::create_directories(dst.path() + "/sub");
    nvtest::writeFile(dst.file("a"), "old-a");
    // Merges the trees: "a" exists on both sides and keeps its old content, while "sub" exists too
    // but still receives the missing "b".
    FileUtils::copyFileFromPath(src.path(), dst.path());
    EXPECT_EQ(nvtest::readFile(dst.file("a")), "old-a");  // not replaced
    EXPECT_EQ(nvtest::readFile(dst.file("sub/b")), "b");
}

TEST(MD5, Rfc1321VectorsForBlocksAndFiles) {
    struct Case {
        std::string input, md5;
    };
    // The lengths matter as well: MD5 works on 64-byte blocks, and the 62-character input spills
    // into a second one because padding and length need 9 more bytes. The last input, 80
    // characters, exceeds a block by itself.
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    nvtest::TempDir dir;
    for (const auto& c : cases) {
        EXPECT_EQ(MD5Utils::md5Hex(c.input), c.md5) << c.input;
        // Rewrites the same file for each case, so the file digest must match the one of the
        // string.
        nvtest::writeFile(dir.file("f"), c.input);
        EXPECT_EQ(FileUtils::fileMD5(dir.file("f")), c.md5) << c.input;
    }
    // Larger than one read block.
    std::string big(5000, 'q');
    nvtest::writeFile(dir.file("big"), big);
    EXPECT_EQ(FileUtils::fileMD5(dir.file("big")), MD5Utils::md5Hex(big));
    // A file that cannot be read gives an empty string, which differs from the digest of an empty
    // file in the first case.
    EXPECT_EQ(FileUtils::fileMD5(dir.file("missing")), "");
}

TEST(MD5, MiddleHalfOfTheDigestText) {
    // Skips 8 characters and takes the next 16, so "90015098" and "28e17f72" fall away at the two
    // ends.
    EXPECT_EQ(MD5Utils::md5Hash32To16Bit("900150983cd24fb0d6963f7d28e17f72"), "3cd24fb0d6963f7d");
    // 24 characters are just enough for 8 skipped and 16 taken; the shorter inputs below give an
    // empty string.
    EXPECT_EQ(MD5Utils::md5Hash32To16Bit("0123456789abcdef01234567"), "89abcdef01234567");
    EXPECT_EQ(MD5Utils::md5Hash32To16Bit("short"), "");
    EXPECT_EQ(MD5Utils::md5Hash32To16Bit(""), "");
}
