#pragma once
// Looks after the virtual audio device. The device is a null sink named "Virtual Audio" that the
// user's sound server (PipeWire's pulse server or PulseAudio) creates from a configuration drop-in;
// the application ships that drop-in in its resources (HAL/<server>/) and installs it into the sound
// server's system configuration folder. System sound is recorded from the device's monitor.
//
// All operations are synchronous. Installing and removing ask for the administrator password
// (through the administrator runner) and block until it has been answered and the commands have run;
// the restart of the user's sound server needs no rights. One instance per process.
//
// Threads: any thread but the main one (the operations block). The dialog texts, the runner and the
// fixed place are each a locked value (its lock held for one read or write), none held while
// commands run, so two threads may run commands at once; nothing here serialises installs and
// removals.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include "NvCommonLib/Locked.h"
#include "NvMeetingKit/NvMeetingKitExport.h"

// Runs AudioEnv's command lines. The default one runs administrator lines through pkexec (the user
// is asked for the password) and user lines through /bin/sh.
class NVMEETINGKIT_EXPORT AudioEnvRunner {
public:
    virtual ~AudioEnvRunner() = default;
    // True when the command line ran to its end with status 0; otherwise error says why.
    virtual bool runAsAdministrator(const std::string& commandLine, const std::string& prompt, std::string& error) = 0;
    virtual bool runAsUser(const std::string& commandLine, std::string& error) = 0;
};

// Where one sound server reads its drop-ins and how it is restarted.
struct NVMEETINGKIT_EXPORT AudioEnvPlace {
    std::string systemConfigDir;  // with its trailing slash
    std::string resourceFolder;   // below <resources>/HAL
    std::string fileSuffix;       // what the server's drop-ins end with
    std::string restartCommand;   // a fixed command line, run as the user

    static AudioEnvPlace pipeWire();
    static AudioEnvPlace pulseAudio();
};

class NVMEETINGKIT_EXPORT AudioEnv {
public:
    static AudioEnv& getInstance();
    // A copy of the installer is the installer.
    AudioEnv& mutableCopy() { return *this; }

    // The name of the driver bundle; the drop-in is this name with the server's suffix.
    const std::string RES_NUVORO_AUDIO_DRIVDER = "NuvoroAudioDevice.driver";

    virtual std::string SYSTEM_PERMISSION_DIALOG_TIPS() const;
    virtual void setSYSTEM_PERMISSION_DIALOG_TIPS(const std::string& format);
    virtual std::optional<std::string> customDialogTips() const;
    virtual void setCustomDialogTips(const std::optional<std::string>& tips);

    virtual void setDialogTips(const std::string& tips);
    // An item exists where the drop-in is installed.
    virtual bool checkResourceExist();
    // The installed drop-in is the shipped one: same size and MD5.
    virtual bool checkResourceReady();
    virtual std::uint64_t checkFileSize(const std::string& path);
    virtual std::optional<std::string> md5File(const std::string& path);
    // Installs the drop-in (administrator) and then restarts the sound server; a refused or failed
    // installation restarts nothing. True when every step worked.
    virtual bool copyAudioDriver();
    // Restarts the user's sound server, which needs no password: title is not shown.
    virtual bool restartAudioDriver(const std::string& title);
    // Removes the drop-in (administrator, with title as the prompt) and then restarts the sound
    // server; a refused or failed removal restarts nothing.
    virtual bool uninstallAudioDriver(const std::string& title);

    // The sound server's drop-in folder (SYS_HAL_DIR), with its trailing slash.
    std::string SYS_HAL_DIR();
    std::string installedPath();
    std::string shippedPath();

    // nullptr brings back the default runner.
    void setRunner(std::shared_ptr<AudioEnvRunner> runner);
    // A fixed place; nullopt (the default) finds the place of the running sound server at each call.
    void setPlace(const std::optional<AudioEnvPlace>& place);

    AudioEnv(const AudioEnv&) = delete;
    AudioEnv& operator=(const AudioEnv&) = delete;

private:
    AudioEnv();
    virtual ~AudioEnv() = default;

    AudioEnvPlace place();
    std::string installedPath(const AudioEnvPlace& place) const;
    std::string shippedFolder(const AudioEnvPlace& place) const;
    std::shared_ptr<AudioEnvRunner> runner();
    std::string installPrompt();
    bool runAdministrator(const std::string& commandLine, const std::string& prompt, const std::string& logPrefix);
    bool restartServer(const AudioEnvPlace& place, const std::string& logPrefix);

    Locked<std::string> mSystemPermissionDialogTips{"%@需要安装虚拟音频驱动"};
    Locked<std::optional<std::string>> mCustomDialogTips;
    Locked<std::shared_ptr<AudioEnvRunner>> mRunner;
    Locked<std::optional<AudioEnvPlace>> mPlace;
};
