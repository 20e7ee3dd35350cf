/*
 * Creates folders from the topmost missing parent down, and checks relative names component by
 * component.
 */
#include "store/FileStore.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

namespace fs = std::filesystem;

namespace model_detail {

bool makeDirs(const std::string& path, mode_t mode) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return true;
    const fs::path p(path);
    if (p.has_parent_path() && p.parent_path() != p && !makeDirs(p.parent_path().string(), mode)) return false;
    // EEXIST passes because another process may have been faster; the test below still refuses a
    // plain file of that name.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return false;
    return fs::is_directory(path, ec);
}

bool isSafeRelativeName(const std::string& name) {
    if (name.empty()) return false;
    const fs::path p(name);
    if (p.is_absolute()) return false;
    for (const auto& part : p) {
        if (part == "..") return false;
    }
    return true;
}

}  // namespace model_detail
