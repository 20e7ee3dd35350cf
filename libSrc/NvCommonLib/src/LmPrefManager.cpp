#include "NvCommonLib/LmPrefManager.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include "NvCommonLib/FileUtils.h"
#include "NvCommonLib/NvLog.h"

namespace {
std::mutex gMutex;
nlohmann::json& defaults() {
    static auto* d = new nlohmann::json(nlohmann::json::object());
    return *d;
}

// Serialises writers across processes too: read-modify-write happens under an exclusive lock on a
// side file, so two writers never lose each other's keys.
class FileLock {
public:
    explicit FileLock(const std::string& path, bool exclusive) {
        mFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (mFd >= 0) ::flock(mFd, exclusive ? LOCK_EX : LOCK_SH);
    }
    ~FileLock() {
        if (mFd >= 0) {
            ::flock(mFd, LOCK_UN);
            ::close(mFd);
        }
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int mFd = -1;
};

// The stored preferences. A missing or zero-length file is an empty store; a file that exists but
// cannot be read or is not a JSON object gives absent, so that no write ever replaces it.
std::optional<nlohmann::json> readStore(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return nlohmann::json::object();
        NvLog::w("preferences file cannot be opened");
        return std::nullopt;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) {
        NvLog::w("preferences file cannot be read");
        return std::nullopt;
    }
    const std::string text = ss.str();
    if (text.empty()) return nlohmann::json::object();
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        NvLog::w("preferences file is not a JSON object");
        return std::nullopt;
    }
    return j;
}

bool writeStore(const std::string& path, const nlohmann::json& j) {
    const std::string tmp = path + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string text = j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    std::size_t off = 0;
    while (off < text.size()) {
        const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n <= 0) {
            ::close(fd);
            ::unlink(tmp.c_str());
            return false;
        }
        off += static_cast<std::size_t>(n);
    }
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (!synced || std::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

template <class F>
void modify(F&& change) {
    std::lock_guard lk(gMutex);
    const std::string dir = FileUtils::configDir();
    FileUtils::createDir(dir);
    const std::string path = LmPrefManager::storePath();
    FileLock lock(path + ".lock", true);
    auto j = readStore(path);
    if (!j) {
        NvLog::e("preferences not written: the existing file is unreadable or damaged and is kept as it is");
        return;
    }
    change(*j);
    if (!writeStore(path, *j)) NvLog::e("preferences could not be written");
}
}  // namespace

std::string LmPrefManager::storePath() { return FileUtils::configDir() + "/preferences.json"; }

void LmPrefManager::setObject(const std::optional<nlohmann::json>& value, const std::string& key) {
    if (!value) {
        removeKey(key);
        return;
    }
    modify([&](nlohmann::json& j) { j[key] = *value; });
}

void LmPrefManager::removeKey(const std::string& key) {
    modify([&](nlohmann::json& j) { j.erase(key); });
}

std::optional<nlohmann::json> LmPrefManager::objectForKey(const std::string& key) {
    std::lock_guard lk(gMutex);
    const std::string path = storePath();
    nlohmann::json j;
    {
        FileLock lock(path + ".lock", false);
        j = readStore(path).value_or(nlohmann::json::object());
    }
    if (auto it = j.find(key); it != j.end()) return *it;
    if (auto it = defaults().find(key); it != defaults().end()) return *it;
    return std::nullopt;
}

void LmPrefManager::registerDefault(const nlohmann::json& d) {
    std::lock_guard lk(gMutex);
    if (!d.is_object()) return;
    for (auto it = d.begin(); it != d.end(); ++it) defaults()[it.key()] = it.value();
}
