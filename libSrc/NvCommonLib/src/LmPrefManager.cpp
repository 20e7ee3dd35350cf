/*
 * Keeps preferences as one JSON object in a file, with registered defaults held in memory behind
 * it. A change reads the whole file, edits the object and writes it all back under a process-wide
 * mutex and an exclusive file lock. A lookup reads the file afresh under a shared lock, then falls
 * back to the defaults.
 */
#include "NvCommonLib/LmPrefManager.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "NvCommonLib/AtomicFile.h"
#include "NvCommonLib/FileUtils.h"
#include "NvCommonLib/NvLog.h"

namespace {
// Guards the defaults and serializes store access between threads; it is not recursive.
std::mutex gMutex;
nlohmann::json& defaults() {
    static auto* d = new nlohmann::json(nlohmann::json::object());
    return *d;
}

// The stored preferences. A missing or zero-length file is an empty store; a file that exists but
// cannot be read or is not a JSON object gives absent, so that no write ever replaces it.
std::optional<nlohmann::json> readStore(const std::string& path) {
    const auto text = nvfile::readWholeFile(path);
    if (!text) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return nlohmann::json::object();
        NvLog::w("preferences file cannot be read");
        return std::nullopt;
    }
    if (text->empty()) return nlohmann::json::object();
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        NvLog::w("preferences file is not a JSON object");
        return std::nullopt;
    }
    return j;
}

bool writeStore(const std::string& path, const nlohmann::json& j) {
    // Invalid UTF-8 in a string is replaced rather than making dump() throw.
    return nvfile::writeFileAtomically(path, j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace), 0600);
}

// The change runs with gMutex held, so it must not call back into a method here that locks it.
// Both locks span the read and the write, otherwise a change made in between would be lost.
template <class F>
void modify(F&& change) {
    std::lock_guard lk(gMutex);
    const std::string dir = FileUtils::configDir();
    FileUtils::createDir(dir);
    const std::string path = LmPrefManager::storePath();
    nvfile::FileLock lock(path + ".lock", nvfile::FileLock::Mode::Exclusive);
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
    // A JSON null is stored like any other value and then hides a default; only an empty optional
    // removes the key.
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
        nvfile::FileLock lock(path + ".lock", nvfile::FileLock::Mode::Shared);
        // An unreadable or damaged store counts as empty here, so lookups still reach the
        // defaults.
        j = readStore(path).value_or(nlohmann::json::object());
    }
    if (auto it = j.find(key); it != j.end()) return *it;
    if (auto it = defaults().find(key); it != defaults().end()) return *it;
    return std::nullopt;
}

void LmPrefManager::registerDefault(const nlohmann::json& d) {
    std::lock_guard lk(gMutex);
    if (!d.is_object()) return;
    // Registering a key again replaces its earlier default; other keys stay.
    for (auto it = d.begin(); it != d.end(); ++it) defaults()[it.key()] = it.value();
}
