/*
 * Selects the server environment and derives the host, the URLs and the database name from it. The
 * selection is read from the configuration file on each call, so a change shows at the next call,
 * and a missing or invalid one gives ProRelease. Hosts and database names come from an environment
 * variable, else a preference, else the built-in table. An override is checked before use, because
 * it ends up in a URL or a file name.
 */
#include "Model/cloud/EnvConfig.h"

#include <atomic>
#include <cctype>
#include <cstdlib>

#include "Model/store/NvStoreUtil.h"
#include "NvCommonLib/LmPrefManager.h"
#include "NvCommonLib/NvLog.h"

namespace {

// name forms the preference key and upper the variable name: for Beta these are "hostBeta" and
// "CANTORADESK_HOST_BETA".
struct EnvRow {
    const char* name;
    const char* upper;
    const char* defaultHost;
    const char* defaultDataBase;
    bool betaOrTest;
};

const EnvRow& row(NvEnvironment env) {
    // Indexed by the enum's numeric value without a range check, so the rows must stay in enum
    // order, with one row for each value that nvEnvironmentFromRaw lets through.
    static const EnvRow rows[] = {
        {"DevBeta", "DEVBETA", NV_HOST_DEVBETA, "meeting-test.db", true},
        {"Beta", "BETA", NV_HOST_BETA, "meeting-beta.db", true},
        {"GrayRelease", "GRAYRELEASE", NV_HOST_GRAYRELEASE, "meeting.db", false},
        {"ProRelease", "PRORELEASE", NV_HOST_PRORELEASE, "meeting.db", false},
    };
    return rows[static_cast<int>(env)];
}

// A setting of one environment: the variable, else the preference; absent when neither holds text.
std::optional<std::string> setting(const std::string& variable, const std::string& preference) {
    // A variable that is set but empty counts as absent, and the preference is asked next.
    if (const char* v = std::getenv(variable.c_str()); v && *v) return std::string(v);
    auto p = LmPrefManager::objectForKey(preference);
    if (p && p->is_string() && !p->get_ref<const std::string&>().empty()) return p->get<std::string>();
    return std::nullopt;
}

// host or host:port; nothing that would change the scheme, the path or the user part of a URL.
bool validHost(const std::string& h) {
    // "example.com:8080" passes, while "a/b" and "user@host" fail on the slash and the at sign.
    // Brackets are allowed for IPv6 literals.
    for (const unsigned char c : h) {
        if (!(std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']' || c == '_')) return false;
    }
    return !h.empty();
}

bool validFileName(const std::string& n) {
    return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos;
}

enum Reason { None = 0, NoFile, Unreadable, NoKey, BadValue };
// The reason logged last. The selection is read again and again, so a warning appears only when
// the reason changes.
std::atomic<int> gLastReason{None};

NvEnvironment fallback(Reason reason, const std::string& detail) {
    // exchange compares and stores in one step: of two threads arriving with the same new reason,
    // one logs.
    if (gLastReason.exchange(reason) != reason) {
        NvLog::wFmt("EnvConfig: no valid environment selection, using ProRelease;", detail);
    }
    return NvEnvironment::ProRelease;
}

}  // namespace

std::optional<NvEnvironment> nvEnvironmentFromRaw(std::int64_t raw) {
    // The range is tested on the full 64 bits before the cast, so a huge number cannot shrink into
    // a valid one.
    if (raw < 0 || raw > 3) return std::nullopt;
    return static_cast<NvEnvironment>(raw);
}

const char* nvEnvironmentName(NvEnvironment env) { return row(env).name; }

NvEnvironment EnvConfig::currentEnvironment() {
    if (!NvStoreUtil::fileExists(NvStoreUtil::configInfoPath)) {
        return fallback(NoFile, "the configuration file is missing");
    }
    auto dict = NvStoreUtil::loadDictionary(NvStoreUtil::configInfoPath);
    if (!dict) return fallback(Unreadable, "the configuration file cannot be read");
    auto it = dict->find(NvStoreUtil::currentEnvKey);
    if (it == dict->end()) return fallback(NoKey, "CURRENT_ENV is missing");
    std::optional<NvEnvironment> env;
    // Text such as "1" and a fraction such as 1.0 are not integers to the JSON library; env stays
    // empty and they end as BadValue.
    if (it->is_number_integer()) env = nvEnvironmentFromRaw(it->get<std::int64_t>());
    if (!env) {
        // The user's copy may hold any bytes: the log shows what is not UTF-8 replaced.
        return fallback(BadValue, "CURRENT_ENV is not 0 to 3: " +
                                      it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    // Forgetting the reason after a good read lets the same problem be logged again if it returns.
    gLastReason = None;
    return *env;
}

bool EnvConfig::isCurrentEnvironment(NvEnvironment env) { return currentEnvironment() == env; }

bool EnvConfig::setCurrentEnvironment(NvEnvironment env) {
    // Stores the enum's number, the form that currentEnvironment reads back.
    return NvStoreUtil::setValue(NvStoreUtil::configInfoPath, NvStoreUtil::currentEnvKey,
                                 static_cast<std::int64_t>(env));
}

std::string EnvConfig::hostFor(NvEnvironment env) {
    const EnvRow& r = row(env);
    if (auto h = setting(std::string("CANTORADESK_HOST_") + r.upper, std::string("host") + r.name)) {
        // A variable that fails the check leads straight to the default; the preference is not
        // tried after it.
        if (validHost(*h)) return *h;
        NvLog::wFmt("EnvConfig: host setting is not a host name, using the default", r.name, *h);
    }
    return r.defaultHost;
}

std::string EnvConfig::dataBaseNameFor(NvEnvironment env) {
    const EnvRow& r = row(env);
    if (auto n = setting(std::string("CANTORADESK_DATABASE_") + r.upper, std::string("database") + r.name)) {
        // The name must be a single path component, so an override cannot point into another
        // folder.
        if (validFileName(*n)) return *n;
        NvLog::wFmt("EnvConfig: database setting is not a file name, using the default", r.name, *n);
    }
    return r.defaultDataBase;
}

// Gives the bare host, with a port if one is set; the callers below add scheme and path.
std::string EnvConfig::getHostUrl() { return hostFor(currentEnvironment()); }
std::string EnvConfig::getWebUrl() { return "https://" + getHostUrl() + "/cloud-abroad/"; }
std::string EnvConfig::getWebSocketUrl() { return "wss://" + getHostUrl() + "/asr/v3/asr/ws"; }
std::string EnvConfig::getOTWebSocketUrl() { return "wss://" + getHostUrl() + "/ot/pc/tarn"; }
std::string EnvConfig::getDataBaseName() { return dataBaseNameFor(currentEnvironment()); }

bool EnvConfig::isBetaOrTest() { return row(currentEnvironment()).betaOrTest; }
