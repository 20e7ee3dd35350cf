#pragma once
// Small pieces shared by the kit's sockets and facade.
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "NvPlatformNet/NvWebSocketClient.h"

namespace kitsupport {

// The events of one connection of a socket; those of a connection the socket has since replaced
// (its generation moved on) are dropped. Events the owner has no handler for are ignored.
template <class Owner>
struct ConnectionEvents : NvWebSocketListener {
    std::weak_ptr<Owner> owner;
    std::uint64_t generation = 0;

    std::shared_ptr<Owner> current() const {
        auto o = owner.lock();
        return o && o->mConnGen == generation ? o : nullptr;
    }
    void onConnected() override {
        if (auto o = current()) o->onConnected();
    }
    void onDisconnected(const std::optional<std::string>& error) override {
        if (auto o = current()) o->onDisconnected(error);
    }
    void onText(const std::string& text) override {
        if (auto o = current()) o->onText(text);
    }
    void onBinary(const std::string& data) override {
        if constexpr (requires(Owner& x) { x.onBinary(data); }) {
            if (auto o = current()) o->onBinary(data);
        }
    }
    void onUpgradeRequest(const std::string& request) override {
        if constexpr (requires(Owner& x) { x.onUpgradeRequest(request); }) {
            if (auto o = current()) o->onUpgradeRequest(request);
        }
    }
    void onUpgradeResponse(const std::string& response) override {
        if constexpr (requires(Owner& x) { x.onUpgradeResponse(response); }) {
            if (auto o = current()) o->onUpgradeResponse(response);
        }
    }
};

// "2024-05-01 08:12:31 +0000": how log lines show an instant.
inline std::string dateText(std::chrono::system_clock::time_point t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
    return buf;
}

}  // namespace kitsupport
