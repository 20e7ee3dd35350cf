#pragma once
// Where the system keeps its files, and the few file operations every component needs.
// Cache directory: $XDG_DATA_HOME/Qola (default ~/.local/share/Qola); logs in its Log folder.
#include <optional>
#include <string>
#include "NvCommonLib/NvCommonLibExport.h"

class NVCOMMONLIB_EXPORT FileUtils {
public:
    // The cache directory, created with its parents when nothing exists at the path.
    static std::optional<std::string> createCacheDir();
    // <cache>/Log, created when missing.
    static std::optional<std::string> createCacheLogDir();
    // True when something exists at the path; otherwise creates the folder with its parents.
    static bool createDir(const std::string& path);
    // Creates an empty file (an existing one is emptied); the parent folder must exist.
    static bool createFile(const std::string& path);
    // <cache>/<name>. Creates the cache directory, not the file. A name that is absolute or holds a
    // ".." component would leave the cache directory and is refused (absent).
    static std::optional<std::string> getCacheFile(const std::string& name);
    static bool isCacheFileExist(const std::string& name);
    // Creates an empty file of that name in the cache directory, replacing an existing one.
    static std::optional<std::string> createCacheFile(const std::string& name);
    static bool fileExist(const std::string& path);
    // Removes the file or folder (with its content).
    static bool removeFile(const std::string& path);
    // Removes every entry of the folder and keeps it; true only when there was at least one entry
    // and every removal worked.
    static bool removeDirSubFile(const std::string& path);
    // Copies the source folder's entries into the destination folder, filling in what it lacks.
    static void copyFileFromPath(const std::string& from, const std::string& to);
    // MD5 of the file's content as 32 lower-case hex digits; empty when the file cannot be opened.
    static std::string fileMD5(const std::string& path);

    // $XDG_DATA_HOME (or ~/.local/share) and $XDG_CONFIG_HOME (or ~/.config).
    static std::string userDataHome();
    static std::string userConfigHome();
    // The user's configuration folder of the application: $XDG_CONFIG_HOME/Qola (not created).
    static std::string configDir();
    // $XDG_STATE_HOME (or ~/.local/state), and the application's folder in it: $XDG_STATE_HOME/Qola,
    // for what the program must find again at its next launch (not created).
    static std::string userStateHome();
    static std::string stateDir();
    // The state folder, created (for the user alone) when nothing exists at the path.
    static std::optional<std::string> createStateDir();
    // Read-only application resources (configuration defaults, driver configuration, images, ...):
    // $CANTORADESK_RESOURCES when set; else share/cantoradesk beside the running program's bin folder
    // when there is one (an installed program, also one staged under DESTDIR); else, for a program run
    // from the build tree, the build tree's copy of the resources (same layout); else the folder under
    // the configured install prefix.
    static std::string resourcesDir();
};

class NVCOMMONLIB_EXPORT MD5Utils {
public:
    // The 16 characters from index 8 of a 32-digit MD5 text; empty when the text is shorter than 24.
    static std::string md5Hash32To16Bit(const std::string& md5);
    // MD5 of a byte block as 32 lower-case hex digits.
    static std::string md5Hex(const void* data, std::size_t size);
    static std::string md5Hex(const std::string& data) { return md5Hex(data.data(), data.size()); }
};
