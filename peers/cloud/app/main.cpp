// The cloud stand-in as a program: listens on 127.0.0.1, prints where, runs until SIGINT/SIGTERM.
//
//   nv-cloud-standin [--dir DIR] [--refuse N] [--drop-at N[,N...]] [--stall] [--no-confirm-end]
//                    [--ready-delay MS] [--canned] [--result-interval BYTES]
//                    [--web-status N] [--web-redirect cross] [--web-frame missing|cross]
//
// The speech service recognises what is said on each channel (pocketsphinx); --canned (or
// --result-interval) answers with canned lines instead, an interim every BYTES of audio (default
// 64000) and a final every third.
//
// It also serves what the web UI page's file controls download, below /packages/: the application
// update (with its signature, by the stand-in's package signer) and an export file.
//
// First line on stdout: {"https": <port>, "http": <port>, "ca": "<CA file>", "signer": "<subject of
// the package signer>", "dir": "<its folder>"}; then readable lines. Uploaded objects are files in
// the folder's "objects" folder.
//
// SIGINT and SIGTERM end it in order, also in the middle of a meeting: the connections are closed,
// the recognisers stopped, and further signals while it ends change nothing.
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
#include "NvCloudStandIn/PackageService.h"
#include "NvCloudStandIn/StandInCertificates.h"
#include "NvCloudStandIn/SpeechService.h"
#include "NvCloudStandIn/WebUiService.h"
#include "NvCommonLib/MainQueue.h"

// GCC 12's LeakSanitizer misreads the dynamic TLS blocks of GIO's TLS backend (sanitizer builds).
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }

namespace {
// Whether a signal asked it to end; the signal sources stay installed until the process ends, so a
// second signal (the terminal's Ctrl+C and then a script's SIGTERM) finds them and does nothing more.
bool gEnding = false;

gboolean quit(gpointer loop) {
    if (!gEnding) {
        gEnding = true;
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
    }
    return G_SOURCE_CONTINUE;
}

const char* const UPDATE_TEXT =
    "CantoraDesk update from the cloud stand-in.\n"
    "This file stands for an installer package: the application checked its signature before it opened it.\n";

int usage() {
    std::cerr << "usage: nv-cloud-standin [--dir DIR] [--refuse N] [--drop-at N[,N...]] [--stall] "
                 "[--no-confirm-end] [--ready-delay MS] [--canned] [--result-interval BYTES] [--web-status N] [--web-redirect cross] [--web-frame missing|cross]\n";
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
        } else if (a == "--web-redirect" && hasValue) {
            if (std::string(argv[++i]) != "cross") return usage();
            server.webUi().setCrossOriginRedirect(true);
        } else if (a == "--web-frame" && hasValue) {
            const std::string f = argv[++i];
            server.webUi().setFrame(f == "missing" ? WebUiService::Frame::Missing : f == "cross" ? WebUiService::Frame::CrossOrigin : WebUiService::Frame::None);
        } else {
            return usage();
        }
    }
    server.speech().setRecognition(recognise);
    PackageService packages(server);
    packages.addPackage(WebUiService::UPDATE_PACKAGE, {UPDATE_TEXT});
    PackageService::Package exportFile;
    exportFile.content = std::string("PK\x05\x06", 4) + std::string(18, '\0');  // an empty zip archive
    packages.addPackage(WebUiService::EXPORT_FILE, exportFile);
    std::string error;
    if (!server.start(dir, &error)) {
        std::cerr << "nv-cloud-standin: " << error << "\n";
        return 1;
    }
    std::cout << nlohmann::json{{"https", server.httpsPort()},
                                {"http", server.httpPort()},
                                {"ca", server.caFile()},
                                {"signer", StandInCertificates::SIGNER_SUBJECT},
                                {"dir", server.dir()}}
                     .dump()
              << "\n"
              << "cloud stand-in: https and wss on " << server.httpsBase() << ", plain http on " << server.httpBase()
              << ", CA " << server.caFile() << "\n"
              << std::flush;
    // The loop outlives every source that can reach it: the signal sources run until the very end.
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGINT, quit, loop);
    g_unix_signal_add(SIGTERM, quit, loop);
    g_main_loop_run(loop);
    std::cout << "cloud stand-in: ending" << std::endl;
    // Meetings' connections are closed and their recognisers stopped while the main context still
    // turns; only then do the services go.
    server.shutdown();
    // Nothing runs the main context from here on, so the signal sources stay (they can no longer
    // reach the loop) and a late signal finds its handler still installed.
    g_main_loop_unref(loop);
    return 0;
}
