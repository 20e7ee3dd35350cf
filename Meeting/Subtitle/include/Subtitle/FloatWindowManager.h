#pragma once
// The controller of the floating subtitle panel: shows and hides it, feeds it the translation
// meeting's lines from the speech kit, keeps the meeting's text so a new panel can be filled
// again, puts the meeting time on it once a second and follows the screen it stands on, and runs
// the toolbar's actions. Page events leave only through FloatWindowDelegate observers.
// Panel and buffer live on the main thread; start, stop and the tick work are serialised by mLock.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "NvCommonLib/WeakListenerSet.h"
#include "NvMeetingKit/NvMeetingKitDelegate.h"
#include "NvMeetingKit/OtResult.h"
#include "NvMeetingKit/TimeTick.h"
#include "Subtitle/FloatPanel.h"
#include "Subtitle/SubtitleExport.h"
#include "Subtitle/SubtitleTypes.h"

// The meeting's text per speaker: role 0 is A, every other role B.
class MEETINGSUBTITLE_EXPORT AsrInfo {
public:
    void appendText(std::int64_t role, const std::string& text);
    void appendTransText(std::int64_t role, const std::string& text);
    void reset();
    // Both transcript buffers empty (translations are not looked at).
    bool isEmpty() const;
    std::string getTextA() const { return mBufferA; }
    std::string getTextATrans() const { return mBufferTransA; }
    std::string getTextB() const { return mBufferB; }
    std::string getTextBTrans() const { return mBufferTransB; }

private:
    std::string mBufferA;
    std::string mBufferTransA;
    std::string mBufferB;
    std::string mBufferTransB;
};

// Observers of the panel. The page bridge implements the page events; the recording id of the
// statistics events is the bridge's own. Every operation is optional. Main thread.
class MEETINGSUBTITLE_EXPORT FloatWindowDelegate {
public:
    virtual ~FloatWindowDelegate() = default;
    // True right after the panel was created and shown, false right after it was removed.
    virtual void onShowFloatWindow(bool /*show*/) {}
    // "asrtext": a transcript line of a translation meeting.
    virtual void evtAsrText(const std::shared_ptr<OtResult>& /*result*/) {}
    // "translate": a translation line; the line as shown, with its trailing blank.
    virtual void evtTranslate(const std::shared_ptr<OtResult>& /*result*/, const std::string& /*line*/) {}
    // "showFloatWindow" from the panel's toolbar.
    virtual void evtShowFloatWindow(bool /*show*/, bool /*translateOn*/) {}
    // Statistics: the full-screen and translation switches.
    virtual void sendScreenSwitch(bool /*full*/) {}
    virtual void sendTranslateSwitch(bool /*on*/) {}
};

class MEETINGSUBTITLE_EXPORT FloatWindowManager : public NvMeetingKitDelegate,
                                                  public TimeTickDelegate,
                                                  public std::enable_shared_from_this<FloatWindowManager> {
public:
    // The monitors' geometries (top-left origin, desktop coordinates), the primary one first.
    using ScreenProvider = std::function<std::vector<NvRect>()>;
    // Makes a panel at that frame (desktop coordinates) with those actions.
    using PanelFactory = std::function<std::shared_ptr<SubtitlePanel>(const NvRect& frame, FloatPanelActions actions)>;

    static constexpr const char* WELCOME_TEXT = "我在听...";
    static constexpr std::int32_t WINDOW_GAP = 90;
    // The single-precision result of 1 - 0.85, as the margin rule has always used it.
    static constexpr float MARGIN_FACTOR = 1.0f - 0.85f;

    // The process's controller, made on first use with the GDK monitors and real panels; it is
    // registered with the speech kit from then on. Make it at start-up, before the first meeting.
    static std::shared_ptr<FloatWindowManager> getInstance();
    // A controller of its own (tests), registered with the speech kit.
    static std::shared_ptr<FloatWindowManager> create(ScreenProvider screens, PanelFactory factory);
    // The GDK monitors, primary first.
    static std::vector<NvRect> desktopScreens();
    // The panel's content rectangle on a W x H screen, relative to its lower-left corner.
    static NvRect contentRect(std::int32_t width, std::int32_t height, bool fullScreen);
    // The same rectangle in desktop coordinates (top-left origin) on that monitor.
    static NvRect panelFrame(const NvRect& screen, bool fullScreen);

    ~FloatWindowManager() override;

    void start();
    void stop();
    // The kind of the meeting whose lines arrive, from its start record (the application sets it as
    // it starts the meeting; NORMAL until then). Any thread.
    void setMeetingType(NvMeetingType type) { mMeetingType = type; }
    NvMeetingType meetingType() const { return mMeetingType; }
    bool isShow() const { return mFloatWindow != nullptr; }
    void switchScreenIndex(std::int64_t index);
    std::int64_t getScreenCount() const;
    std::int64_t getScreenIndex() const { return mCurScreenIndex; }
    void registerDelegate(const std::shared_ptr<FloatWindowDelegate>& delegate);
    void unregisterDelegate(const std::shared_ptr<FloatWindowDelegate>& delegate);
    std::vector<std::shared_ptr<FloatWindowDelegate>> getDelegateList() const;
    void checkDesktopScreens();
    void showWelcomeText();
    void handleResult(const std::shared_ptr<NvMeetingResult>& result, bool isWelcome);

    void onTimeTick(std::int64_t tick) override;
    void onMeetingStopWithRoute(std::int64_t route) override;
    // The end of a meeting that a newer one has replaced is not the live meeting's: ignored.
    void onMeetingStopOfSession(std::int64_t route, std::uint64_t session) override;
    // A new meeting's lines start a buffer of their own: when the last meeting's end has not been
    // handled yet (a newer start came first), its lines go and a shown panel starts again with the
    // welcome line.
    void onMeetingStart() override;
    void onConnectWithRoute(std::int64_t route, std::int64_t retryCount, NvWebSocketType type) override;
    void onDisConnectWithRoute(std::int64_t route, NvWebSocketType type) override;
    void onErrorWithRoute(std::int64_t route, const std::string& msg) override;
    void onReconnectFailedWithRoute(std::int64_t route) override;
    void onResultWithRoute(std::int64_t route, const std::shared_ptr<NvMeetingResult>& result) override;

    // Main thread.
    const std::shared_ptr<SubtitlePanel>& floatWindow() const { return mFloatWindow; }
    const AsrInfo& asrInfo() const { return mAsrInfo; }
    std::int64_t duration() const { return mDuration; }
    // The role as the panel takes it: 0 to 255 as they are, anything else as speaker B (1).
    static std::uint8_t panelRole(std::int64_t role);

    struct Key {
        explicit Key() = default;
    };
    FloatWindowManager(Key, ScreenProvider screens, PanelFactory factory);

private:
    void createFloatWindow();
    void removeFloatWindow();
    void refreshFloatWindow();
    void updateFloatWindowText(std::int64_t role, const std::string& text, bool eof);
    void updateFloatWindowTransText(std::int64_t role, const std::string& text, bool isEof);
    void tickWork();
    void notifyShow(bool show);
    // The end of a meeting; session: the kit's number of the meeting that ended, when known.
    void endMeeting(std::int64_t route, std::optional<std::uint64_t> session);
    // Main thread: the kit's meeting with that session began.
    void beginMeeting(std::uint64_t session);
    // Tells the observers what notifyShow collected; called with mLock free.
    void flushShows();
    FloatPanelActions panelActions();

    ScreenProvider mScreens;
    PanelFactory mFactory;
    std::shared_ptr<SubtitlePanel> mFloatWindow;  // main thread; present exactly while shown
    std::int64_t mCurScreenIndex = 0;
    std::atomic<std::int64_t> mDuration{0};
    std::atomic<NvMeetingType> mMeetingType{NvMeetingType::NORMAL};
    std::mutex mLock;  // start, stop and the tick work; not re-entrant
    WeakListenerSet<FloatWindowDelegate> mDelegateList;
    const std::string mWelecomeText = WELCOME_TEXT;
    AsrInfo mAsrInfo;  // main thread
    std::vector<bool> mPendingShows;  // main thread
    bool mNoPanelWarned = false;      // main thread: the tick found no panel and said so
    // Main thread: the kit's session whose lines the buffer and the panel hold, from its start until
    // its end has been handled.
    std::optional<std::uint64_t> mSession;
};
