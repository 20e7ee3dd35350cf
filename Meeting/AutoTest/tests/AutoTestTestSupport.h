/*
 * Gives tests a plain blocking TCP connection with deadlines on its reads. A frame is the text
 * between '^' and '$'. frames and closedByServer both wait by calling readSome, which adds
 * incoming bytes to mBuffer and moves finished frames to mFrames. Frames that arrive during a wait
 * for the close are therefore kept for a later call to frames.
 */
#pragma once
// A loopback client of the command server that sends bytes and collects framed replies.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace autotest_test {

class Client {
public:
    explicit Client(std::uint16_t port) {
        mFd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(mFd);
            // -1 marks a failed connection: connected turns false and the destructor has nothing
            // to close.
            mFd = -1;
        }
    }
    ~Client() {
        if (mFd >= 0) ::close(mFd);
    }
    // A copy would close the same descriptor a second time.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return mFd >= 0; }
    bool send(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            // send may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to
            // a closed connection into an error result; otherwise SIGPIPE would end the whole test
            // process.
            const ssize_t n = ::send(mFd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Reads until `count` frames are in or the time is up; the frames' texts without the marks.
    std::vector<std::string> frames(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (mFrames.size() < count && std::chrono::steady_clock::now() < end && !mClosed) readSome(end);
        // May return fewer than count after a time-out or a close. Surplus frames stay queued:
        // with two in and count 1, the first is returned and the second waits for the next call.
        std::vector<std::string> out(mFrames.begin(), mFrames.begin() + static_cast<long>(std::min(count, mFrames.size())));
        mFrames.erase(mFrames.begin(), mFrames.begin() + static_cast<long>(out.size()));
        return out;
    }
    // Waits for the server to close the connection.
    bool closedByServer(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!mClosed && std::chrono::steady_clock::now() < end) readSome(end);
        return mClosed;
    }

private:
    void readSome(std::chrono::steady_clock::time_point end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{mFd, POLLIN, 0};
        // The remaining time is held at 0 or above, because a negative time-out would make poll
        // wait for ever.
        if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) return;
        char chunk[65536];
        const ssize_t n = ::recv(mFd, chunk, sizeof chunk, 0);
        // 0 is an orderly close and a negative value an error such as a reset; both count as
        // closed.
        if (n <= 0) {
            mClosed = true;
            return;
        }
        mBuffer.append(chunk, static_cast<std::size_t>(n));
        for (;;) {
            const auto head = mBuffer.find('^');
            // The tail is looked for from the head on, so a '$' in stray text before it is passed
            // over. "x^a$^b" yields "a" and leaves "^b" for the next read to complete.
            const auto tail = mBuffer.find('$', head == std::string::npos ? 0 : head);
            if (head == std::string::npos || tail == std::string::npos) break;
            mFrames.push_back(mBuffer.substr(head + 1, tail - head - 1));
            mBuffer.erase(0, tail + 1);
        }
    }

    int mFd = -1;
    bool mClosed = false;
    std::string mBuffer;
    std::vector<std::string> mFrames;
};

}  // namespace autotest_test
