/*
 * Serves one test client at a time over loopback TCP, passing its frames to the commander and
 * writing replies back. start launches a thread with its own GLib main context, where accepting,
 * reading and writing all happen. Received bytes are buffered, cut into frames and given to the
 * commander, whose replies come back through ack into an outbox and are written one by one. ack
 * may run on another thread, so the outbox has a lock. Pending reads and writes hold the shared
 * state weakly and carry a generation number, which shows whether their connection is still the
 * current one.
 */
#include "AutoTest/AutoTestSocketServer.h"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "AutoTest/AutoTestCommander.h"
#include "NvCommonLib/NvLog.h"

// Everything below runs on the server's own thread (its main context), except ack's queueing.
struct AutoTestSocketServer::State {
    // With 0 the system picks a free port; the one really bound is then found in port.
    std::uint16_t requestedPort = PORT;
    std::atomic<std::uint16_t> port{0};
    std::shared_ptr<AutoTestCommander> commander;

    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;
    GSocketService* service = nullptr;

    // The held client and its bytes not yet cut into frames; the generation tells a replaced
    // connection's late reads apart.
    GSocketConnection* client = nullptr;
    std::uint64_t generation = 0;
    std::string buffer;
    std::size_t scanned = 0;  // bytes of the buffer already looked at
    // The head marks since the last tail mark, the newest last: the newest heads the frame being
    // received, and once that frame is cut the one before it heads the next again.
    std::vector<std::size_t> heads;
    char readBuffer[4096];

    std::mutex outboxLock;
    std::deque<std::string> outbox;
    // True from the moment ack schedules a drain until writeNext finds the outbox empty. Guarded
    // by outboxLock, it keeps ack from scheduling a second drain meanwhile.
    bool drainScheduled = false;
    // A frame is being written to the client (no time-out: a client that reads late still gets it).
    bool writeBusy = false;

    std::atomic<bool> running{false};

    ~State() {
        if (loop) g_main_loop_unref(loop);
        if (context) g_main_context_unref(context);
    }
};

namespace {

using State = AutoTestSocketServer::State;

struct ReadTag {
    std::weak_ptr<State> state;
    std::uint64_t generation;
};

// Drops the held client together with everything that belongs to its byte stream. Queued replies
// stay in the outbox.
void closeClient(State& s) {
    if (!s.client) return;
    g_io_stream_close(G_IO_STREAM(s.client), nullptr, nullptr);
    g_object_unref(s.client);
    s.client = nullptr;
    s.buffer.clear();
    s.scanned = 0;
    s.heads.clear();
    // Has to be cleared here, because the old connection's onWritten stops at the generation check
    // without clearing it and no further reply would be written.
    s.writeBusy = false;
    // Makes reads and writes still pending on the old connection recognizable as outdated.
    ++s.generation;
}

void startRead(const std::shared_ptr<State>& s);
void writeNext(const std::shared_ptr<State>& s);

// Cuts every whole frame out of the connection's bytes: a head mark, no mark, a tail mark (the
// first such run); bytes around it stay. Each frame is decoded on its own. Bytes already looked at
// are not scanned again, and the bytes left around cut frames are never scanned twice either.
void cutFrames(State& s) {
    std::size_t i = s.scanned;
    while (i < s.buffer.size()) {
        const char c = s.buffer[i];
        if (c == '^') {
            s.heads.push_back(i);
        } else if (c == '$') {
            if (s.heads.empty()) {
                // A tail mark without an open head belongs to no frame and stays in the buffer as
                // ordinary bytes.
                ++i;
                continue;
            }
            const std::size_t head = s.heads.back();
            // Only the newest head is used up, so an older one can still open a frame. In
            // "^a^b$c$" the first cut is "^b$", which leaves "^ac$", and that is cut next.
            s.heads.pop_back();
            std::string frame = s.buffer.substr(head, i - head + 1);
            // Only bytes not yet looked at follow the frame.
            s.buffer.erase(head, i - head + 1);
            // After the erase the byte that followed the frame stands at head. In "ab^{}$cd" the
            // frame covers positions 2 to 5, the buffer becomes "abcd" and scanning goes on at 2
            // with "c".
            i = head;
            if (!g_utf8_validate(frame.data(), static_cast<gssize>(frame.size()), nullptr)) {
                NvLog::w("AutoTestSocketServer recv<<<: a frame that is not UTF-8 is dropped");
                continue;
            }
            NvLog::i("AutoTestSocketServer recv<<<: " + frame);
            // The frame is passed on with its marks, which the commander needs to find it and then
            // strips.
            s.commander->receive(frame);
            continue;
        }
        ++i;
    }
    s.scanned = s.buffer.size();
}

void onRead(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ReadTag> tag(static_cast<ReadTag*>(data));
    GError* error = nullptr;
    // Called before the generation check, so the result and error of an outdated read are
    // collected and freed too.
    const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
    auto s = tag->state.lock();
    if (!s || tag->generation != s->generation) {
        if (error) g_error_free(error);
        return;
    }
    // Zero means the client closed its side; a negative count comes with an error.
    if (n <= 0) {
        if (error) {
            NvLog::w(std::string("AutoTestSocketServer read error: ") + error->message);
            g_error_free(error);
        } else {
            NvLog::i("AutoTestSocketServer client closed the connection");
        }
        closeClient(*s);
        return;
    }
    s->buffer.append(s->readBuffer, static_cast<std::size_t>(n));
    cutFrames(*s);
    // Tested after cutting, so complete frames do not count toward the limit, only bytes left
    // over.
    if (s->buffer.size() > AutoTestSocketServer::MAX_BUFFERED_BYTES) {
        NvLog::w("AutoTestSocketServer: more than 1 MiB without a frame, closing the connection");
        closeClient(*s);
        return;
    }
    // The next read starts only now, when the bytes in readBuffer have been copied out and may be
    // overwritten.
    startRead(s);
}

void startRead(const std::shared_ptr<State>& s) {
    if (!s->client) return;
    GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(s->client));
    // The read owns the tag until onRead takes it over.
    g_input_stream_read_async(in, s->readBuffer, sizeof s->readBuffer, G_PRIORITY_DEFAULT, nullptr, onRead,
                              new ReadTag{s, s->generation});
}

std::uint16_t portOf(GSocketAddress* address) {
    if (!address || !G_IS_INET_SOCKET_ADDRESS(address)) return 0;
    return g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(address));
}

struct IncomingContext {
    std::weak_ptr<State> state;
};

// Admits a connection only if its other end belongs to the same user, and lets it replace the
// client held so far. TRUE tells GLib the signal has been handled.
gboolean onIncoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
    auto s = static_cast<IncomingContext*>(data)->state.lock();
    if (!s) return TRUE;
    GSocketAddress* remote = g_socket_connection_get_remote_address(connection, nullptr);
    GSocketAddress* local = g_socket_connection_get_local_address(connection, nullptr);
    const std::uint16_t peerPort = portOf(remote);
    const std::uint16_t localPort = portOf(local);
    std::string host;
    if (remote && G_IS_INET_SOCKET_ADDRESS(remote)) {
        gchar* text = g_inet_address_to_string(g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(remote)));
        host = text ? text : "";
        g_free(text);
    }
    if (remote) g_object_unref(remote);
    if (local) g_object_unref(local);

    // Loopback is open to every user of the machine, so the address alone does not show who
    // connects; the kernel's socket table does. An owner that cannot be found comes back as -1 and
    // is refused too.
    const long owner = AutoTestSocketServer::ownerOfLocalConnection(peerPort, localPort);
    if (owner != static_cast<long>(::getuid())) {
        NvLog::w("AutoTestSocketServer refused [" + host + ":" + std::to_string(peerPort) + "]: not this user's connection");
        g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
        return TRUE;
    }
    // Closed first, so the generation has moved on before the new client's first read is tagged.
    closeClient(*s);
    // The signal only lends the connection; this reference keeps it open after the handler
    // returns, and closeClient releases it.
    s->client = G_SOCKET_CONNECTION(g_object_ref(connection));
    NvLog::i("AutoTestSocketServer didAcceptNewSocket [" + host + ":" + std::to_string(peerPort) + "]");
    startRead(s);
    writeNext(s);
    return TRUE;
}

// The frame lives with its write until the write ends.
struct WriteTag {
    std::weak_ptr<State> state;
    std::uint64_t generation;
    std::string frame;
};

void onWritten(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<WriteTag> tag(static_cast<WriteTag*>(data));
    GError* error = nullptr;
    const bool ok = g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, nullptr, &error);
    auto s = tag->state.lock();
    if (!s || tag->generation != s->generation) {
        if (error) g_error_free(error);
        // The connection was replaced meanwhile: what is queued goes to the one held now.
        if (s) writeNext(s);
        return;
    }
    s->writeBusy = false;
    if (!ok) {
        NvLog::w(std::string("AutoTestSocketServer write error: ") + (error ? error->message : "unknown"));
        if (error) g_error_free(error);
        // With the client gone, the call below discards what is still queued.
        closeClient(*s);
    }
    writeNext(s);
}

// Writes the queued replies one after another, in call order; a reply queued while no client is held
// is dropped.
void writeNext(const std::shared_ptr<State>& s) {
    // A started write sets writeBusy and so ends the loop; onWritten clears it and calls again for
    // the next reply.
    while (!s->writeBusy) {
        auto tag = std::make_unique<WriteTag>(WriteTag{s, s->generation, {}});
        {
            std::lock_guard lock(s->outboxLock);
            if (s->outbox.empty()) {
                // Cleared under the same lock that found the outbox empty. Otherwise ack could add
                // a reply in between, see the flag still set and leave that reply without a drain.
                s->drainScheduled = false;
                return;
            }
            tag->frame = std::move(s->outbox.front());
            s->outbox.pop_front();
        }
        if (!s->client) continue;
        s->writeBusy = true;
        GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(s->client));
        const std::string& frame = tag->frame;
        // The frame lives inside the heap tag, so its bytes stay in place after release() until
        // onWritten frees the tag.
        g_output_stream_write_all_async(out, frame.data(), frame.size(), G_PRIORITY_DEFAULT, nullptr, onWritten,
                                        tag.release());
    }
}

gboolean drainOutbox(gpointer data) {
    if (auto s = static_cast<std::weak_ptr<State>*>(data)->lock()) writeNext(s);
    return G_SOURCE_REMOVE;
}

void deleteWeakState(gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); }

std::uint32_t parseHex(const std::string& text) {
    try {
        return static_cast<std::uint32_t>(std::stoul(text, nullptr, 16));
    } catch (...) {
        // Larger than any 16-bit port, so unreadable text cannot match one.
        return 0xFFFFFFFFu;
    }
}

}  // namespace

AutoTestSocketServer::AutoTestSocketServer(std::uint16_t port, AutoTestManager* manager)
    : mAutoTestCommander(std::make_shared<AutoTestCommander>(manager)), mState(std::make_shared<State>()) {
    mState->requestedPort = port;
    mState->commander = mAutoTestCommander;
}

AutoTestSocketServer::~AutoTestSocketServer() {
    // Tear the service down on its own thread, then stop the loop (the state's end joins it).
    if (mState->context && mState->thread.joinable()) {
        std::promise<void> done;
        // The job holds the state by shared pointer, but the promise lies on this stack; the wait
        // below keeps it alive until the job has set it.
        auto* job = new std::pair<std::shared_ptr<State>, std::promise<void>*>(mState, &done);
        g_main_context_invoke(
            mState->context,
            [](gpointer data) -> gboolean {
                std::unique_ptr<std::pair<std::shared_ptr<State>, std::promise<void>*>> j(
                    static_cast<std::pair<std::shared_ptr<State>, std::promise<void>*>*>(data));
                State& s = *j->first;
                // The client and service are closed on the thread whose callbacks use them, so
                // none of these runs at the same moment.
                closeClient(s);
                if (s.service) {
                    g_socket_service_stop(s.service);
                    g_socket_listener_close(G_SOCKET_LISTENER(s.service));
                    g_object_unref(s.service);
                    s.service = nullptr;
                }
                g_main_loop_quit(s.loop);
                j->second->set_value();
                return G_SOURCE_REMOVE;
            },
            job);
        done.get_future().wait();
        mState->thread.join();
    }
    // The callback holds a plain this, and the commander is shared and may outlive the server.
    mAutoTestCommander->setRespCallback({});
}

std::uint16_t AutoTestSocketServer::port() const { return mState->port.load(); }

bool AutoTestSocketServer::start() {
    std::weak_ptr<State> weak = mState;
    mAutoTestCommander->setRespCallback([weak, this](const std::string& reply) {
        if (weak.lock()) ack(reply);
    });
    // A second call starts no new thread and reports whether the first one got its port.
    if (mState->thread.joinable()) return mState->port.load() != 0;

    mState->context = g_main_context_new();
    mState->loop = g_main_loop_new(mState->context, FALSE);
    std::promise<bool> listening;
    auto result = listening.get_future();
    std::shared_ptr<State> s = mState;
    // The promise may be captured by reference because start waits for its value before returning,
    // and the thread does not use it after setting it.
    mState->thread = std::thread([s, &listening] {
        // GLib delivers asynchronous results to the context that is the thread's default when the
        // operation starts, so this must come before the service is created.
        g_main_context_push_thread_default(s->context);
        s->service = g_socket_service_new();
        GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
        GSocketAddress* address = g_inet_socket_address_new(loopback, s->requestedPort);
        GSocketAddress* bound = nullptr;
        GError* error = nullptr;
        const bool ok = g_socket_listener_add_address(G_SOCKET_LISTENER(s->service), address, G_SOCKET_TYPE_STREAM,
                                                      G_SOCKET_PROTOCOL_TCP, nullptr, &bound, &error);
        g_object_unref(address);
        g_object_unref(loopback);
        if (!ok) {
            NvLog::e(std::string("AutoTestSocketServer accept error: ") + (error ? error->message : "unknown"));
            if (error) g_error_free(error);
            g_object_unref(s->service);
            s->service = nullptr;
            listening.set_value(false);
        } else {
            // Taken from the bound address, since the requested port may be 0.
            s->port = portOf(bound);
            g_object_unref(bound);
            g_signal_connect_data(s->service, "incoming", G_CALLBACK(onIncoming), new IncomingContext{s},
                                  [](gpointer data, GClosure*) { delete static_cast<IncomingContext*>(data); },
                                  GConnectFlags(0));
            g_socket_service_start(s->service);
            NvLog::i("AutoTestSocketServer accept ");
            // Set before start is released, so a reply sent right after start returns is not
            // dropped by ack.
            s->running = true;
            listening.set_value(true);
        }
        // Runs even if the port could not be bound, so the destructor's job still finds a loop to
        // run on.
        g_main_loop_run(s->loop);
        s->running = false;
        closeClient(*s);
        if (s->service) {
            g_socket_service_stop(s->service);
            g_object_unref(s->service);
            s->service = nullptr;
        }
        g_main_context_pop_thread_default(s->context);
    });
    return result.get();
}

void AutoTestSocketServer::ack(const std::string& reply) {
    // Only the log line is masked; the client receives the reply unchanged.
    NvLog::i("AutoTestSocketServer ack>>>: " + maskedForLog(reply));
    if (!mState->running.load()) return;
    bool schedule = false;
    {
        std::lock_guard lock(mState->outboxLock);
        // buildResponse has escaped both marks inside the reply, so these two are the only ones in
        // the frame.
        mState->outbox.push_back("^" + reply + "$");
        if (!mState->drainScheduled) {
            mState->drainScheduled = schedule = true;
        }
    }
    if (schedule) {
        // The weak pointer is allocated for this one drain, and deleteWeakState frees it when GLib
        // drops the source.
        g_main_context_invoke_full(mState->context, G_PRIORITY_DEFAULT, drainOutbox, new std::weak_ptr<State>(mState),
                                   deleteWeakState);
    }
}

// Returns the user id owning the client's end of a local connection, or -1 if no line matches or
// the id cannot be read.
long AutoTestSocketServer::ownerOfLocalConnection(std::uint16_t peerPort, std::uint16_t localPort,
                                                  const std::vector<std::string>& tables) {
    // Lines: "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...",
    // addresses as <hex address>:<hex port>. The peer's socket is the one whose local port is the
    // peer's port and whose remote port is ours.
    for (const auto& table : tables) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string sl, localAddress, remoteAddress, st, queues, timer, retransmits, uid;
            if (!(fields >> sl >> localAddress >> remoteAddress >> st >> queues >> timer >> retransmits >> uid)) continue;
            const auto lc = localAddress.rfind(':');
            const auto rc = remoteAddress.rfind(':');
            if (lc == std::string::npos || rc == std::string::npos) continue;
            // The tables hold ports in hexadecimal. For a client on port 50000 and a server on
            // 8080, the matching line has a local address ending in :C350 and a remote one ending
            // in :1F90.
            if (parseHex(localAddress.substr(lc + 1)) != peerPort || parseHex(remoteAddress.substr(rc + 1)) != localPort) continue;
            try {
                return std::stol(uid);
            } catch (...) {
                return -1;
            }
        }
    }
    return -1;
}

std::string AutoTestSocketServer::maskedForLog(const std::string& reply) {
    // The middle group takes a backslash together with the character after it, so an escaped quote
    // does not end the value: "token": "a\"b" is logged as "token": "***".
    static const std::regex token(R"re(("token"\s*:\s*")((?:[^"\\]|\\.)*)("))re");
    return std::regex_replace(reply, token, "$1***$3");
}
