// The virtual device's status service: tells the application, over TCP on the loopback address,
// whether a client plays into the virtual device (a writer, "in"; the feed of a combined output
// counts only while a client plays into that output) and whether something records its monitor (a
// reader, "out"). It follows the sound server's events, and waits for the server and
// connects again when it goes away.
//
// Every client gets the current flags when it connects and again on every change, each message one
// JSON object in one write: {"cmd":"driver_check","in":<bool>,"out":<bool>}. Clients send nothing.
//
// Usage: cantoradesk-driver-status [--port N] [--sink NAME]
#include <gio/gio.h>
#include <glib-unix.h>
#include <pulse/glib-mainloop.h>
#include <pulse/pulseaudio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Service {
    std::string sinkName = "NuvoroAudioDevice";
    guint16 port = 17580;

    GMainLoop* loop = nullptr;
    pa_glib_mainloop* paLoop = nullptr;
    pa_context* context = nullptr;
    GSocketService* server = nullptr;
    std::list<GSocketConnection*> clients;

    // The flags last sent.
    bool writer = false;
    bool reader = false;

    // What a survey in progress collects: every sink (with the module that made it), every playback
    // stream and every recording stream of the server.
    struct SinkEntry {
        std::uint32_t index;
        std::uint32_t ownerModule;
        std::uint32_t monitor;
        std::string name;
    };
    struct StreamEntry {
        std::uint32_t target;  // the sink (playback) or source (recording)
        bool corked;
        std::uint32_t ownerModule;
    };
    bool surveying = false;
    bool surveyAgain = false;
    std::vector<SinkEntry> sinks;
    std::vector<StreamEntry> sinkInputs;
    std::vector<StreamEntry> sourceOutputs;
    int pending = 0;

    std::string message() const {
        return std::string("{\"cmd\":\"driver_check\",\"in\":") + (writer ? "true" : "false") +
               ",\"out\":" + (reader ? "true" : "false") + "}";
    }

    bool send(GSocketConnection* c) {
        const std::string text = message();
        GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(c));
        gsize written = 0;
        return g_output_stream_write_all(out, text.data(), text.size(), &written, nullptr, nullptr) &&
               written == text.size();
    }

    void broadcast() {
        for (auto it = clients.begin(); it != clients.end();) {
            if (send(*it)) {
                ++it;
                continue;
            }
            drop(*it);
            it = clients.erase(it);
        }
    }

    static void drop(GSocketConnection* c) {
        g_io_stream_close(G_IO_STREAM(c), nullptr, nullptr);
        g_object_unref(c);
    }

    // ---- the survey: the sinks, their writers and the monitor's readers ----

    void survey() {
        if (surveying) {
            surveyAgain = true;
            return;
        }
        if (!context || pa_context_get_state(context) != PA_CONTEXT_READY) {
            finish(false, false);
            return;
        }
        surveying = true;
        surveyAgain = false;
        sinks.clear();
        sinkInputs.clear();
        sourceOutputs.clear();
        pending = 3;
        pa_operation* ops[] = {pa_context_get_sink_info_list(context, &onSink, this),
                               pa_context_get_sink_input_info_list(context, &onSinkInput, this),
                               pa_context_get_source_output_info_list(context, &onSourceOutput, this)};
        for (pa_operation* o : ops) {
            if (o) {
                pa_operation_unref(o);
            } else {
                --pending;
            }
        }
        if (pending == 0) surveyDone();
    }

    static void onSink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
        auto* self = static_cast<Service*>(userdata);
        if (info) {
            self->sinks.push_back({info->index, info->owner_module, info->monitor_source, info->name ? info->name : ""});
        }
        if (eol != 0 && --self->pending == 0) self->surveyDone();
    }

    static void onSinkInput(pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
        auto* self = static_cast<Service*>(userdata);
        if (info) self->sinkInputs.push_back({info->sink, info->corked != 0, info->owner_module});
        if (eol != 0 && --self->pending == 0) self->surveyDone();
    }

    static void onSourceOutput(pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
        auto* self = static_cast<Service*>(userdata);
        if (info) self->sourceOutputs.push_back({info->source, info->corked != 0, info->owner_module});
        if (eol != 0 && --self->pending == 0) self->surveyDone();
    }

    // Whether some client plays into the sink. A stream that a module of the server made to carry
    // another sink's sound into this one (a combined output's feed, such as the application's own
    // aggregate during a meeting) is no writer by itself: it counts only while a client plays into
    // that other sink.
    bool hasClientWriter(std::uint32_t sinkIndex, int depth) const {
        if (depth > 4) return false;  // feeds never chain deeper than this
        for (const StreamEntry& s : sinkInputs) {
            if (s.target != sinkIndex || s.corked) continue;
            bool feed = false;
            bool fed = false;
            if (s.ownerModule != PA_INVALID_INDEX) {
                for (const SinkEntry& k : sinks) {
                    if (k.ownerModule != s.ownerModule || k.index == sinkIndex) continue;
                    feed = true;
                    fed = fed || hasClientWriter(k.index, depth + 1);
                }
            }
            if (!feed || fed) return true;
        }
        return false;
    }

    void surveyDone() {
        surveying = false;
        bool w = false;
        bool r = false;
        for (const SinkEntry& k : sinks) {
            if (k.name != sinkName) continue;
            w = hasClientWriter(k.index, 0);
            for (const StreamEntry& s : sourceOutputs) r = r || (s.target == k.monitor && !s.corked);
        }
        finish(w, r);
        if (surveyAgain) survey();
    }

    void finish(bool w, bool r) {
        if (w == writer && r == reader) return;
        writer = w;
        reader = r;
        std::printf("driver_check in=%d out=%d\n", writer, reader);
        std::fflush(stdout);
        broadcast();
    }

    // ---- the sound server connection ----

    void connectServer() {
        pa_mainloop_api* api = pa_glib_mainloop_get_api(paLoop);
        context = pa_context_new(api, "CantoraDesk driver status");
        pa_context_set_state_callback(context, &onContextState, this);
        pa_context_set_subscribe_callback(context, &onEvent, this);
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOFAIL, nullptr) < 0) lost();
    }

    void lost() {
        if (context) {
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_set_subscribe_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
            pa_context_unref(context);
            context = nullptr;
        }
        surveying = false;
        finish(false, false);
        g_timeout_add_seconds(1, [](gpointer p) -> gboolean {
            static_cast<Service*>(p)->connectServer();
            return G_SOURCE_REMOVE;
        }, this);
    }

    static void onContextState(pa_context* c, void* userdata) {
        auto* self = static_cast<Service*>(userdata);
        switch (pa_context_get_state(c)) {
            case PA_CONTEXT_READY: {
                const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                                                      PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT);
                if (pa_operation* o = pa_context_subscribe(c, mask, nullptr, nullptr)) pa_operation_unref(o);
                self->survey();
                break;
            }
            case PA_CONTEXT_FAILED:
            case PA_CONTEXT_TERMINATED:
                // Deferred: the context may not go away inside its own callback.
                g_idle_add([](gpointer p) -> gboolean {
                    static_cast<Service*>(p)->lost();
                    return G_SOURCE_REMOVE;
                }, self);
                break;
            default:
                break;
        }
    }

    static void onEvent(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* userdata) {
        static_cast<Service*>(userdata)->survey();
    }

    // ---- clients ----

    static gboolean onIncoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer userdata) {
        auto* self = static_cast<Service*>(userdata);
        g_object_ref(connection);
        if (!self->send(connection)) {
            drop(connection);
            return TRUE;
        }
        self->clients.push_back(connection);
        // Clients send nothing: a read that ends tells that the client has gone.
        auto* buffer = static_cast<char*>(g_malloc(256));
        g_object_set_data_full(G_OBJECT(connection), "buffer", buffer, g_free);
        g_input_stream_read_async(g_io_stream_get_input_stream(G_IO_STREAM(connection)), buffer, 256,
                                  G_PRIORITY_DEFAULT, nullptr, &onClientRead, self);
        return TRUE;
    }

    static void onClientRead(GObject* source, GAsyncResult* result, gpointer userdata) {
        auto* self = static_cast<Service*>(userdata);
        const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
        for (auto it = self->clients.begin(); it != self->clients.end(); ++it) {
            if (g_io_stream_get_input_stream(G_IO_STREAM(*it)) != G_INPUT_STREAM(source)) continue;
            if (n > 0) {
                auto* buffer = static_cast<char*>(g_object_get_data(G_OBJECT(*it), "buffer"));
                g_input_stream_read_async(G_INPUT_STREAM(source), buffer, 256, G_PRIORITY_DEFAULT, nullptr,
                                          &onClientRead, self);
                return;
            }
            drop(*it);
            self->clients.erase(it);
            return;
        }
    }

    bool listen() {
        server = g_socket_service_new();
        GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
        GSocketAddress* address = g_inet_socket_address_new(loopback, port);
        GError* error = nullptr;
        const gboolean ok = g_socket_listener_add_address(G_SOCKET_LISTENER(server), address, G_SOCKET_TYPE_STREAM,
                                                          G_SOCKET_PROTOCOL_TCP, nullptr, nullptr, &error);
        g_object_unref(address);
        g_object_unref(loopback);
        if (!ok) {
            std::fprintf(stderr, "cantoradesk-driver-status: cannot listen on 127.0.0.1:%u: %s\n", port,
                         error ? error->message : "unknown error");
            g_clear_error(&error);
            return false;
        }
        g_signal_connect(server, "incoming", G_CALLBACK(&onIncoming), this);
        g_socket_service_start(server);
        return true;
    }
};

gboolean onTerminate(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    Service service;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            char* end = nullptr;
            const long port = std::strtol(argv[++i], &end, 10);
            if (!end || *end != '\0' || port <= 0 || port > 65535) {
                std::fprintf(stderr, "cantoradesk-driver-status: bad port\n");
                return 2;
            }
            service.port = static_cast<guint16>(port);
        } else if (arg == "--sink" && i + 1 < argc) {
            service.sinkName = argv[++i];
        } else {
            std::fprintf(stderr, "usage: cantoradesk-driver-status [--port N] [--sink NAME]\n");
            return 2;
        }
    }
    service.loop = g_main_loop_new(nullptr, FALSE);
    if (!service.listen()) return 1;
    service.paLoop = pa_glib_mainloop_new(nullptr);
    service.connectServer();
    g_unix_signal_add(SIGTERM, &onTerminate, service.loop);
    g_unix_signal_add(SIGINT, &onTerminate, service.loop);
    std::printf("listening on 127.0.0.1:%u\n", service.port);
    std::fflush(stdout);
    g_main_loop_run(service.loop);

    for (GSocketConnection* c : service.clients) Service::drop(c);
    service.clients.clear();
    g_socket_service_stop(service.server);
    g_object_unref(service.server);
    if (service.context) {
        pa_context_set_state_callback(service.context, nullptr, nullptr);
        pa_context_disconnect(service.context);
        pa_context_unref(service.context);
    }
    pa_glib_mainloop_free(service.paLoop);
    g_main_loop_unref(service.loop);
    return 0;
}
