#pragma once
// A menu with the meeting's two items: the subtitle panel's show/hide item and the end-meeting item,
// with a separator between them, inserted at itemIndex. Both are enabled only while a meeting exists;
// the subtitle item's title follows the panel. The items are GMenu entries whose actions live in
// actionGroup() under the prefix "meeting". Main thread; callbacks from other threads are brought
// to it.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "App/AppExport.h"
#include "NvMeetingKit/NvMeetingKitDelegate.h"
#include "Subtitle/FloatWindowManager.h"

typedef struct _GMenu GMenu;
typedef struct _GSimpleActionGroup GSimpleActionGroup;

class MEETINGAPP_EXPORT CustomMenuBar : public NvMeetingKitDelegate,
                                        public FloatWindowDelegate,
                                        public std::enable_shared_from_this<CustomMenuBar> {
public:
    static constexpr const char* SHOW_SUBTITLES = "显示字幕";
    static constexpr const char* HIDE_SUBTITLES = "隐藏字幕";
    static constexpr const char* END_MEETING = "结束会议";

    // What the menu drives; the process's own by default.
    struct Services {
        std::function<MeetingState()> meetingState;
        std::function<bool()> isPanelShown;
        std::function<void()> startPanel;
        std::function<void()> stopPanel;
        std::function<void()> stopMeeting;  // "stopMeeting" with the user's reason
        // Registers the menu with the speech kit and the panel's manager (both keep it weakly).
        std::function<void(const std::shared_ptr<CustomMenuBar>&)> registerDelegates;
    };
    static Services systemServices();

    // menu: the menu to extend (a new empty one when null).
    static std::shared_ptr<CustomMenuBar> create(GMenu* menu = nullptr, Services services = systemServices());
    ~CustomMenuBar() override;
    CustomMenuBar(const CustomMenuBar&) = delete;
    CustomMenuBar& operator=(const CustomMenuBar&) = delete;

    GMenu* menu() const { return mMenu; }
    GSimpleActionGroup* actionGroup() const { return mActions; }
    std::int64_t itemIndex = 0;
    bool hasItems() const { return mFloatWindowItem >= 0; }
    int floatWindowItemPosition() const { return mFloatWindowItem; }
    int stopMeetingItemPosition() const { return mStopMeetingItem; }
    std::string floatWindowTitle() const { return mFloatTitle; }
    bool itemsEnabled() const;

    void setup();
    void actionStartMeeting() {}
    void actionStopMeeting();
    void actionToggleFloatWindow();
    void onMeetingStateChange(bool enabled);

    void onMeetingStart() override;
    void onMeetingStopWithRoute(std::int64_t route) override;
    void onShowFloatWindow(bool show) override;

private:
    CustomMenuBar(GMenu* menu, Services services);
    void retitle(const std::string& title);
    // Runs the change on the main thread, now when already there.
    void onMain(std::function<void(CustomMenuBar&)> change);

    GMenu* mMenu = nullptr;
    GSimpleActionGroup* mActions = nullptr;
    Services mServices;
    int mFloatWindowItem = -1;
    int mStopMeetingItem = -1;
    std::string mFloatTitle;
};
