#pragma once
// The configuration store: a few settings that travel with the installed application (the selected
// back-end environment, the number of meetings started, the supported-device list), kept in the
// property list "Config/ConfigInfo.plist" (XML).
//
// Two layers: the copy shipped with the resources (read-only, never written) and the user's copy under
// $XDG_CONFIG_HOME/Qola/ (same relative name). Reads use the user's copy when it exists, else the
// shipped one. The first write copies the shipped dictionary into the user's copy; no layer present
// means nothing to write into (false). Writes are read-modify-write cycles of the whole file under a
// lock shared by threads and processes, replaced atomically; a file that is not a dictionary property
// list is never overwritten (the write answers false). Values are the property-list types as JSON:
// integers, reals, booleans, texts, arrays and dictionaries. Stateless; any thread.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "Model/ModelExport.h"

class MEETINGMODEL_EXPORT NvStoreUtil {
public:
    static constexpr const char* configInfoPath = "Config/ConfigInfo.plist";
    static constexpr const char* oldConfigInfoPath = "Config/ConfigInfo_old.plist";

    static constexpr const char* currentEnvKey = "CURRENT_ENV";
    static constexpr const char* meetingStartCountKey = "meetingStartCount";
    static constexpr const char* supportDevicesKey = "SupportDevices";
    static constexpr const char* recordingShareTipFirstShowKey = "recordingShareTipFirstShow";
    static constexpr const char* secondaryTipFirstShowKey = "secondaryTipFirstShow";
    static constexpr const char* userInfoKey = "userInfo";
    // The keys that the preference migration moves into the configuration file.
    static std::vector<std::string> userDefaultsKeys() { return {meetingStartCountKey}; }

    // The value under the key in "Config/ConfigInfo.plist"; absent when the file is missing, cannot be
    // read or lacks the key.
    static std::optional<nlohmann::json> getConfigInfoValue(const std::string& key);
    // Stores one value under one key; true when the user's copy was written.
    static bool setConfigInfoVaule(const nlohmann::json& value, const std::string& key);

    // The file that reads of the name use: the user's copy when it exists, else the shipped one.
    // Absent for a name that would leave the folders (absolute, "..").
    static std::optional<std::string> filePath(const std::string& name);
    static bool fileExists(const std::string& name);
    // The file read as a dictionary property list; absent when missing or not a dictionary.
    static std::optional<nlohmann::json> loadDictionary(const std::string& name);
    // One key of the file rewritten as described above.
    static bool setValue(const std::string& file, const std::string& key, const nlohmann::json& value);

    // The user's copy of the name (written by setValue) and the shipped one (never written).
    static std::optional<std::string> userFilePath(const std::string& name);
    static std::optional<std::string> defaultFilePath(const std::string& name);

    // Creates an empty user's copy of the name (an empty file counts as an empty dictionary for writes).
    static bool createFile(const std::string& name);
    // Moves each key that the user preferences hold into the configuration file; a key stays in the
    // preferences when the write failed.
    static void migrateUserDefaults(const std::vector<std::string>& keys);
    // Merges "Config/ConfigInfo_old.plist" into the configuration file and removes the old user's copy.
    static void migrateOldConfig();
};
