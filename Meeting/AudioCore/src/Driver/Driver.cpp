#include "AudioCore/Driver.h"

#include <pulse/def.h>

#include <cctype>
#include <sstream>

#include "NvCommonLib/AtomicFile.h"
#include "NvCommonLib/NvLog.h"
#include "NvMeetingKit/AudioEnv.h"
#include "NvPlatformAudio/AudioSystem.h"

using nvaudio::AudioSystem;

AudioObjectPropertySelector selectorFromText(std::string_view text) {
    if (text.size() < 4) return 0;
    AudioObjectPropertySelector value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<std::uint8_t>(text[i]);
    return value;
}

std::string selectorToText(AudioObjectPropertySelector selector) {
    std::string text(4, '?');
    for (std::size_t i = 0; i < 4; ++i) {
        const auto c = static_cast<unsigned char>((selector >> (8 * (3 - i))) & 0xFF);
        if (c >= 0x20 && c < 0x7F) text[i] = static_cast<char>(c);
    }
    return text;
}

const EQMDeviceCustomProperties& EQMDeviceCustom::properties() {
    static const EQMDeviceCustomProperties p;
    return p;
}

EQMDeviceCustomAddresses& EQMDeviceCustom::addresses() {
    static EQMDeviceCustomAddresses a(properties());
    return a;
}

Driver::Remembered& Driver::remembered() {
    static auto* const r = new Remembered();  // never destroyed, see the header
    return *r;
}

std::uint32_t Driver::virtualDeviceId() { return sVirtualDeviceId; }

void Driver::setVirtualDeviceId(std::uint32_t id) {
    sVirtualDeviceId = id;
    knownUid();
}

std::optional<AudioDevice> Driver::virtualDevice() { return AudioDevice::lookup(sVirtualDeviceId); }

std::optional<std::string> Driver::knownUid() {
    const std::uint32_t id = sVirtualDeviceId;
    const auto device = AudioDevice::lookup(id);
    {
        std::lock_guard lk(sLock);
        auto& r = remembered();
        if (device && device->uid()) {
            r.knownId = id;
            r.knownUid = *device->uid();
        }
        if (id != 0 && r.knownId == id && !r.knownUid.empty()) return r.knownUid;
    }
    // Never seen by this process: the sink the drop-in makes.
    if (const auto sink = dropInSink()) return sink->uid;
    return std::nullopt;
}

std::optional<AudioDevice> Driver::resolveDevice(const std::optional<std::string>& uid) {
    if (auto device = virtualDevice()) return device;
    if (!uid) return std::nullopt;
    const auto listed = AudioSystem::shared().deviceByUid(nvaudio::Direction::Output, *uid);
    if (!listed) return std::nullopt;
    setVirtualDeviceId(listed->id);
    return AudioDevice::lookup(listed->id);
}

int Driver::loadSink(const std::string& uid, const std::string& description) {
    if (!AudioSystem::isValidDeviceName(uid)) return -PA_ERR_INVALID;
    const std::string properties = AudioSystem::moduleProperties({{"device.description", description}});
    if (properties.empty()) return -PA_ERR_INVALID;
    const auto module = AudioSystem::shared().loadModule("module-null-sink", "sink_name=" + uid + " sink_properties=" + properties);
    return module ? 0 : -PA_ERR_INVALID;
}

void Driver::setShown(bool shown) {
    // Hiding needs the device this process knows; showing also works from the drop-in alone.
    const bool known = virtualDeviceId() != 0;
    const auto uid = known || shown ? knownUid() : std::nullopt;
    if (!uid) {
        NvLog::w("Driver Shown INVALID!!!");
        return;
    }
    int status = 0;
    if (shown) {
        if (!resolveDevice(uid)) {
            const auto sink = dropInSink();
            status = loadSink(*uid, sink && sink->uid == *uid ? sink->description : virtualAudioName);
            if (status == 0 && !resolveDevice(uid)) status = -PA_ERR_NOENTITY;
        }
    } else if (const auto device = virtualDevice()) {
        const auto d = AudioSystem::shared().deviceById(device->id());
        status = d && d->ownerModule != 0xFFFFFFFFu ? AudioSystem::shared().unloadModule(d->ownerModule)
                                                     : -PA_ERR_NOTSUPPORTED;
    }
    NvLog::i("Driver Shown value: " + std::string(shown ? "true" : "false") + ", st:" + std::to_string(status));
}

bool Driver::isShown() { return virtualDevice().has_value(); }

std::optional<std::string> Driver::versionOfDropIn(const std::string& text) {
    static constexpr std::string_view marker = "# version:";
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(marker, 0) != 0) continue;
        std::string v = line.substr(marker.size());
        const auto b = v.find_first_not_of(" \t");
        const auto e = v.find_last_not_of(" \t\r");
        if (b == std::string::npos) return std::nullopt;
        return v.substr(b, e - b + 1);
    }
    return std::nullopt;
}

std::optional<Driver::SinkOfDropIn> Driver::sinkOfDropIn(const std::string& text) {
    static constexpr std::string_view kModule = "module-null-sink";
    static constexpr std::string_view kName = "sink_name=";
    static constexpr std::string_view kDescription = "device.description=";
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const auto first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        const auto module = line.find(kModule);
        if (module == std::string::npos) continue;
        const auto name = line.find(kName, module);
        if (name == std::string::npos) continue;
        SinkOfDropIn sink;
        for (auto i = name + kName.size(); i < line.size(); ++i) {
            const char c = line[i];
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) break;
            sink.uid += c;
        }
        if (sink.uid.empty()) continue;
        sink.description = virtualAudioName;
        if (auto d = line.find(kDescription, name); d != std::string::npos) {
            auto i = d + kDescription.size();
            bool quoted = false;
            while (i < line.size() && (line[i] == '\\' || line[i] == '"')) {
                quoted = quoted || line[i] == '"';
                ++i;
            }
            std::string value;
            for (; i < line.size(); ++i) {
                const char c = line[i];
                if (quoted ? (c == '"' || c == '\\') : (c == ' ' || c == '\t' || c == '\'' || c == '"')) break;
                value += c;
            }
            if (!value.empty()) sink.description = value;
        }
        return sink;
    }
    return std::nullopt;
}

std::optional<Driver::SinkOfDropIn> Driver::dropInSink() {
    const auto text = nvfile::readWholeFile(AudioEnv::getInstance().installedPath());
    return text ? sinkOfDropIn(*text) : std::nullopt;
}

bool Driver::isInstalled() { return dropInSink().has_value(); }

std::string Driver::getVersion() {
    if (!virtualDevice()) return {};
    {
        std::lock_guard lk(sLock);
        if (!remembered().version.empty()) return remembered().version;
    }
    auto& env = AudioEnv::getInstance();
    for (const std::string& path : {env.installedPath(), env.shippedPath()}) {
        const auto text = nvfile::readWholeFile(path);
        if (!text) continue;
        if (const auto version = versionOfDropIn(*text); version && !version->empty()) {
            std::lock_guard lk(sLock);
            remembered().version = *version;
            return *version;
        }
    }
    return {};
}

void Driver::reName(const std::string& name) {
    const auto device = virtualDevice();
    const auto uid = knownUid();
    if (!device || !uid) {
        NvLog::w("Driver reName INVALID!!!");
        return;
    }
    // The server takes a sink's description at its creation: the sink is made again, keeping its id.
    const auto d = AudioSystem::shared().deviceById(device->id());
    int status = d && d->ownerModule != 0xFFFFFFFFu ? AudioSystem::shared().unloadModule(d->ownerModule) : -PA_ERR_NOTSUPPORTED;
    if (status == 0) status = loadSink(*uid, name.empty() ? virtualAudioName : name);
    NvLog::i("Driver reName value: " + name + ", st:" + std::to_string(status));
}
