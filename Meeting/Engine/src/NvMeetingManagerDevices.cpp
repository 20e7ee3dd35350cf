// Device arrival and removal, detection and device change handling of the meeting engine.
// Placeholder bodies: the device check finds nothing and the listeners are not registered yet.
#include "Engine/NvMeetingManager.h"

void NvMeetingManager::deviceListAdd(const Devices&, const Devices&) {}
void NvMeetingManager::deviceListRemove(const Devices&, const Devices&) {}
void NvMeetingManager::btDisconnect() {}
void NvMeetingManager::btConnected(const std::string&) {}
SupDeviceModelRef NvMeetingManager::getCurrentSupportDevice() { return nullptr; }
std::optional<std::string> NvMeetingManager::getMicDeviceName() { return std::nullopt; }
bool NvMeetingManager::isDeviceConnect() { return false; }
std::optional<std::string> NvMeetingManager::bluetoothDeviceName() { return std::nullopt; }
std::optional<std::string> NvMeetingManager::cacheBluetoothDeviceName() { return std::nullopt; }

std::pair<bool, SupDeviceModelRef> NvMeetingManager::checkSupportDevice(const std::optional<std::string>&) {
    return {false, nullptr};
}
bool NvMeetingManager::isBluetoothDevice(const std::optional<std::string>&) { return false; }
bool NvMeetingManager::isCachedBluetoothDevice(const std::optional<std::string>&) { return false; }
bool NvMeetingManager::isSameDevice(const std::optional<AudioDevice>&, const std::optional<AudioDevice>&) {
    return false;
}
void NvMeetingManager::checkDevice() {}
SupDeviceModelRef NvMeetingManager::findSupportDevice(const std::string&, const SupportDeviceList&) { return nullptr; }
bool NvMeetingManager::isSupportDevice(const std::string&) { return false; }
bool NvMeetingManager::isBluetoothConnected() { return false; }
void NvMeetingManager::clearStaleAggregateDevices(const Devices&) {}

void NvMeetingManager::addOutputChangedListener() {}
void NvMeetingManager::addInputChangedListener() {}
void NvMeetingManager::addDeviceListChangedListener() {}
void NvMeetingManager::outputChanged(const std::optional<AudioDevice>&) {}
void NvMeetingManager::inputChanged(const std::optional<AudioDevice>&) {}
void NvMeetingManager::onDeviceListChanged(const Devices&, const Devices&) {}
void NvMeetingManager::audioDeviceDidChanged(const Devices&, const Devices&) {}
