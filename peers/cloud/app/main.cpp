// The cloud stand-in as a program: listens on 127.0.0.1, prints where, runs until SIGINT/SIGTERM.
//
//   nv-cloud-standin [--dir DIR] [--refuse N] [--drop-at N[,N...]] [--stall] [--no-confirm-end]
//                    [--ready-delay MS] [--canned] [--result-interval BYTES]
//                    [--web-status N] [--web-frame missing|cross]
//
// The speech service recognises what is said on each channel (pocketsphinx); --canned (or
// --result-interval) answers with canned lines instead, an interim every BYTES of audio (default
// 64000) and a final every third.
//
// First line on stdout: {"https": <port>, "http": <port>, "ca": "<CA file>"}; then readable lines.
#include <glib-unix.h>
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "NvCloudStandIn/CloudServer.h"
#include "NvCloudStandIn/SpeechService.h"
#include "NvCloudStandIn/WebUiService.h"
#include "NvCommonLib/MainQueue.h"

// GCC 12's LeakSanitizer misreads the dynamic TLS blocks of GIO's TLS backend (sanitizer builds).
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }

namespace {
gboolean quit(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

int usage() {
    std::cerr << "usage: nv-cloud-standin [--dir DIR] [--refuse N] [--drop-at N[,N...]] [--stall] "
                 "[--no-confirm-end] [--ready-delay MS] [--canned] [--result-interval BYTES] [--web-status N] [--web-frame missing|cross]\n";
    return 2;
}
}  // namespace

int main(int argc, char** argv) {
    MainQueue::bindToCurrentThread();
    CloudServer server;
    std::string dir;
    bool recognise = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--dir" && hasValue) {
            dir = argv[++i];
        } else if (a == "--refuse" && hasValue) {
            server.speech().refuseConnections(std::atoi(argv[++i]));
        } else if (a == "--drop-at" && hasValue) {
            std::vector<std::uint64_t> points;
            std::stringstream ss(argv[++i]);
            for (std::string item; std::getline(ss, item, ',');) points.push_back(std::strtoull(item.c_str(), nullptr, 10));
            server.speech().dropAtBytes(points);
        } else if (a == "--stall") {
            server.speech().setStall(true);
        } else if (a == "--no-confirm-end") {
            server.speech().setConfirmEnd(false);
        } else if (a == "--ready-delay" && hasValue) {
            server.speech().setReadyDelayMs(static_cast<unsigned>(std::atoi(argv[++i])));
        } else if (a == "--canned") {
            recognise = false;
        } else if (a == "--result-interval" && hasValue) {
            recognise = false;
            server.speech().setResultInterval(std::strtoull(argv[++i], nullptr, 10));
        } else if (a == "--web-status" && hasValue) {
            server.webUi().setPageStatus(std::atoi(argv[++i]));
        } else if (a == "--web-frame" && hasValue) {
            const std::string f = argv[++i];
            server.webUi().setFrame(f == "missing" ? WebUiService::Frame::Missing : f == "cross" ? WebUiService::Frame::CrossOrigin : WebUiService::Frame::None);
        } else {
            return usage();
        }
    }
    server.speech().setRecognition(recognise);
    std::string error;
    if (!server.start(dir, &error)) {
        std::cerr << "nv-cloud-standin: " << error << "\n";
        return 1;
    }
    std::cout << nlohmann::json{{"https", server.httpsPort()}, {"http", server.httpPort()}, {"ca", server.caFile()}}.dump()
              << "\n"
              << "cloud stand-in: https and wss on " << server.httpsBase() << ", plain http on " << server.httpBase()
              << ", CA " << server.caFile() << "\n"
              << std::flush;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGINT, quit, loop);
    g_unix_signal_add(SIGTERM, quit, loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    server.stop();
    return 0;
}
