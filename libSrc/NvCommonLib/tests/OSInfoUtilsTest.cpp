/*
 * Checks three facts about the host: the model name from a DMI folder, the system name from
 * os-release text, and the free space of a file system. Temporary files replace the system's own
 * for the first two, so their results do not depend on the machine, while the free space is
 * compared with the output of df. Files are added and rewritten between calls, so the order of the
 * steps matters.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "NvCommonLib/OSInfoUtils.h"
#include "NvCommonLib/Script.h"
#include "nvtest/NvTest.h"

TEST(OSInfoUtils, ModelFromTheDmiFolder) {
    nvtest::TempDir root;
    EXPECT_EQ(OSInfoUtils::getSysModel(root.file("missing")), "");
    EXPECT_EQ(OSInfoUtils::getSysModel(root.path()), "");

    nvtest::writeFile(root.file("board_name"), "X1C-Board\n");
    EXPECT_EQ(OSInfoUtils::getSysModel(root.path()), "X1C-Board");
    nvtest::writeFile(root.file("product_name"), "\n");
    EXPECT_EQ(OSInfoUtils::getSysModel(root.path()), "X1C-Board") << "an empty product name falls back";
    // The board name is still there, so this shows that a filled product name wins over it; the
    // blank before the line end is trimmed.
    nvtest::writeFile(root.file("product_name"), "ThinkPad X1 Carbon Gen 9 \n");
    EXPECT_EQ(OSInfoUtils::getSysModel(root.path()), "ThinkPad X1 Carbon Gen 9");
}

TEST(OSInfoUtils, VersionFromOsRelease) {
    nvtest::TempDir root;
    const auto primary = root.file("os-release");
    const auto fallback = root.file("usr-os-release");
    struct Case {
        std::string content;
        std::string want;
    };
    // PRETTY_NAME wins; if it is missing or empty, NAME is used, followed by VERSION_ID if there
    // is one, as in "Fedora 40". Quotes are removed and backslash escapes resolved.
    const Case cases[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"# comment\nNAME=Fedora\nVERSION_ID=40\n", "Fedora 40"},
        {"NAME='Arch Linux'\n", "Arch Linux"},
        {"PRETTY_NAME=\"Say \\\"hi\\\" \\\\ OS\"\n", "Say \"hi\" \\ OS"},
        {"PRETTY_NAME=\nNAME=Void\n", "Void"},
        {"garbage without equals\n", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        nvtest::writeFile(primary, c.content);
        EXPECT_EQ(OSInfoUtils::getOSVersion(primary, fallback), c.want) << c.content;
    }

    // With both files gone the result is empty; the second path counts once the first file is
    // missing.
    std::filesystem::remove(primary);
    EXPECT_EQ(OSInfoUtils::getOSVersion(primary, fallback), "");
    nvtest::writeFile(fallback, "PRETTY_NAME=\"From usr/lib\"\n");
    EXPECT_EQ(OSInfoUtils::getOSVersion(primary, fallback), "From usr/lib");
}

TEST(OSInfoUtils, FreeDiskIsRealAndFollowsThePath) {
    nvtest::TempDir dir;
    const auto free = OSInfoUtils::getSysFreeDisk(dir.path());
    ASSERT_GE(free, 0);

    // Compare with df (they may differ by what others write meanwhile).
    auto df = Script::exec({"df", "-B1", "--output=avail", dir.path()});
    ASSERT_TRUE(df.succeeded());
    // The first line of df is a column heading, so the number is read after the first line feed;
    // strtoll skips the blanks that align it.
    const auto value = std::strtoll(df.output.substr(df.output.find('\n') + 1).c_str(), nullptr, 10);
    EXPECT_NEAR(static_cast<double>(free), static_cast<double>(value), 256.0 * 1024 * 1024);

    // A folder that does not exist yet counts as its nearest existing parent.
    EXPECT_NEAR(static_cast<double>(OSInfoUtils::getSysFreeDisk(dir.file("not/yet/there"))), static_cast<double>(free),
                256.0 * 1024 * 1024);

    // Without a path: the filesystem of the cache directory, created or not.
    nvtest::ScopedUserDirs userDirs;
    EXPECT_GE(OSInfoUtils::getSysFreeDisk(), 0);
}
