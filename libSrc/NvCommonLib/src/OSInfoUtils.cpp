/*
 * Describes the host from system files and the file system: the hardware model from a DMI folder,
 * the system's name from os-release and the free space from statvfs. The text queries give an
 * empty string when nothing usable is found, while the disk query gives -1 on failure.
 */
#include "NvCommonLib/OSInfoUtils.h"

#include <sys/statvfs.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>

#include "NvCommonLib/FileUtils.h"

namespace {

std::string trimmed(std::string s) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && isSpace(s.back())) s.pop_back();
    std::size_t start = 0;
    while (start < s.size() && isSpace(s[start])) ++start;
    return s.substr(start);
}

std::optional<std::string> readFirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    return trimmed(line);
}

// A value of os-release: plain, or in double quotes (with backslash escapes) or single quotes.
std::string unquoted(const std::string& raw) {
    if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') return raw.substr(1, raw.size() - 2);
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
        std::string out;
        for (std::size_t i = 1; i + 1 < raw.size(); ++i) {
            // A backslash yields the character after it, so "a\"b" in quotes becomes a"b. The
            // bound keeps the closing quote from being taken as escaped.
            if (raw[i] == '\\' && i + 2 < raw.size()) ++i;
            out += raw[i];
        }
        return out;
    }
    return raw;
}

std::optional<std::map<std::string, std::string>> readOsRelease(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::map<std::string, std::string> values;
    std::string line;
    while (std::getline(in, line)) {
        line = trimmed(line);
        if (line.empty() || line.front() == '#') continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        // A name that appears twice keeps its last value.
        values[line.substr(0, eq)] = unquoted(line.substr(eq + 1));
    }
    return values;
}

}  // namespace

std::string OSInfoUtils::getSysModel(const std::string& dmiDir) {
    // The board name is used only when the product name is missing or blank.
    for (const char* name : {"product_name", "board_name"}) {
        auto value = readFirstLine(dmiDir + "/" + name);
        if (value && !value->empty()) return *value;
    }
    return {};
}

std::string OSInfoUtils::getOSVersion(const std::string& osRelease, const std::string& fallback) {
    auto values = readOsRelease(osRelease);
    // The fallback is read only if the first file does not exist; one that exists but cannot be
    // opened gives an empty result.
    if (!values && !std::filesystem::exists(osRelease)) values = readOsRelease(fallback);
    if (!values) return {};
    if (auto it = values->find("PRETTY_NAME"); it != values->end() && !it->second.empty()) return it->second;
    // Indexing yields an empty string for a missing entry. NAME "Linux" with VERSION_ID "12" gives
    // "Linux 12"; either one alone stands without a blank.
    std::string name = (*values)["NAME"];
    const std::string version = (*values)["VERSION_ID"];
    if (!version.empty()) name += name.empty() ? version : " " + version;
    return name;
}

std::int64_t OSInfoUtils::getSysFreeDisk(const std::string& path) {
    std::filesystem::path p = path.empty() ? FileUtils::userDataHome() + "/Qola" : path;
    // statvfs needs an existing path, so a folder not created yet is replaced by its nearest
    // existing ancestor.
    std::error_code ec;
    while (!std::filesystem::exists(p, ec) && p.has_parent_path() && p.parent_path() != p) p = p.parent_path();
    struct statvfs fs {};
    if (::statvfs(p.c_str(), &fs) != 0) return -1;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const std::uint64_t blocks = fs.f_bavail;
    const std::uint64_t size = fs.f_frsize;
    // Dividing first keeps the product from wrapping; a larger size is reported as the maximum.
    if (size != 0 && blocks > kMax / size) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(blocks * size);
}
