#pragma once
// The auto-test command server: TCP on 127.0.0.1 (port 12587), one client at a time (a new one
// replaces the one held), frames "^" <JSON> "$" both ways. Only a client whose socket belongs to
// this user is served; others are closed at once. Bytes are kept per connection and cut into frames
// there, so a frame split anywhere (also inside a UTF-8 character) arrives whole; a connection that
// holds more than 1 MiB without a frame is closed. The server runs its own thread and main context;
// `ack` may be called from any thread and writes in call order.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AutoTest/AutoTestExport.h"

class AutoTestCommander;
class AutoTestManager;

class MEETINGAUTOTEST_EXPORT AutoTestSocketServer {
public:
    static constexpr std::uint16_t PORT = 12587;
    static constexpr std::size_t MAX_BUFFERED_BYTES = 1024 * 1024;

    // `port` 0 picks a free port (tests); the interpreter sets the flags of `manager` (the shared one
    // when none is given).
    explicit AutoTestSocketServer(std::uint16_t port = PORT, AutoTestManager* manager = nullptr);
    ~AutoTestSocketServer();
    AutoTestSocketServer(const AutoTestSocketServer&) = delete;
    AutoTestSocketServer& operator=(const AutoTestSocketServer&) = delete;

    // Gives the interpreter its reply callback and listens; false (logged) when the port cannot be
    // opened. Once.
    bool start();
    // Writes one reply, framed, to the current client; dropped without a client. Any thread.
    void ack(const std::string& reply);

    AutoTestCommander& commander() { return *mAutoTestCommander; }
    // The port listened on (after start).
    std::uint16_t port() const;

    // The owner of a local TCP connection from its peer's port to ours, from the kernel's tables
    // (the files given, /proc/net/tcp and tcp6 by default); -1 when not found.
    static long ownerOfLocalConnection(std::uint16_t peerPort, std::uint16_t localPort,
                                       const std::vector<std::string>& tables = {"/proc/net/tcp", "/proc/net/tcp6"});
    // The log form of a reply: the value of "token" masked.
    static std::string maskedForLog(const std::string& reply);

    struct State;

private:
    std::shared_ptr<AutoTestCommander> mAutoTestCommander;
    std::shared_ptr<State> mState;
};
