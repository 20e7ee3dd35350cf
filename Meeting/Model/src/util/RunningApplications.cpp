/*
 * Lists the applications of one user by walking the process folder. Each process gets an id from
 * the systemd unit in its cgroup path, or failing that from the file name of its executable, and
 * the id then leads to a display name from the desktop entry. Processes with the same id become
 * one entry. A provider, if set, replaces the whole scan; it is the only shared state and is
 * guarded by a mutex.
 */
#include "Model/util/RunningApplications.h"

#include <gio/gdesktopappinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>

#include "NvCommonLib/AtomicFile.h"
#include "NvPlatformGlib/NvGObject.h"

namespace fs = std::filesystem;

namespace RunningApplications {
namespace {

std::mutex gProviderMutex;
Provider gProvider;

// systemd escapes "-" in unit name parts as "\x2d".
std::string unescapeUnitPart(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 4, "\\x2d") == 0) {
            out += '-';
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Takes the id out of a unit name: "app-gnome-org.foo.Bar-1234.scope" splits into "gnome",
// "org.foo.Bar" and "1234", and losing the last and the first leaves "org.foo.Bar". Other unit
// types, or names with more than one part left over, give nullopt.
std::optional<std::string> applicationIdOfUnit(std::string unit) {
    if (unit.rfind("app-", 0) != 0) return std::nullopt;
    bool scope = false;
    if (unit.size() > 6 && unit.compare(unit.size() - 6, 6, ".scope") == 0) {
        scope = true;
        unit.resize(unit.size() - 6);
    } else if (unit.size() > 8 && unit.compare(unit.size() - 8, 8, ".service") == 0) {
        unit.resize(unit.size() - 8);
    } else {
        return std::nullopt;
    }
    unit.erase(0, 4);
    // What follows "@" is the instance of a service and no part of the id.
    if (const auto at = unit.find('@'); at != std::string::npos) unit.resize(at);
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        const auto dash = unit.find('-', start);
        parts.push_back(unit.substr(start, dash == std::string::npos ? std::string::npos : dash - start));
        if (dash == std::string::npos) break;
        start = dash + 1;
    }
    // A scope ends in a random part; before the id may stand the launcher.
    if (scope && parts.size() >= 2) parts.pop_back();
    if (parts.size() >= 2) parts.erase(parts.begin());
    if (parts.size() != 1 || parts[0].empty()) return std::nullopt;
    // Unescaping waits until after the split, or a dash belonging to the id would be taken for a
    // separator.
    return unescapeUnitPart(parts[0]);
}

std::optional<std::string> desktopName(const std::string& id) {
    if (id.find('/') != std::string::npos) return std::nullopt;
    NvGObject<GDesktopAppInfo> info(g_desktop_app_info_new((id + ".desktop").c_str()));
    if (!info) return std::nullopt;
    const char* name = g_app_info_get_name(G_APP_INFO(info.get()));
    if (!name || !*name) return std::nullopt;
    return std::string(name);
}

}  // namespace

std::optional<std::string> scopeApplicationId(const std::string& cgroupText) {
    std::istringstream lines(cgroupText);
    for (std::string line; std::getline(lines, line);) {
        // "<hierarchy>:<controllers>:<path>": the innermost app unit of the path.
        const auto colon = line.find(':', line.find(':') + 1);
        // Without a first colon, npos + 1 wraps to 0 and the second search fails too, so a
        // malformed line is skipped here.
        if (colon == std::string::npos) continue;
        const std::string path = line.substr(colon + 1);
        std::optional<std::string> found;
        for (std::size_t start = 0; start <= path.size();) {
            const auto slash = path.find('/', start);
            const std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            if (auto id = applicationIdOfUnit(part)) found = std::move(id);
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
        // The first line that names an application decides; later hierarchies are not looked at.
        if (found) return found;
    }
    return std::nullopt;
}

std::vector<RunningApplication> scan(const std::string& procRoot, uid_t uid) {
    std::vector<std::pair<int, fs::path>> processes;
    std::error_code ec;
    for (fs::directory_iterator it(procRoot, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // At most nine digits are accepted, which keeps std::stoi within the range of int.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name.size() > 9) continue;
        struct stat st {};
        // A process may end between the listing and this call; a failed stat just leaves it out.
        if (::stat(it->path().c_str(), &st) != 0 || st.st_uid != uid) continue;
        processes.emplace_back(std::stoi(name), it->path());
    }
    // In pid order, the entry kept for an id shared by several processes is the one with the
    // lowest pid.
    std::sort(processes.begin(), processes.end());

    std::vector<RunningApplication> result;
    std::set<std::string> seen;
    for (const auto& [pid, dir] : processes) {
        // An unreadable cgroup file counts as empty text, which leads to the executable name
        // below.
        std::optional<std::string> id = scopeApplicationId(nvfile::readWholeFile((dir / "cgroup").string()).value_or(""));
        if (!id) {
            std::error_code linkEc;
            const auto exe = fs::read_symlink(dir / "exe", linkEc);
            if (!linkEc && !exe.filename().empty()) {
                std::string file = exe.filename().string();
                // A replaced executable reads "<path> (deleted)".
                constexpr std::string_view deleted = " (deleted)";
                if (file.size() > deleted.size() && file.compare(file.size() - deleted.size(), deleted.size(), deleted) == 0) {
                    file.resize(file.size() - deleted.size());
                }
                id = file;
            }
        }
        // Duplicates are dropped before the desktop entry is looked up, so that lookup happens
        // once per id.
        if (!id || id->empty() || !seen.insert(*id).second) continue;
        result.push_back({pid, id, desktopName(*id)});
    }
    return result;
}

std::vector<RunningApplication> list() {
    Provider provider;
    {
        std::lock_guard lock(gProviderMutex);
        // The provider is copied so that it runs without the lock and may itself call setProvider.
        provider = gProvider;
    }
    if (provider) return provider();
    return scan("/proc", ::getuid());
}

void setProvider(Provider provider) {
    std::lock_guard lock(gProviderMutex);
    gProvider = std::move(provider);
}

}  // namespace RunningApplications
