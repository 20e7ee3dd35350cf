#include "Model/store/NvStoreUtil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "store/FileStore.h"
#include "NvCommonLib/FileUtils.h"
#include "NvCommonLib/LmPrefManager.h"
#include "NvCommonLib/NvLog.h"
#include "store/PlistJson.h"

namespace fs = std::filesystem;
using namespace model_detail;

namespace {

// Threads of this process take this first, so a thread waits here rather than on the file lock.
std::mutex gWriteMutex;

bool regularFileExists(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// Unreadable: the file could not be read. Damaged: it was read and is not a dictionary property list.
enum class LoadState { Missing, Unreadable, Empty, Damaged, Loaded };

struct Loaded {
    LoadState state = LoadState::Missing;
    PlistPtr root;
};

Loaded loadPlistDict(const std::string& path) {
    Loaded out;
    if (!regularFileExists(path)) return out;
    auto bytes = readWholeFile(path);
    if (!bytes) {
        out.state = LoadState::Unreadable;
        return out;
    }
    if (bytes->empty()) {
        out.state = LoadState::Empty;
        return out;
    }
    out.root = parsePlist(*bytes);
    if (!out.root || plist_get_node_type(out.root.get()) != PLIST_DICT) {
        out.root.reset();
        out.state = LoadState::Damaged;
        return out;
    }
    out.state = LoadState::Loaded;
    return out;
}

// A file's texts need not be UTF-8: the log shows such bytes replaced.
std::string dumpForLog(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The log form of a configuration value: a user record (it holds the access token) never reaches the log.
std::string logText(const std::string& key, const nlohmann::json& value) {
    return key == NvStoreUtil::userInfoKey ? std::string("<redacted>") : dumpForLog(value);
}

std::string logText(const nlohmann::json& dict) {
    nlohmann::json copy = dict;
    if (copy.is_object() && copy.contains(NvStoreUtil::userInfoKey)) copy[NvStoreUtil::userInfoKey] = "<redacted>";
    return dumpForLog(copy);
}

// Moves a damaged user copy out of the way, beside itself under a name of its own, so that the
// installed defaults serve again and the next write can succeed. The caller holds the write lock.
void setAsideDamaged(const std::string& path) {
    const std::string base = path + ".damaged-" + std::to_string(::time(nullptr));
    std::string aside = base;
    std::error_code ec;
    for (int n = 1; fs::exists(aside, ec) && n < 1000; ++n) aside = base + "-" + std::to_string(n);
    if (::rename(path.c_str(), aside.c_str()) != 0) {
        NvLog::eFmt("NvStoreUtil: damaged configuration file could not be set aside", path, std::strerror(errno));
        return;
    }
    NvLog::wFmt("NvStoreUtil: configuration file is damaged, kept as", aside, "continuing from the installed defaults");
}

// Sets the user copy aside when it is still damaged under the lock (another thread or process may
// have replaced it meanwhile).
void recoverDamaged(const std::string& path) {
    std::lock_guard guard(gWriteMutex);
    FileLock lock(path + ".lock");
    if (!lock.locked()) return;
    if (loadPlistDict(path).state == LoadState::Damaged) setAsideDamaged(path);
}

}  // namespace

std::optional<std::string> NvStoreUtil::userFilePath(const std::string& name) {
    if (!isSafeRelativeName(name)) return std::nullopt;
    return FileUtils::configDir() + "/" + name;
}

std::optional<std::string> NvStoreUtil::defaultFilePath(const std::string& name) {
    if (!isSafeRelativeName(name)) return std::nullopt;
    return FileUtils::resourcesDir() + "/" + name;
}

std::optional<std::string> NvStoreUtil::filePath(const std::string& name) {
    auto user = userFilePath(name);
    if (!user) return std::nullopt;
    if (regularFileExists(*user)) return user;
    return defaultFilePath(name);
}

bool NvStoreUtil::fileExists(const std::string& name) {
    auto path = filePath(name);
    return path && regularFileExists(*path);
}

std::optional<nlohmann::json> NvStoreUtil::loadDictionary(const std::string& name) {
    auto path = filePath(name);
    if (!path) return std::nullopt;
    auto loaded = loadPlistDict(*path);
    // A damaged user copy is set aside here only where the installed defaults serve in its place;
    // without them it stays for the next write, which sets it aside and starts a new copy from its key.
    const auto shipped = defaultFilePath(name);
    if (loaded.state == LoadState::Damaged && path == userFilePath(name) && shipped && regularFileExists(*shipped)) {
        recoverDamaged(*path);
        path = filePath(name);
        if (!path) return std::nullopt;
        loaded = loadPlistDict(*path);
    }
    if (loaded.state != LoadState::Loaded) return std::nullopt;
    return plistToJson(loaded.root.get());
}

bool NvStoreUtil::setValue(const std::string& file, const std::string& key, const nlohmann::json& value) {
    auto user = userFilePath(file);
    auto shipped = defaultFilePath(file);
    if (!user || !shipped) return false;
    const std::string dir = fs::path(*user).parent_path().string();

    std::lock_guard guard(gWriteMutex);
    if (!regularFileExists(*user) && !regularFileExists(*shipped)) return false;  // nothing to write into
    if (!makeDirs(dir, 0700)) {
        NvLog::eFmt("NvStoreUtil: cannot create the configuration folder", dir);
        return false;
    }
    FileLock lock(*user + ".lock");
    if (!lock.locked()) {
        NvLog::eFmt("NvStoreUtil: cannot lock the configuration file", *user);
        return false;
    }
    // Under the lock: another writer may have created or changed the user's copy meanwhile.
    bool fromUser = regularFileExists(*user);
    Loaded base = loadPlistDict(fromUser ? *user : *shipped);
    if (fromUser && base.state == LoadState::Damaged) {
        setAsideDamaged(*user);
        if (regularFileExists(*user)) return false;
        fromUser = false;
        base = loadPlistDict(*shipped);
        // Without installed defaults the user's copy starts again from this key alone.
        if (base.state == LoadState::Missing) base.state = LoadState::Empty;
    }
    switch (base.state) {
        case LoadState::Loaded:
            break;
        case LoadState::Empty:
            base.root.reset(plist_new_dict());
            break;
        case LoadState::Missing:
            return false;
        case LoadState::Unreadable:
        case LoadState::Damaged:
            // Replacing it would throw away every other setting it holds.
            NvLog::eFmt("NvStoreUtil: configuration file is not a readable property list, not written",
                        fromUser ? *user : *shipped, key);
            return false;
    }
    if (auto node = jsonToPlist(value)) {
        plist_dict_set_item(base.root.get(), key.c_str(), node.release());
    } else {
        plist_dict_remove_item(base.root.get(), key.c_str());
    }
    auto xml = plistToXml(base.root.get());
    // What the next read will see must be what was meant to be written.
    if (xml) {
        auto reread = parsePlist(*xml);
        const auto seen = reread ? plistToJson(reread.get()) : std::nullopt;
        const bool same = seen && *seen == plistToJson(base.root.get()) &&
                          (value.is_null() ? !seen->contains(key) : seen->value(key, nlohmann::json()) == value);
        if (!same) {
            NvLog::eFmt("NvStoreUtil: the value would not read back as written, not written", *user, key);
            return false;
        }
    }
    if (!xml || !writeFileAtomically(*user, *xml, 0600)) {
        NvLog::eFmt("NvStoreUtil: configuration file could not be written", *user, key);
        return false;
    }
    return true;
}

std::optional<nlohmann::json> NvStoreUtil::getConfigInfoValue(const std::string& key) {
    auto dict = loadDictionary(configInfoPath);
    if (!dict) return std::nullopt;
    auto it = dict->find(key);
    if (it == dict->end()) return std::nullopt;
    return *it;
}

bool NvStoreUtil::setConfigInfoVaule(const nlohmann::json& value, const std::string& key) {
    return setValue(configInfoPath, key, value);
}

bool NvStoreUtil::createFile(const std::string& name) {
    auto user = userFilePath(name);
    if (!user) return false;
    std::lock_guard guard(gWriteMutex);
    if (!makeDirs(fs::path(*user).parent_path().string(), 0700)) return false;
    FileLock lock(*user + ".lock");
    return lock.locked() && writeFileAtomically(*user, std::string(), 0600);
}

void NvStoreUtil::migrateUserDefaults(const std::vector<std::string>& keys) {
    for (const auto& key : keys) {
        auto value = LmPrefManager::objectForKey(key);
        if (!value) continue;
        if (setValue(configInfoPath, key, *value)) LmPrefManager::removeKey(key);
    }
}

void NvStoreUtil::migrateOldConfig() {
    if (!fileExists(oldConfigInfoPath) || !fileExists(configInfoPath)) return;
    auto oldDict = loadDictionary(oldConfigInfoPath);
    auto newDict = loadDictionary(configInfoPath);
    if (!oldDict || !newDict) return;
    NvLog::i("oldConfig->" + logText(*oldDict) + ", newConfig->" + logText(*newDict));
    for (auto it = oldDict->begin(); it != oldDict->end(); ++it) {
        if (it.key() == currentEnvKey) continue;
        NvLog::i("replace " + it.key() + " with " + logText(it.key(), it.value()));
        setValue(configInfoPath, it.key(), it.value());
    }
    auto oldEnv = oldDict->find(currentEnvKey);
    auto newEnv = newDict->find(currentEnvKey);
    if (oldEnv != oldDict->end() && newEnv != newDict->end() && oldEnv->is_number_integer() &&
        newEnv->is_number_integer()) {
        const auto o = oldEnv->get<std::int64_t>();
        const auto n = newEnv->get<std::int64_t>();
        const auto uo = static_cast<std::uint64_t>(o);
        const auto un = static_cast<std::uint64_t>(n);
        const bool near = (o > n ? uo - un : un - uo) <= 1;
        setValue(configInfoPath, currentEnvKey, near ? *oldEnv : *newEnv);
    }
    if (auto oldUser = userFilePath(oldConfigInfoPath)) ::unlink(oldUser->c_str());
}
