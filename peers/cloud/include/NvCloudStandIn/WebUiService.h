#pragma once
// The stand-in web UI at "/cloud-abroad/" (HTTPS listener; the plain listener serves the same path as
// a page of another origin). The page uses only the bridge's page API: it records the latest 500
// "setEvent" pushes in window.standIn.pushes (window.standIn.pushCount counts them all), and window.standIn.call(name, data) calls a native handler and keeps
// its answer in window.standIn.answers[<index>] ({answered, data}).
//
// Faults on demand: another status for the page, the page's address redirected to another origin (the
// plain listener's page), a frame whose source answers 404, a frame from another origin, and a
// listener that accepts connections and never answers (a stalled server).
#include <cstdint>
#include <memory>
#include <string>

#include "NvCloudStandIn/CloudServer.h"

class WebUiService {
public:
    enum class Frame { None, Missing, CrossOrigin };

    explicit WebUiService(CloudServer& server);
    ~WebUiService();

    void setPageStatus(int status) { mStatus = status; }
    // The page's address answers 302 with the same path on the plain listener, another origin.
    void setCrossOriginRedirect(bool on) { mCrossOriginRedirect = on; }
    void setFrame(Frame frame) { mFrame = frame; }
    int pageRequests() const { return mRequests; }

    // Starts (on first use) a loopback listener that accepts and never answers; its port.
    std::uint16_t stallPort();

    static constexpr const char* PATH = "/cloud-abroad/";
    // What the page's update and export controls download: files below PackageService::PATH on the
    // page's own host (the program serves them, the update with its signature).
    static constexpr const char* UPDATE_PACKAGE = "cantoradesk-update.txt";
    static constexpr const char* UPDATE_VERSION = "stand-in";
    static constexpr const char* EXPORT_FILE = "meeting-export.zip";

private:
    std::string page() const;

    CloudServer& mServer;
    int mStatus = 200;
    bool mCrossOriginRedirect = false;
    Frame mFrame = Frame::None;
    int mRequests = 0;
    struct Stall;
    std::unique_ptr<Stall> mStall;
};
