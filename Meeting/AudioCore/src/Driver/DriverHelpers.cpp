/*
 * Holds helpers around the virtual device: a filter for output devices, text notifications over
 * the D-Bus session bus, client records read from JSON, and volume conversions. SimpleXPC keeps
 * its state in a shared object that its signal subscription owns too, so a callback still under
 * way can outlive the SimpleXPC. A signal passes the check of its sender and of its type before
 * the handler gets the text.
 */
#include "AudioCore/DriverHelpers.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <map>
#include <mutex>

#include "AudioCore/Driver.h"
#include "NvCommonLib/MainQueue.h"
#include "NvCommonLib/NvLog.h"

// ---- Outputs ----

const std::vector<TransportType>& Outputs::supportedTransports() {
    // The order matters: isPreferred picks entries by position, so a new kind belongs at the end.
    static const std::vector<TransportType> kinds = {
        TransportType::aggregate, TransportType::builtIn,     TransportType::usb,  TransportType::bluetooth,
        TransportType::bluetoothLE, TransportType::hdmi,      TransportType::displayPort, TransportType::pci,
        TransportType::fireWire,  TransportType::airPlay,     TransportType::avb,  TransportType::thunderbolt,
    };
    return kinds;
}

bool Outputs::isSupported(const AudioDevice& device) {
    const auto& kinds = supportedTransports();
    const auto& t = device.transportType();
    // A device without a transport type is refused here, which lets isPreferred dereference
    // transportType() after this check.
    if (!t || std::find(kinds.begin(), kinds.end(), *t) == kinds.end()) return false;
    if (device.isInputOnly()) return false;
    return device.name().find("CADefaultDeviceAggregate") == std::string::npos;
}

bool Outputs::isPreferred(const AudioDevice& device) {
    if (!isSupported(device)) return false;
    const auto& kinds = supportedTransports();
    // The end is exclusive, so these are entries 1, 2 and 3: built-in, USB and Bluetooth.
    const std::vector<TransportType> preferred(kinds.begin() + 1, kinds.begin() + 4);
    return std::find(preferred.begin(), preferred.end(), *device.transportType()) != preferred.end();
}

std::vector<AudioDevice> Outputs::allowedOutputs() {
    std::vector<AudioDevice> out;
    for (const AudioDevice& d : AudioDevice::allOutputDevices()) {
        if (isSupported(d)) out.push_back(d);
    }
    return out;
}

// ---- SimpleXPC ----

struct SimpleXPC::Shared {
    // Guards handler and trusted. connection and subscription are used by start, stop and post
    // without it.
    std::mutex lock;
    std::function<void(const std::string&)> handler;
    GDBusConnection* connection = nullptr;
    guint subscription = 0;
    std::map<std::string, bool> trusted;  // unique names never come back, so a verdict stands

    // Whether the sender runs as this user.
    bool senderTrusted(GDBusConnection* c, const char* sender) {
        if (!sender) return false;
        {
            std::lock_guard lk(lock);
            if (auto it = trusted.find(sender); it != trusted.end()) return it->second;
        }
        // Stays false if the call fails or takes longer than its 2000 ms, and that verdict is
        // remembered like any other.
        bool ok = false;
        // Made without the lock, so start and stop need not wait for the bus. Two callbacks may
        // ask about one sender at once and store the answer twice.
        GVariant* reply = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "GetConnectionUnixUser",
                                                      g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"),
                                                      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (reply) {
            guint32 uid = 0;
            g_variant_get(reply, "(u)", &uid);
            ok = uid == static_cast<guint32>(::getuid());
            g_variant_unref(reply);
        }
        std::lock_guard lk(lock);
        trusted[sender] = ok;
        return ok;
    }

    static void onSignal(GDBusConnection* c, const gchar* sender, const gchar*, const gchar*, const gchar* name,
                         GVariant* parameters, gpointer userData) {
        // This copy keeps the state alive until the call returns, even if the subscription and its
        // own pointer go meanwhile.
        auto self = *static_cast<std::shared_ptr<Shared>*>(userData);
        gchar* printed = g_variant_print(parameters, TRUE);
        NvLog::i(std::string("xpc onReceivedNotification: ") + (name ? name : "") + " " + (sender ? sender : "") + " " +
                 (printed ? printed : ""));
        g_free(printed);
        if (!self->senderTrusted(c, sender)) {
            NvLog::w(std::string("xpc notification from another user dropped: ") + (sender ? sender : ""));
            return;
        }
        // g_variant_get requires the format to match the value's type, so other parameters must be
        // turned away first.
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)"))) return;
        const gchar* text = nullptr;
        // With & the text is borrowed from parameters: it must not be freed and lasts only as long
        // as they do.
        g_variant_get(parameters, "(&s)", &text);
        NvLog::i(std::string("xpc receivedHandler: ") + text);
        std::function<void(const std::string&)> handler;
        {
            std::lock_guard lk(self->lock);
            // Copied so that it can run outside the lock; a handler that calls start or stop would
            // otherwise deadlock on the non-recursive mutex.
            handler = self->handler;
        }
        if (handler) handler(text);
    }
};

SimpleXPC::SimpleXPC() : mShared(std::make_shared<Shared>()) {}

SimpleXPC::~SimpleXPC() {
    // Unsubscribing needs the connection, so its reference is given up only afterwards.
    stop();
    if (mShared->connection) g_object_unref(mShared->connection);
}

bool SimpleXPC::start(std::function<void(const std::string&)> handler) {
    // Drops an earlier subscription, or a second start would deliver each signal twice.
    stop();
    if (!mShared->connection) mShared->connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!mShared->connection) return false;
    {
        std::lock_guard lk(mShared->lock);
        // Set before subscribing, so the first signal already finds a handler.
        mShared->handler = std::move(handler);
    }
    // The null sender lets signals from all connections in; senderTrusted sorts them later. The
    // user data is a shared_ptr on the heap, which GLib deletes through the last argument when it
    // is done with the subscription.
    mShared->subscription = g_dbus_connection_signal_subscribe(
        mShared->connection, nullptr, INTERFACE, NOTIFICATION_NAME, OBJECT_PATH, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        &Shared::onSignal, new std::shared_ptr<Shared>(mShared),
        [](gpointer p) { delete static_cast<std::shared_ptr<Shared>*>(p); });
    return true;
}

void SimpleXPC::stop() {
    {
        std::lock_guard lk(mShared->lock);
        // Cleared first, so a signal arriving during the unsubscribe finds no handler. A callback
        // that has already copied it may still run it.
        mShared->handler = nullptr;
    }
    if (mShared->subscription) {
        g_dbus_connection_signal_unsubscribe(mShared->connection, mShared->subscription);
        mShared->subscription = 0;
    }
}

// Works without start: it connects by itself when needed and keeps the connection. The result
// tells whether the signal was accepted for sending, not whether somebody received it.
bool SimpleXPC::post(const std::string& text) {
    if (!mShared->connection) mShared->connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!mShared->connection) return false;
    const gboolean ok = g_dbus_connection_emit_signal(mShared->connection, nullptr, OBJECT_PATH, INTERFACE,
                                                      NOTIFICATION_NAME, g_variant_new("(s)", text.c_str()), nullptr);
    // Emitting only queues the message; the flush pushes it out before the return, so the process
    // may exit right after.
    g_dbus_connection_flush_sync(mShared->connection, nullptr, nullptr);
    return ok;
}

bool SimpleXPC::sendNoDataWriter() { return post(R"({"cmd":"driver_NoDataWriter"})"); }
bool SimpleXPC::sendNoDataReader() { return post(R"({"cmd":"driver_NoDataReader"})"); }

// ---- EQMClient ----

EQMClient::EQMClient(std::uint32_t clientId, std::int32_t processId, std::optional<std::string> bundleId, float)
    : clientId(clientId), processId(processId), bundleId(std::move(bundleId)) {}

EQMClient EQMClient::fromRecord(std::uint32_t clientId, std::int32_t processId, bool, std::optional<std::string> bundleId) {
    return EQMClient(clientId, processId, std::move(bundleId), 0);
}

// Wants integers for both ids and a number for volume, else nullopt. A bundleId that is absent or
// not a string just stays unset.
std::optional<EQMClient> EQMClient::fromDictionary(const nlohmann::json& d) {
    if (!d.is_object()) return std::nullopt;
    const auto client = d.find("clientId");
    const auto process = d.find("processId");
    const auto volume = d.find("volume");
    if (client == d.end() || !client->is_number_integer() || process == d.end() || !process->is_number_integer() ||
        volume == d.end() || !volume->is_number()) {
        return std::nullopt;
    }
    // A parsed number without a minus sign is stored as unsigned, so the upper limit is tested
    // there: 4294967295 passes and 4294967296 is refused, where the cast below would wrap it to 0.
    if (client->is_number_unsigned() ? client->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()
                                      : client->get<std::int64_t>() < 0) {
        return std::nullopt;
    }
    // The same for the signed range, which allows -2147483648 to 2147483647.
    if (process->is_number_unsigned() ? process->get<std::uint64_t>() > std::numeric_limits<std::int32_t>::max()
                                       : (process->get<std::int64_t>() < std::numeric_limits<std::int32_t>::min() ||
                                          process->get<std::int64_t>() > std::numeric_limits<std::int32_t>::max())) {
        return std::nullopt;
    }
    std::optional<std::string> bundle;
    if (const auto b = d.find("bundleId"); b != d.end() && b->is_string()) bundle = b->get<std::string>();
    return EQMClient(static_cast<std::uint32_t>(client->get<std::int64_t>()),
                     static_cast<std::int32_t>(process->get<std::int64_t>()), bundle, volume->get<float>());
}

nlohmann::json EQMClient::dictionary() const {
    nlohmann::json d = {{"clientId", clientId}, {"processId", processId}};
    if (bundleId) d["bundleId"] = *bundleId;
    return d;
}

bool EQMClient::isAppClient() const { return bundleId && *bundleId == kAppBundleIdentifier; }

// ---- VolumeConverter ----

namespace {
constexpr float kFloorDecibels = -96.0f;
// The same point as the decibel floor, 20 * -4.8 = -96, or a gain of about 0.0000158. The two
// constants must change together.
const float kFloorGain = std::pow(10.0f, -4.8f);
}  // namespace

float VolumeConverter::gainToDecibels(float gain) {
    // Catches 0 and negative gains, for which log10 has no finite result. NaN fails every
    // comparison and needs its own test. Above the floor, 1 gives 0 dB and 0.5 about -6.
    if (std::isnan(gain) || gain <= kFloorGain) return kFloorDecibels;
    return 20.0f * std::log10(gain);
}

float VolumeConverter::decibelsToGain(float decibels) {
    // The floor gives 0 instead of its tiny gain, so the lowest position is true silence.
    if (std::isnan(decibels) || decibels <= kFloorDecibels) return 0.0f;
    return std::pow(10.0f, decibels / 20.0f);
}

// Position is linear in decibels: 0 dB gives 1, -48 dB gives 0.5 and the floor gives 0. A gain
// above 1 gives a position above 1, as nothing is clamped.
float VolumeConverter::gainToPosition(float gain) { return (gainToDecibels(gain) + 96.0f) / 96.0f; }

// Undoes gainToPosition above the floor: 0.5 gives -48 dB, a gain of about 0.004.
float VolumeConverter::positionToGain(float position) { return decibelsToGain(position * 96.0f - 96.0f); }

float VolumeConverter::positionToCurveGain(float position) {
    // The curve does not reach 0 by itself: exp(-4) is about 0.018, which would still be heard.
    // From there it rises to about 0.135 at 0.5 and to 1 at 1.
    if (position == 0.0f) return 0.0f;
    return std::exp(4.0f * position - 4.0f);
}

// ---- utilities ----

double mapLinear(double x, double a, double b, double c, double d) { return (x - a) * (d - c) / (b - a) + c; }

void delay(std::uint32_t milliseconds, std::function<void()> action) {
    MainQueue::postDelayed(std::chrono::milliseconds(milliseconds), std::move(action));
}
