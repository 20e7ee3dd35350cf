#include "Model/store/SecureStore.h"

#include <libsecret/secret.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "store/FileStore.h"
#include "NvCommonLib/FileUtils.h"
#include "NvCommonLib/LmGCDQueue.h"
#include "NvCommonLib/MainQueue.h"
#include "NvCommonLib/NvLog.h"

using namespace model_detail;
namespace fs = std::filesystem;

namespace {

constexpr auto KEYRING_TIMEOUT = std::chrono::seconds(20);

const SecretSchema* schema() {
    static const SecretSchema s = {"com.cantoradesk.Qola",
                                   SECRET_SCHEMA_NONE,
                                   {{"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                   0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

// What this process has read or written, by account: later reads answer from here. It is updated by
// the caller at once, so a write handed to the background is already seen by every later read.
std::mutex gCacheMutex;
std::map<std::string, std::optional<std::string>> gCache;

// The store's own thread: every Secret Service call and every file access of the store runs there,
// one at a time, never on the caller's thread. The main thread hands writes over and goes on; other
// threads wait for their answer. Nothing here ever opens or creates a collection, so no call waits
// for a person.
LmGCDQueue& storeQueue() {
    static LmGCDQueue queue("com.cantoradesk.securestore");
    return queue;
}

template <class F>
auto onStoreThread(F&& call) {
    decltype(call()) result{};
    storeQueue().dispatch_sync([&] { result = call(); });
    return result;
}

enum class Backend { Undecided, Keyring, File };
// Read and written on the store's thread only.
Backend gBackend = Backend::Undecided;

void useFiles(const std::string& reason) {
    NvLog::iFmt("SecureStore: secrets are kept in private files for this run", reason);
}

// Asks the Secret Service, without unlocking or creating anything, whether its default collection
// exists and is open; else says why not. Runs on the keyring thread.
bool keyringOpen(std::string& reason) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        reason = error ? error->message : "no session bus";
        if (error) g_error_free(error);
        return false;
    }
    constexpr int timeoutMs = 10000;
    GVariant* alias = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                  "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"),
                                                  G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, &error);
    if (!alias) {
        reason = std::string("no Secret Service: ") + (error ? error->message : "no answer");
        if (error) g_error_free(error);
        g_object_unref(bus);
        return false;
    }
    const gchar* path = nullptr;
    g_variant_get(alias, "(&o)", &path);
    const std::string collection = path ? path : "/";
    g_variant_unref(alias);
    if (collection == "/") {
        g_object_unref(bus);
        reason = "the keyring has no default collection (creating one needs a password prompt)";
        return false;
    }
    GVariant* locked = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", collection.c_str(), "org.freedesktop.DBus.Properties",
                                                   "Get", g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"),
                                                   G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, &error);
    g_object_unref(bus);
    if (!locked) {
        reason = std::string("the keyring's default collection does not answer: ") + (error ? error->message : "no answer");
        if (error) g_error_free(error);
        return false;
    }
    GVariant* value = nullptr;
    g_variant_get(locked, "(v)", &value);
    const bool isLocked = !value || !g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) || g_variant_get_boolean(value);
    if (value) g_variant_unref(value);
    g_variant_unref(locked);
    if (isLocked) {
        reason = "the keyring's default collection is locked (opening it needs a password prompt)";
        return false;
    }
    return true;
}

Backend probeKeyring() {
    std::string reason;
    if (!keyringOpen(reason)) {
        useFiles(reason);
        return Backend::File;
    }
    NvLog::i("SecureStore: secrets are kept in the keyring's default collection");
    return Backend::Keyring;
}

// The place this process keeps secrets in; decided once. On the store's thread.
Backend backend() {
    if (gBackend == Backend::Undecided) gBackend = probeKeyring();
    return gBackend;
}

// The keyring stopped being usable without a prompt (it was locked meanwhile): files from now on.
void fallBackToFiles(const std::string& reason) {
    if (gBackend == Backend::File) return;
    gBackend = Backend::File;
    useFiles(reason);
}

// Runs one blocking keyring call with a cancellable that a watchdog cancels after the time-out.
template <class F>
auto bounded(F&& call) {
    GCancellable* cancellable = g_cancellable_new();
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock lk(m);
        if (!cv.wait_for(lk, KEYRING_TIMEOUT, [&] { return done; })) g_cancellable_cancel(cancellable);
    });
    auto result = call(cancellable);
    {
        std::lock_guard lk(m);
        done = true;
    }
    cv.notify_all();
    watchdog.join();
    g_object_unref(cancellable);
    return result;
}

// The outcome of one keyring call: `usable` false when the collection could not be used without a
// prompt (the call was not made).
struct KeyringResult {
    bool usable = false;
    bool ok = false;
    std::optional<std::string> value;
};

// Runs `call` (on the store's thread) after checking that the default collection is still open.
template <class F>
KeyringResult keyringCall(F&& call) {
    KeyringResult r;
    std::string reason;
    if (!keyringOpen(reason)) {
        fallBackToFiles(reason);
        return r;
    }
    r.usable = true;
    bounded([&](GCancellable* c) {
        call(c, r);
        return 0;
    });
    return r;
}

KeyringResult keyringLookup(const std::string& account) {
    return keyringCall([&](GCancellable* c, KeyringResult& r) {
        GError* error = nullptr;
        gchar* v = secret_password_lookup_sync(schema(), c, &error, "account", account.c_str(), nullptr);
        if (error) {
            NvLog::wFmt("SecureStore: keyring not available for reading", error->message);
            g_error_free(error);
            return;
        }
        r.ok = true;
        if (v) {
            r.value = std::string(v);
            secret_password_free(v);
        }
    });
}

KeyringResult keyringStore(const std::string& account, const std::string& secret) {
    return keyringCall([&](GCancellable* c, KeyringResult& r) {
        GError* error = nullptr;
        const std::string label = "CantoraDesk " + account;
        r.ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), c, &error,
                                          "account", account.c_str(), nullptr) != FALSE;
        if (error) {
            NvLog::wFmt("SecureStore: keyring did not take the item", error->message);
            g_error_free(error);
        }
    });
}

KeyringResult keyringClear(const std::string& account) {
    return keyringCall([&](GCancellable* c, KeyringResult& r) {
        GError* error = nullptr;
        secret_password_clear_sync(schema(), c, &error, "account", account.c_str(), nullptr);
        r.ok = error == nullptr;
        if (error) g_error_free(error);
    });
}

bool fileExists(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

std::string SecureStore::fallbackPath(const std::string& account) {
    std::string name;
    for (const unsigned char c : account) {
        if (std::isalnum(c) || c == '.' || c == '_' || c == '-') {
            name += static_cast<char>(c);
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            name += buf;
        }
    }
    if (name.empty() || name == "." || name == "..") name = "%" + name;
    return FileUtils::configDir() + "/credentials/" + name;
}

namespace {

// The operations themselves, on the store's thread.
bool storeItem(const std::string& account, const std::string& secret) {
    const std::string file = SecureStore::fallbackPath(account);
    if (backend() == Backend::Keyring && keyringStore(account, secret).ok) {
        if (fileExists(file)) ::unlink(file.c_str());
        return true;
    }
    if (!makeDirs(fs::path(file).parent_path().string(), 0700) || !writeFileAtomically(file, secret, 0600)) {
        NvLog::eFmt("SecureStore: the item could not be stored", account);
        return false;
    }
    return true;
}

struct Loaded {
    std::optional<std::string> value;
    bool answered = false;  // false: the keyring did not answer; ask again next time
};

Loaded loadItem(const std::string& account) {
    const std::string file = SecureStore::fallbackPath(account);
    std::optional<std::string> fromFile;
    if (fileExists(file)) fromFile = readWholeFile(file);
    const bool keyring = backend() == Backend::Keyring;
    if (fromFile) {
        // The file is the newest value; move it into the keyring when one takes it now.
        if (keyring && keyringStore(account, *fromFile).ok) {
            ::unlink(file.c_str());
            NvLog::iFmt("SecureStore: item moved from the private file into the keyring", account);
        }
        return {fromFile, true};
    }
    if (!keyring) return {std::nullopt, true};
    KeyringResult r = keyringLookup(account);
    return {r.value, r.ok};
}

bool removeItem(const std::string& account) {
    const std::string file = SecureStore::fallbackPath(account);
    bool gone = true;
    if (fileExists(file) && ::unlink(file.c_str()) != 0) gone = false;
    if (backend() == Backend::Keyring) {
        keyringClear(account);
        const KeyringResult still = keyringLookup(account);
        if (!still.usable || still.value) gone = false;
    }
    return gone;
}

void remember(const std::string& account, std::optional<std::string> value) {
    std::lock_guard lk(gCacheMutex);
    gCache[account] = std::move(value);
}

void forget(const std::string& account) {
    std::lock_guard lk(gCacheMutex);
    gCache.erase(account);
}

}  // namespace

void SecureStore::prepare() {
    storeQueue().dispatch_async([] { backend(); });
}

void SecureStore::flush() {
    storeQueue().dispatch_sync([] {});
}

bool SecureStore::save(const std::string& account, const std::string& secret) {
    remember(account, secret);
    if (MainQueue::isMainThread()) {
        storeQueue().dispatch_async([account, secret] {
            if (!storeItem(account, secret)) forget(account);
        });
        return true;
    }
    const bool ok = onStoreThread([&] { return storeItem(account, secret); });
    if (!ok) forget(account);
    return ok;
}

namespace {

// A read handed to the store's thread that has not ended yet; later reads of the same account wait
// for it instead of queueing another behind a keyring that does not answer.
struct PendingRead {
    std::condition_variable ended;
    bool done = false;  // guarded by gCacheMutex, as is the rest
    std::optional<std::string> value;
    std::vector<std::function<void(std::optional<std::string>)>> waiters;  // answered on the main thread
};
std::map<std::string, std::shared_ptr<PendingRead>> gPending;  // guarded by gCacheMutex

// With gCacheMutex held: what the cache knows of the account.
std::optional<std::optional<std::string>> cachedLocked(const std::string& account) {
    if (auto known = gCache.find(account); known != gCache.end()) return known->second;
    return std::nullopt;
}

// With gCacheMutex held: the account's read on the store's thread, started unless one runs.
std::shared_ptr<PendingRead> pendingReadLocked(const std::string& account) {
    auto& read = gPending[account];
    if (read) return read;
    read = std::make_shared<PendingRead>();
    storeQueue().dispatch_async([account, read] {
        const Loaded loaded = loadItem(account);
        std::vector<std::function<void(std::optional<std::string>)>> waiters;
        {
            std::lock_guard lk(gCacheMutex);
            // A save or removal that came in meanwhile is newer than what was read.
            if (loaded.answered) gCache.emplace(account, loaded.value);
            read->value = cachedLocked(account).value_or(loaded.value);
            read->done = true;
            waiters = std::move(read->waiters);
            if (auto it = gPending.find(account); it != gPending.end() && it->second == read) gPending.erase(it);
        }
        read->ended.notify_all();
        for (auto& waiter : waiters) {
            MainQueue::post([waiter = std::move(waiter), value = read->value] { waiter(value); });
        }
    });
    return read;
}

// The main thread's read of an account the process has not read yet: the private file (the newest
// value) at once when there is one, else the store's answer when it comes within the bound; nothing
// when it does not (the read goes on, and a later read finds its answer).
std::optional<std::string> loadOnMainThread(const std::string& account) {
    if (const std::string file = SecureStore::fallbackPath(account); fileExists(file)) {
        if (auto text = readWholeFile(file)) return text;
    }
    std::unique_lock lk(gCacheMutex);
    if (auto known = cachedLocked(account)) return *known;
    // While earlier reads are still unanswered the store is held up: no wait at all then.
    const bool storeHeldUp = !gPending.empty();
    const auto read = pendingReadLocked(account);
    if (storeHeldUp) return std::nullopt;
    if (read->ended.wait_for(lk, SecureStore::MAIN_THREAD_WAIT, [&] { return read->done; })) return read->value;
    lk.unlock();
    NvLog::wFmt("SecureStore: the secret store has not answered in time; read without the item", account);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> SecureStore::load(const std::string& account) {
    {
        std::lock_guard lk(gCacheMutex);
        if (auto known = cachedLocked(account)) return *known;
    }
    if (MainQueue::isMainThread()) return loadOnMainThread(account);
    const Loaded loaded = onStoreThread([&] { return loadItem(account); });
    if (loaded.answered) {
        // A save or removal that came in meanwhile is newer than what was read.
        std::lock_guard lk(gCacheMutex);
        gCache.emplace(account, loaded.value);
    }
    return loaded.value;
}

void SecureStore::load(const std::string& account, std::function<void(std::optional<std::string>)> done) {
    std::optional<std::string> known;
    {
        std::lock_guard lk(gCacheMutex);
        auto cached = cachedLocked(account);
        if (!cached) {
            pendingReadLocked(account)->waiters.push_back(std::move(done));
            return;
        }
        known = std::move(*cached);
    }
    done(std::move(known));
}

bool SecureStore::remove(const std::string& account) {
    remember(account, std::nullopt);
    if (MainQueue::isMainThread()) {
        storeQueue().dispatch_async([account] {
            if (!removeItem(account)) forget(account);
        });
        return true;
    }
    const bool gone = onStoreThread([&] { return removeItem(account); });
    if (!gone) forget(account);
    return gone;
}
