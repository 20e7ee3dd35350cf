/*
 * Finds the application's data, config, state and resource folders, and does the file work in
 * them: creating, checking, removing, copying and MD5 hashing. Cache paths all go through
 * getCacheFile, which checks the name and creates the cache folder on the way. Failures are
 * reported through return values, with some messages on standard error; filesystem calls mostly
 * take an error_code instead of throwing.
 */
#include "NvCommonLib/FileUtils.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>

#ifndef NV_RESOURCES_DIR
#define NV_RESOURCES_DIR "/usr/local/share/cantoradesk"
#endif
#ifndef NV_RESOURCES_FROM_BINDIR
#define NV_RESOURCES_FROM_BINDIR "../share/cantoradesk"
#endif

namespace fs = std::filesystem;

namespace {
std::string envOr(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    // A variable that is set but empty counts as unset.
    return (v && *v) ? std::string(v) : fallback;
}
std::string home() { return envOr("HOME", "/tmp"); }

void console(const std::string& text) { std::cerr << text << '\n'; }

std::string hex(const unsigned char* d, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out(n * 2, '0');
    for (std::size_t i = 0; i < n; ++i) {
        // High half of the byte first: 0xAF becomes "af".
        out[2 * i] = digits[d[i] >> 4];
        out[2 * i + 1] = digits[d[i] & 0xF];
    }
    return out;
}

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
}  // namespace

std::string FileUtils::userDataHome() { return envOr("XDG_DATA_HOME", home() + "/.local/share"); }
std::string FileUtils::userConfigHome() { return envOr("XDG_CONFIG_HOME", home() + "/.config"); }
std::string FileUtils::configDir() { return userConfigHome() + "/Qola"; }
std::string FileUtils::userStateHome() { return envOr("XDG_STATE_HOME", home() + "/.local/state"); }
std::string FileUtils::stateDir() { return userStateHome() + "/Qola"; }
std::string FileUtils::resourcesDir() {
    // Read on every call, ahead of the cached result, so a change to the variable takes effect at
    // once.
    if (const char* v = std::getenv("CANTORADESK_RESOURCES"); v && *v) return v;
    // Worked out once, on the first call without the variable. The folder relative to the program
    // comes first, then the build tree's resources when the program runs from there, then the
    // compiled-in path.
    static const std::string found = [] {
        std::error_code ec;
        const fs::path program = fs::read_symlink("/proc/self/exe", ec);
        if (!ec) {
            // With the default value, a program in /usr/bin gives /usr/share/cantoradesk.
            const fs::path beside = (program.parent_path() / NV_RESOURCES_FROM_BINDIR).lexically_normal();
            if (fs::is_directory(beside, ec)) return beside.string();
#if defined(NV_BUILD_DIR) && defined(NV_BUILD_RESOURCES_DIR)
            // The closing slash keeps a sibling such as "build2" from matching "build".
            const std::string build = fs::path(NV_BUILD_DIR).lexically_normal().string() + "/";
            if (program.string().rfind(build, 0) == 0) return std::string(NV_BUILD_RESOURCES_DIR);
#endif
        }
        return std::string(NV_RESOURCES_DIR);
    }();
    return found;
}

namespace {
// The folder, created with its parents when nothing exists at the path. The user's recordings, logs,
// settings and state live in such folders: other users get no access to one we make.
std::optional<std::string> createPrivateDir(const std::string& path) {
    std::error_code ec;
    // The link itself is looked at, not its target, so whatever is at the path is returned as it
    // is, its permissions unchanged.
    if (fs::exists(fs::symlink_status(path, ec))) return path;
    // Only the last folder is narrowed to its owner; parents created on the way keep the default
    // permissions.
    if (fs::create_directories(path, ec)) fs::permissions(path, fs::perms::owner_all, ec);
    // Also succeeds when another process has created the folder in the meantime.
    if (fs::is_directory(path, ec)) return path;
    return std::nullopt;
}
}  // namespace

std::optional<std::string> FileUtils::createCacheDir() { return createPrivateDir(userDataHome() + "/Qola"); }

std::optional<std::string> FileUtils::createStateDir() { return createPrivateDir(stateDir()); }

std::optional<std::string> FileUtils::createCacheLogDir() {
    auto cache = createCacheDir();
    if (!cache) return std::nullopt;
    const std::string path = *cache + "/Log";
    if (!createDir(path)) return std::nullopt;
    return path;
}

bool FileUtils::createDir(const std::string& path) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path, ec))) return true;
    fs::create_directories(path, ec);
    return fs::is_directory(path, ec);
}

bool FileUtils::createFile(const std::string& path) {
    // An existing file is emptied, so createCacheFile also discards earlier content.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::optional<std::string> FileUtils::getCacheFile(const std::string& name) {
    const fs::path p(name);
    if (name.empty() || p.is_absolute()) return std::nullopt;
    for (const auto& part : p) {
        // Compares whole path components: "a/../b" is refused, while "a..b" is an ordinary name.
        if (part == "..") return std::nullopt;
    }
    auto cache = createCacheDir();
    if (!cache) return std::nullopt;
    return (fs::path(*cache) / p).string();
}

bool FileUtils::isCacheFileExist(const std::string& name) {
    auto p = getCacheFile(name);
    return p && fileExist(*p);
}

std::optional<std::string> FileUtils::createCacheFile(const std::string& name) {
    auto p = getCacheFile(name);
    // Subfolders in the name are not created; with "a/b", the folder "a" must already exist.
    if (!p || !createFile(*p)) return std::nullopt;
    return p;
}

bool FileUtils::fileExist(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

bool FileUtils::removeFile(const std::string& path) {
    std::error_code ec;
    // Removes a folder with all its content. False when nothing was there; on an error remove_all
    // returns the largest count, so ec has to be checked as well.
    return fs::remove_all(path, ec) > 0 && !ec;
}

bool FileUtils::removeDirSubFile(const std::string& path) {
    std::error_code ec;
    fs::directory_iterator it(path, ec);
    if (ec) return false;
    bool any = false;
    bool ok = true;
    for (const auto& entry : it) {
        any = true;
        std::error_code rec;
        fs::remove_all(entry.path(), rec);
        // One entry that cannot be removed does not stop the rest, but makes the result false.
        if (rec) ok = false;
        console("removeDirSubFile: " + entry.path().string());
    }
    // The folder itself stays. One that was already empty gives false.
    return any && ok;
}

void FileUtils::copyFileFromPath(const std::string& from, const std::string& to) {
    std::error_code ec;
    fs::directory_iterator it(from, ec);
    if (ec) return;
    for (const auto& entry : it) {
        const fs::path src = entry.path();
        const fs::path dst = fs::path(to) / src.filename();
        console(src.string());
        console(dst.string());
        std::error_code cec;
        if (entry.is_directory(cec)) {
            fs::create_directory(dst, cec);
            // Merges into a subfolder that already exists. The top-level target is not created
            // here, so the caller must provide it.
            copyFileFromPath(src.string(), dst.string());
        } else if (!fs::exists(dst, cec)) {
            // Reached only when nothing exists at the destination: existing files are kept, not
            // overwritten.
            fs::copy_file(src, dst, cec);
            if (cec) console(cec.message());
        }
    }
}

std::string FileUtils::fileMD5(const std::string& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f) {
        console(path + "文件不存在");
        return {};
    }
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return {};
    unsigned char buf[1024];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) EVP_DigestUpdate(ctx.get(), buf, n);
    // A short read ends the loop on both end of file and error; without this check, a failed read
    // would give the digest of a part of the file.
    if (std::ferror(f.get())) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    std::string out = hex(digest, len);
    console("生成的文件MD5为:" + out);
    return out;
}

std::string MD5Utils::md5Hash32To16Bit(const std::string& md5) {
    // Below 24 characters, substr would return a shorter piece, or throw below 8.
    if (md5.size() < 24) return {};
    // The middle half of a 32-character digest: characters 8 to 23, counted from 0.
    return md5.substr(8, 16);
}

std::string MD5Utils::md5Hex(const void* data, std::size_t size) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Hashes a memory block in one call; the 16-byte digest becomes 32 lower-case hex characters,
    // and a failure gives an empty string.
    if (EVP_Digest(data, size, digest, &len, EVP_md5(), nullptr) != 1) return {};
    return hex(digest, len);
}
