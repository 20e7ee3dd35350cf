/*
 * Shows, hides and renames a virtual output device, which is a null sink loaded as a module of the
 * audio server. Hiding saves the module's arguments in a state file and unloads it; showing loads
 * the sink again from that file, or from what the installed drop-in says. The uid ties the two
 * states together, because a sink that was loaded again is looked up by it and its id stored anew.
 * sLock guards the record behind remembered(), which keeps the uid and the version for the whole
 * process.
 */
#include "AudioCore/Driver.h"

#include <pulse/def.h>

#include <cctype>
#include <sstream>

#include "NvCommonLib/AtomicFile.h"
#include "NvCommonLib/FileUtils.h"
#include "NvCommonLib/NvLog.h"
#include "NvMeetingKit/AudioEnv.h"
#include "NvPlatformAudio/AudioSystem.h"

using nvaudio::AudioSystem;

// Packs the first four characters into 32 bits, the first one highest: "abcd" becomes 0x61626364.
// Shorter text gives 0 and further characters are ignored.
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
    // Built on first use from properties(), so neither object depends on the order in which static
    // objects are initialised.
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
    // Called for its side effect: while the device can be looked up, its uid is remembered for the
    // time when the id no longer resolves.
    knownUid();
}

// The stored id can outlast the sink, so the lookup decides whether the device is there now;
// isShown rests on this.
std::optional<AudioDevice> Driver::virtualDevice() { return AudioDevice::lookup(sVirtualDeviceId); }

namespace {

constexpr const char* kNullSinkModule = "module-null-sink";
// Longer module arguments or state files are not this program's.
constexpr std::size_t kMaxArguments = 4096;

// key=value words separated by blanks, each value bare or quoted with ' or " (no escapes: the two
// servers read a backslash differently); a quoted value may hold the other quote (a list of its own).
// nullopt for anything else: a word without '=', a key that is no device name or comes twice, an
// empty value, a quote inside a bare value, text right after a closing quote, a backslash or a
// control character anywhere.
std::optional<std::vector<std::pair<std::string, std::string>>> strictWords(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
    std::vector<std::pair<std::string, std::string>> words;
    std::size_t i = 0;
    while (true) {
        while (i < text.size() && blank(text[i])) ++i;
        // The only successful way out. Empty or blank text gives an empty list, not nullopt.
        if (i == text.size()) return words;
        const std::size_t eq = text.find('=', i);
        if (eq == std::string_view::npos) return std::nullopt;
        std::string key(text.substr(i, eq - i));
        if (!AudioSystem::isValidDeviceName(key)) return std::nullopt;
        for (const auto& w : words) {
            if (w.first == key) return std::nullopt;
        }
        i = eq + 1;
        // 0 marks a bare value, which ends at a blank; a quoted one ends at the quote that opened
        // it. For example, a="x 'y'" b=z gives the pairs (a, x 'y') and (b, z).
        const char quote = i < text.size() && (text[i] == '\'' || text[i] == '"') ? text[i] : 0;
        if (quote) ++i;
        std::string value;
        for (; i < text.size(); ++i) {
            const char c = text[i];
            if (quote ? c == quote : blank(c)) break;
            const auto u = static_cast<unsigned char>(c);
            const bool otherQuote = quote && (c == '\'' || c == '"');  // a list quoted inside the value
            if (u < 0x20 || u == 0x7F || c == '\\' || ((c == '\'' || c == '"') && !otherQuote)) return std::nullopt;
            value += c;
        }
        if (quote) {
            if (i == text.size()) return std::nullopt;  // not closed
            ++i;
            if (i < text.size() && !blank(text[i])) return std::nullopt;
        }
        if (value.empty()) return std::nullopt;
        words.emplace_back(std::move(key), std::move(value));
    }
}

}  // namespace

// hiddenSink compares the state file with this text, so a change of its format makes files saved
// earlier be ignored.
std::string Driver::SinkArguments::text() const {
    std::string args = "sink_name=" + uid;
    if (!properties.empty()) args += " sink_properties=" + AudioSystem::moduleProperties(properties);
    return args;
}

// Accepts only arguments that SinkArguments can hold in full, so the sink loaded from the result
// equals the first one. A key other than sink_name and sink_properties gives nullopt, because
// text() would lose it.
std::optional<Driver::SinkArguments> Driver::sinkArgumentsOf(const std::string& moduleArguments) {
    if (moduleArguments.size() > kMaxArguments) return std::nullopt;
    const auto words = strictWords(moduleArguments);
    if (!words) return std::nullopt;
    SinkArguments sink;
    for (const auto& [key, value] : *words) {
        if (key == "sink_name" && AudioSystem::isValidDeviceName(value)) {
            sink.uid = value;
        } else if (key == "sink_properties") {
            // The quoted list has the same form as the arguments around it: sink_properties='a=b
            // c=d' yields a=b and c=d here.
            auto properties = strictWords(value);
            if (!properties) return std::nullopt;
            for (const auto& property : *properties) {
                // moduleProperties() would write a quote as its look-alike: not the same sink.
                if (property.second.find_first_of("'\"") != std::string::npos) return std::nullopt;
            }
            sink.properties = std::move(*properties);
        } else {
            return std::nullopt;
        }
    }
    if (sink.uid.empty()) return std::nullopt;
    return sink;
}

std::string Driver::hiddenSinkPath() { return FileUtils::stateDir() + "/hidden-virtual-device"; }

std::optional<Driver::SinkArguments> Driver::hiddenSink() {
    const auto text = nvfile::readWholeFile(hiddenSinkPath());
    if (!text) return std::nullopt;
    std::string_view line(*text);
    // hideSink ends the line with one newline, which is not part of the arguments.
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    auto sink = sinkArgumentsOf(std::string(line));
    // Writing the parsed sink again must give the same text. A line with one extra blank between
    // its words parses well but differs, and is ignored.
    if (!sink || sink->text() != line) {
        NvLog::w("Driver: " + hiddenSinkPath() + " is not what this program writes; ignored");
        return std::nullopt;
    }
    return sink;
}

int Driver::hideSink(std::uint32_t deviceId) {
    auto& audio = AudioSystem::shared();
    const auto device = audio.deviceById(deviceId);
    const auto module = audio.moduleOf(deviceId);
    // Only a null sink whose arguments can be written again is unloaded; showSink could not bring
    // back anything else.
    const auto sink = device && module && module->name == kNullSinkModule ? sinkArgumentsOf(module->argument)
                                                                         : std::nullopt;
    // The name in the arguments must be the device's uid, since the sink is looked up by that uid
    // after it is loaded again.
    if (!sink || sink->uid != device->uid) {
        NvLog::w("Driver: the virtual device's sink could not be loaded again as it is; it stays");
        return -PA_ERR_NOTSUPPORTED;
    }
    // Saved before the unload: once the module is gone, the server can no longer tell its
    // arguments. If the save fails, the sink stays loaded.
    if (!FileUtils::createStateDir() || !nvfile::writeFileAtomically(hiddenSinkPath(), sink->text() + "\n", 0600)) {
        NvLog::w("Driver: cannot keep the virtual device's sink in " + hiddenSinkPath() + "; it stays");
        return -PA_ERR_IO;
    }
    return audio.unloadModule(module->index);
}

// The saved sink comes first because it holds all the properties. Otherwise the sink gets just a
// description: the drop-in's if that names the same uid, else virtualAudioName.
int Driver::showSink(const std::string& uid) {
    if (const auto hidden = hiddenSink(); hidden && hidden->uid == uid) return loadSink(*hidden);
    const auto sink = dropInSink();
    return loadSink(uid, sink && sink->uid == uid ? sink->description : virtualAudioName);
}

// Asks the sources in order: the device itself, the uid remembered for the current id, the state
// file, the drop-in. nullopt means that none of them knows a sink.
std::optional<std::string> Driver::knownUid() {
    const std::uint32_t id = sVirtualDeviceId;
    // Looked up before sLock is taken, so other threads do not wait on the lock for the lookup.
    const auto device = AudioDevice::lookup(id);
    {
        std::lock_guard lk(sLock);
        auto& r = remembered();
        if (device && device->uid()) {
            r.knownId = id;
            r.knownUid = *device->uid();
        }
        // The remembered uid counts only together with the id it was stored for; after a change to
        // another id it would name the wrong device.
        if (id != 0 && r.knownId == id && !r.knownUid.empty()) return r.knownUid;
    }
    // Never seen by this process: the sink an earlier launch hid, else the one the drop-in makes.
    if (const auto hidden = hiddenSink()) return hidden->uid;
    if (const auto sink = dropInSink()) return sink->uid;
    return std::nullopt;
}

// Tries the current id, then the uid among the outputs. A match by uid stores the new id, so
// virtualDevice() finds a sink that has been loaded again.
std::optional<AudioDevice> Driver::resolveDevice(const std::optional<std::string>& uid) {
    if (auto device = virtualDevice()) return device;
    if (!uid) return std::nullopt;
    const auto listed = AudioSystem::shared().deviceByUid(nvaudio::Direction::Output, *uid);
    if (!listed) return std::nullopt;
    setVirtualDeviceId(listed->id);
    return AudioDevice::lookup(listed->id);
}

int Driver::loadSink(const SinkArguments& sink) {
    if (!AudioSystem::isValidDeviceName(sink.uid)) return -PA_ERR_INVALID;
    // An empty result from a non-empty list would leave sink_properties= without a value in the
    // arguments.
    if (!sink.properties.empty() && AudioSystem::moduleProperties(sink.properties).empty()) return -PA_ERR_INVALID;
    return AudioSystem::shared().loadModule(kNullSinkModule, sink.text()) ? 0 : -PA_ERR_INVALID;
}

int Driver::loadSink(const std::string& uid, const std::string& description) {
    return loadSink(SinkArguments{uid, {{"device.description", description}}});
}

void Driver::setShown(bool shown) {
    // Hiding needs the device this process knows; showing also works from the drop-in alone.
    const bool known = virtualDeviceId() != 0;
    const auto uid = known || shown ? knownUid() : std::nullopt;
    if (!uid) {
        NvLog::w("Driver Shown INVALID!!!");
        return;
    }
    // Stays 0 when there is nothing to do, so both directions can be repeated: a device that
    // resolves is not loaded again, and one that is gone is not unloaded.
    int status = 0;
    if (shown) {
        if (!resolveDevice(uid)) {
            status = showSink(*uid);
            // A successful load is not enough: the sink must also be found by its uid, and this
            // call stores its new id.
            if (status == 0 && !resolveDevice(uid)) status = -PA_ERR_NOENTITY;
        }
        // Shown again: what was kept of it while hidden is done with.
        if (const auto hidden = status == 0 ? hiddenSink() : std::nullopt; hidden && hidden->uid == *uid) {
            // Reached only with status 0. After a failed load the file stays, so a later attempt
            // still has the full properties.
            FileUtils::removeFile(hiddenSinkPath());
        }
    } else if (const auto device = virtualDevice()) {
        status = hideSink(device->id());
    }
    NvLog::i("Driver Shown value: " + std::string(shown ? "true" : "false") + ", st:" + std::to_string(status));
}

bool Driver::isShown() { return virtualDevice().has_value(); }

// Takes the first line that starts with the marker and trims the rest: "# version: 1.2" gives
// "1.2". If only blanks follow the marker, the search ends with nullopt.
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

// Uses the first line that has module-null-sink followed by a usable sink_name; a line that fails
// a test is passed over. For example, module-null-sink sink_name=v1
// sink_properties=device.description="My Mic" gives uid v1 and description My Mic.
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
        // The name ends at the first character outside this set. A quote right after the equals
        // sign therefore gives an empty name, and the line is skipped.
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
            // Steps over the opening quotes, escaped or not, as nested quoting puts several in a
            // row. Once a double quote was seen, blanks belong to the value and it ends at the
            // next double quote or backslash; a bare value ends at a blank or quote.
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

// Read on each call, so a drop-in that is installed or removed while the program runs is noticed.
std::optional<Driver::SinkOfDropIn> Driver::dropInSink() {
    const auto text = nvfile::readWholeFile(AudioEnv::getInstance().installedPath());
    return text ? sinkOfDropIn(*text) : std::nullopt;
}

bool Driver::isInstalled() { return dropInSink().has_value(); }

bool Driver::canBeShown() { return hiddenSink().has_value() || isInstalled(); }

// Empty while the device is absent, even if a version is already remembered. The first version
// found is kept for the life of the process, and the installed file is asked before the shipped
// one.
std::string Driver::getVersion() {
    if (!virtualDevice()) return {};
    {
        // Released before the files are read. Two threads may then both read them, and each stores
        // what it found.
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
    // Fetched while the sink still exists, because the new sink must get the same uid after the
    // old one is unloaded.
    const auto uid = knownUid();
    if (!device || !uid) {
        NvLog::w("Driver reName INVALID!!!");
        return;
    }
    // The server takes a sink's description at its creation: the sink is made again, keeping its id.
    const auto d = AudioSystem::shared().deviceById(device->id());
    // An owner of 0xFFFFFFFF is PulseAudio's invalid index: no module made the sink, so there is
    // nothing to unload and load again.
    int status = d && d->ownerModule != 0xFFFFFFFFu ? AudioSystem::shared().unloadModule(d->ownerModule) : -PA_ERR_NOTSUPPORTED;
    // Loaded only once the unload has succeeded, or two sinks would ask for the same name.
    if (status == 0) status = loadSink(*uid, name.empty() ? virtualAudioName : name);
    NvLog::i("Driver reName value: " + name + ", st:" + std::to_string(status));
}
