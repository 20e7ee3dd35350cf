/*
 * Keeps one secret per account, in the desktop keyring through libsecret or, when the keyring does
 * not take it, in a private file. The public calls hold one process-wide mutex, so their keyring
 * and file steps never interleave within the process. A save that the keyring refuses leaves the
 * newer value in the file, which is why load looks there first and why a save that reaches the
 * keyring deletes the file. Each keyring call goes through bounded, which limits how long it may
 * block.
 */
#include "Model/SecureStore.h"

#include <libsecret/secret.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "FileStore.h"
#include "NvCommonLib/FileUtils.h"
#include "NvCommonLib/NvLog.h"

using namespace model_detail;
namespace fs = std::filesystem;

namespace {

// The limit holds for one keyring call. remove makes two in a row, so it can keep gMutex for about
// 40 seconds.
constexpr auto KEYRING_TIMEOUT = std::chrono::seconds(20);

const SecretSchema* schema() {
    static const SecretSchema s = {"com.cantoradesk.Qola",
                                   SECRET_SCHEMA_NONE,
                                   {{"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                   0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

std::mutex gMutex;

// Runs one blocking keyring call with a cancellable that a watchdog cancels after the time-out.
template <class F>
auto bounded(F&& call) {
    GCancellable* cancellable = g_cancellable_new();
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock lk(m);
        // With a predicate, wait_for returns false only when the time is up and done is still
        // false, so a spurious wake-up does not cancel the call.
        if (!cv.wait_for(lk, KEYRING_TIMEOUT, [&] { return done; })) g_cancellable_cancel(cancellable);
    });
    auto result = call(cancellable);
    {
        std::lock_guard lk(m);
        done = true;
    }
    cv.notify_all();
    // The watchdog uses the cancellable and these locals by reference, so it must have ended
    // before the unref and the return.
    watchdog.join();
    g_object_unref(cancellable);
    return result;
}

// Keeps two empty results apart: reachable false means the call failed, reachable true without a
// value means the keyring answered and holds no item.
struct Lookup {
    bool reachable = false;
    std::optional<std::string> value;
};

Lookup keyringLookup(const std::string& account) {
    return bounded([&](GCancellable* c) {
        Lookup out;
        GError* error = nullptr;
        // The attribute list is variadic and must end with nullptr. A null result without an error
        // means that no item matched.
        gchar* v = secret_password_lookup_sync(schema(), c, &error, "account", account.c_str(), nullptr);
        if (error) {
            NvLog::wFmt("SecureStore: keyring not available for reading", error->message);
            g_error_free(error);
            return out;
        }
        out.reachable = true;
        if (v) {
            out.value = std::string(v);
            secret_password_free(v);
        }
        return out;
    });
}

bool keyringStore(const std::string& account, const std::string& secret) {
    return bounded([&](GCancellable* c) {
        GError* error = nullptr;
        const std::string label = "CantoraDesk " + account;
        const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                       secret.c_str(), c, &error, "account", account.c_str(), nullptr);
        if (error) {
            NvLog::wFmt("SecureStore: keyring did not take the item", error->message);
            g_error_free(error);
        }
        return ok != FALSE;
    });
}

bool keyringClear(const std::string& account) {
    return bounded([&](GCancellable* c) {
        GError* error = nullptr;
        // Only an error counts as failure: clearing an account that has no item gives true.
        secret_password_clear_sync(schema(), c, &error, "account", account.c_str(), nullptr);
        if (error) {
            g_error_free(error);
            return false;
        }
        return true;
    });
}

bool fileExists(const std::string& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as existing and still gets
    // unlinked.
    return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

// Turns the account into one file name by writing other bytes as % and two hex digits: "a/b"
// becomes "a%2Fb". The percent sign is itself escaped, to %25, so an escaped name cannot collide
// with a literal one.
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
    // These names would mean a folder instead of a file. "." becomes "%.", which the escaping
    // above cannot produce, as there two hex digits follow each %.
    if (name.empty() || name == "." || name == "..") name = "%" + name;
    return FileUtils::configDir() + "/credentials/" + name;
}

bool SecureStore::save(const std::string& account, const std::string& secret) {
    std::lock_guard lk(gMutex);
    const std::string file = fallbackPath(account);
    if (keyringStore(account, secret)) {
        // A file left from an earlier fallback must go, or load would return its old value instead
        // of the one just stored.
        if (fileExists(file)) ::unlink(file.c_str());
        return true;
    }
    if (!makeDirs(fs::path(file).parent_path().string(), 0700) || !writeFileAtomically(file, secret, 0600)) {
        NvLog::eFmt("SecureStore: the item could not be stored", account);
        return false;
    }
    NvLog::iFmt("SecureStore: no keyring, item kept in a private file", account);
    return true;
}

std::optional<std::string> SecureStore::load(const std::string& account) {
    std::lock_guard lk(gMutex);
    const std::string file = fallbackPath(account);
    std::optional<std::string> fromFile;
    if (fileExists(file)) fromFile = readWholeFile(file);
    if (fromFile) {
        // The file is the newest value; move it into the keyring when one takes it now.
        if (keyringStore(account, *fromFile)) {
            ::unlink(file.c_str());
            NvLog::iFmt("SecureStore: item moved from the private file into the keyring", account);
        }
        // The value is returned whether or not the move worked; if it did not, the file stays and
        // the next load tries again.
        return fromFile;
    }
    return keyringLookup(account).value;
}

bool SecureStore::remove(const std::string& account) {
    std::lock_guard lk(gMutex);
    const std::string file = fallbackPath(account);
    bool gone = true;
    if (fileExists(file) && ::unlink(file.c_str()) != 0) gone = false;
    keyringClear(account);
    // The result of the clear is not used; a fresh lookup that still finds a value is what marks
    // the item as not gone.
    if (keyringLookup(account).value) gone = false;
    return gone;
}
