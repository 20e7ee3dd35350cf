/*
 * Reads text members from page data, prepares that data for the log and reserves temporary
 * download files. Logging passes through withoutQueries, which walks nested data before it is
 * printed.
 */
#include "FileBridgeText.h"

#include <unistd.h>

#include <cstdlib>

#include "DeviceBridge/FileBridge.h"
#include "NvCommonLib/NvLog.h"

namespace filebridge {

std::optional<std::string> textOf(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

namespace {
nlohmann::json withoutQueries(const nlohmann::json& value) {
    // Only text containing "://" is cut, so a plain file name with a question mark stays whole.
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        return text.find("://") != std::string::npos ? nlohmann::json(FileBridge::loggableUrl(text)) : value;
    }
    if (value.is_object() || value.is_array()) {
        nlohmann::json out = value;
        for (auto& item : out) item = withoutQueries(item);
        return out;
    }
    return value;
}
}  // namespace

std::string loggable(const nlohmann::json& data) { return IBridge::printable(withoutQueries(data)); }

void logRequest(const std::string& handler, const nlohmann::json& data) {
    NvLog::i("JSBridgeImpl recv>>> " + handler + "---data: " + loggable(data));
}

std::string reserveTemporary(const std::string& finalPath) {
    const auto slash = finalPath.rfind('/');
    if (slash == std::string::npos || slash + 1 >= finalPath.size()) return {};
    // "/a/rom.zip" gives "/a/.rom.zip.XXXXXX", whose six X's mkstemp replaces while creating the
    // file. It is left in place to hold the name, and sharing the folder keeps the later rename on
    // one file system.
    std::string tmpl = finalPath.substr(0, slash + 1) + "." + finalPath.substr(slash + 1) + ".XXXXXX";
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return {};
    ::close(fd);
    return tmpl;
}

}  // namespace filebridge
