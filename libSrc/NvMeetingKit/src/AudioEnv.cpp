/*
 * Installs, checks, restarts and removes an audio configuration file for the sound server,
 * PipeWire or PulseAudio. place() picks the folder, file suffix and restart command, and the other
 * methods build their paths from it. Changes to the system folder go through the runner as
 * administrator; the server restart goes through it as the user and follows only a successful
 * change. The runner, the place and the dialog texts can be replaced.
 */
#include "NvMeetingKit/AudioEnv.h"

#include <glib.h>
#include <sys/stat.h>

#include <filesystem>

#include "NvCommonLib/FileUtils.h"
#include "NvCommonLib/NvLog.h"
#include "NvCommonLib/Script.h"
#include "NvPlatformAudio/AudioSystem.h"

namespace {

// The order of the tests matters: an exit status means something only for a process that started
// and was not ended by a signal.
std::string failure(const ScriptResult& r, const char* what) {
    if (!r.started) return std::string(what) + " could not be started";
    if (!r.exited) return std::string(what) + " ended by signal " + std::to_string(r.termSignal);
    return std::string(what) + " exited with status " + std::to_string(r.exitStatus);
}

class DefaultRunner final : public AudioEnvRunner {
public:
    bool runAsAdministrator(const std::string& commandLine, const std::string& prompt, std::string& error) override {
        // pkexec has no prompt option of its own; its dialog shows the command it runs, and the
        // prompt is part of it (the shell's $0). Both go as separate arguments, no shell parses them.
        const auto r = Script::exec({"pkexec", "/bin/sh", "-c", commandLine, prompt});
        if (r.succeeded()) return true;
        error = failure(r, "pkexec");
        // pkexec itself ends with 126 when its dialog is dismissed and 127 when authorisation
        // fails. The line copyAudioDriver builds ends with 0 or 1, so a failed copy does not get
        // this label.
        if (r.exited && (r.exitStatus == 126 || r.exitStatus == 127)) error += " (not authorised)";
        return false;
    }
    bool runAsUser(const std::string& commandLine, std::string& error) override {
        const auto r = Script::shellWithStatus(commandLine);
        if (r.succeeded()) return true;
        error = failure(r, "/bin/sh");
        return false;
    }
};

// Looks at the entry itself without following a link, so a dangling link still counts as present
// and can be uninstalled.
bool itemExists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// Follows links, unlike itemExists: a link to a folder is a folder here.
bool isFolder(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

// Adds a slash only where one is missing: "/etc/pulse/default.pa.d/" and "x.pa" give
// "/etc/pulse/default.pa.d/x.pa", and so does the folder without its last slash.
std::string joinPath(const std::string& dir, const std::string& name) {
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

std::string applicationName() {
    const char* name = g_get_application_name();
    return name && *name ? name : "CantoraDesk";
}

}  // namespace

AudioEnvPlace AudioEnvPlace::pipeWire() {
    return {"/etc/pipewire/pipewire-pulse.conf.d/", "pipewire", ".conf",
            "systemctl --user restart pipewire-pulse.service"};
}

// The part after || runs only when systemctl fails, for instance where the server does not run as
// a systemd user service.
AudioEnvPlace AudioEnvPlace::pulseAudio() {
    return {"/etc/pulse/default.pa.d/", "pulseaudio", ".pa",
            "systemctl --user restart pulseaudio.service || pulseaudio --kill"};
}

AudioEnv& AudioEnv::getInstance() {
    static AudioEnv* instance = new AudioEnv();  // lives for the process
    return *instance;
}

AudioEnv::AudioEnv() : mRunner(std::make_shared<DefaultRunner>()) {}

std::string AudioEnv::SYSTEM_PERMISSION_DIALOG_TIPS() const { return mSystemPermissionDialogTips.get(); }

void AudioEnv::setSYSTEM_PERMISSION_DIALOG_TIPS(const std::string& format) { mSystemPermissionDialogTips.set(format); }

std::optional<std::string> AudioEnv::customDialogTips() const { return mCustomDialogTips.get(); }

void AudioEnv::setCustomDialogTips(const std::optional<std::string>& tips) { mCustomDialogTips.set(tips); }

void AudioEnv::setDialogTips(const std::string& tips) { setCustomDialogTips(tips); }

// A null runner brings the default one back, so runner() has one to return.
void AudioEnv::setRunner(std::shared_ptr<AudioEnvRunner> runner) {
    mRunner.set(runner ? std::move(runner) : std::make_shared<DefaultRunner>());
}

void AudioEnv::setPlace(const std::optional<AudioEnvPlace>& place) { mPlace.set(place); }

// Returns a shared pointer, so a runner at work stays alive when setRunner replaces it meanwhile.
std::shared_ptr<AudioEnvRunner> AudioEnv::runner() { return mRunner.get(); }

// A place set through setPlace wins over detection. Otherwise the answer can change between two
// calls when the sound server changes, which is why methods with several steps call this once and
// pass the result on.
AudioEnvPlace AudioEnv::place() {
    if (const auto fixed = mPlace.get()) return *fixed;
    // The sound server that runs decides; without one, the one installed.
    const std::string server = nvaudio::AudioSystem::shared().serverName();
    // PipeWire's PulseAudio service may name both in its server name, so PipeWire is searched for
    // first and any other non-empty name counts as PulseAudio.
    if (server.find("PipeWire") != std::string::npos) return AudioEnvPlace::pipeWire();
    if (!server.empty()) return AudioEnvPlace::pulseAudio();
    return itemExists("/usr/bin/pipewire-pulse") ? AudioEnvPlace::pipeWire() : AudioEnvPlace::pulseAudio();
}

std::string AudioEnv::SYS_HAL_DIR() { return place().systemConfigDir; }

std::string AudioEnv::installedPath(const AudioEnvPlace& p) const {
    return joinPath(p.systemConfigDir, RES_NUVORO_AUDIO_DRIVDER + p.fileSuffix);
}

std::string AudioEnv::shippedFolder(const AudioEnvPlace& p) const {
    return FileUtils::resourcesDir() + "/HAL/" + p.resourceFolder;
}

std::string AudioEnv::installedPath() { return installedPath(place()); }

std::string AudioEnv::shippedPath() {
    const auto p = place();
    return joinPath(shippedFolder(p), RES_NUVORO_AUDIO_DRIVDER + p.fileSuffix);
}

bool AudioEnv::checkResourceExist() { return itemExists(installedPath()); }

// A file that cannot be examined gives 0, the same as an empty one; checkResourceReady treats both
// as not ready.
std::uint64_t AudioEnv::checkFileSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

std::optional<std::string> AudioEnv::md5File(const std::string& path) {
    std::string digest = FileUtils::fileMD5(path);
    if (digest.empty()) return std::nullopt;
    return digest;
}

// True when the installed file has the same content as the shipped one. The cheap tests come
// first: presence, then size, and the digests are computed only for equal, non-zero sizes.
bool AudioEnv::checkResourceReady() {
    const AudioEnvPlace p = place();
    const std::string installed = installedPath(p);
    const std::string shipped = joinPath(shippedFolder(p), RES_NUVORO_AUDIO_DRIVDER + p.fileSuffix);
    if (!itemExists(installed)) return false;
    const std::uint64_t binFileSize = checkFileSize(installed);
    if (binFileSize == 0) return false;
    const std::uint64_t originBinFileSize = checkFileSize(shipped);
    NvLog::i("AudioEnv originBinFileSize:" + std::to_string(originBinFileSize) +
             ", binFileSize:" + std::to_string(binFileSize));
    if (originBinFileSize != binFileSize) return false;
    const auto originMD5 = md5File(shipped);
    const auto binMD5 = md5File(installed);
    NvLog::i("AudioEnv originMD5:" + originMD5.value_or("nil") + ", binMD5:" + binMD5.value_or("nil"));
    // Both digests must exist and agree: a copy that cannot be read is not known to be the same.
    return originMD5 && binMD5 && *originMD5 == *binMD5;
}

std::string AudioEnv::installPrompt() {
    // A custom text is used as it is, without filling in a placeholder.
    if (auto custom = customDialogTips()) return *custom;
    std::string tips = SYSTEM_PERMISSION_DIALOG_TIPS();
    const auto at = tips.find("%@");
    // Replaces only the first "%@"; the 2 is the length of that placeholder.
    if (at != std::string::npos) tips.replace(at, 2, applicationName());
    return tips;
}

// The log line is written on success as well, with "{}" standing for no error.
bool AudioEnv::runAdministrator(const std::string& commandLine, const std::string& prompt,
                                const std::string& logPrefix) {
    std::string error;
    const bool ok = runner()->runAsAdministrator(commandLine, prompt, error);
    NvLog::i(logPrefix + (error.empty() ? std::string("{}") : error));
    return ok;
}

// Takes the place from the caller, so the server restarted is the one whose folder was just
// changed, even if detection would now answer differently.
bool AudioEnv::restartServer(const AudioEnvPlace& place, const std::string& logPrefix) {
    std::string error;
    const bool ok = runner()->runAsUser(place.restartCommand, error);
    NvLog::i(logPrefix + (error.empty() ? std::string("{}") : error));
    return ok;
}

// Builds one shell line for the whole installation, so the user is asked for a password once. The
// variable s remembers a failure: if rm fails and cp succeeds, the line still ends with 1 and the
// server is not restarted.
bool AudioEnv::copyAudioDriver() {
    const std::string resources = FileUtils::resourcesDir();
    if (!isFolder(resources)) return false;  // nothing to install, and no prompt
    const AudioEnvPlace p = place();
    const std::string folder = shippedFolder(p);
    const std::string installed = installedPath(p);
    const std::string prefix = "AudioEnv copyAudioDriver error: ";

    // Every step runs; the line fails when any of them failed.
    std::string line = "s=0; ";
    if (isFolder(p.systemConfigDir)) {
        // An earlier installation is removed first, so that cp does not merge into a folder or
        // write through a link left under that name.
        line += "rm -rf " + Script::shellQuote(installed) + " || s=1; ";
    } else {
        line += "mkdir -p " + Script::shellQuote(p.systemConfigDir) + " || s=1; ";
    }
    // The "/." makes cp copy what is inside the shipped folder, not the folder itself. Paths are
    // quoted because they pass through a shell.
    line += "cp -R " + Script::shellQuote(folder + "/.") + " " + Script::shellQuote(p.systemConfigDir) + " || s=1; ";
    line += "exit $s";
    // A refused or failed installation leaves the running sound server alone.
    if (!runAdministrator(line, installPrompt(), prefix)) return false;
    return restartServer(p, prefix);
}

bool AudioEnv::restartAudioDriver(const std::string& title) {
    (void)title;  // restarting the user's own sound server asks for no password
    return restartServer(place(), "AudioEnv restartAudioDriver error: ");
}

// The title serves as the administrator prompt. Returns false when nothing is installed, before
// any password is asked for.
bool AudioEnv::uninstallAudioDriver(const std::string& title) {
    const AudioEnvPlace p = place();
    const std::string installed = installedPath(p);
    if (!itemExists(installed)) return false;
    const std::string prefix = "AudioEnv uninstallAudioDriver error: ";
    if (!runAdministrator("rm -r " + Script::shellQuote(installed), title, prefix)) return false;
    return restartServer(p, prefix);
}
