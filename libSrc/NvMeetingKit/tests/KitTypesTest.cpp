/*
 * Checks how raw integers turn into the kit's enums and how NvMeetingKit keeps its delegates. The
 * delegate test works on the shared object from getInstance(), so it unregisters what it added and
 * leaves none of its delegates behind for a later test in the same process.
 */
#include <gtest/gtest.h>

#include "NvMeetingKit/NvMeetingKit.h"

namespace {

TEST(KitTypesTest, RawValueConversions) {
    EXPECT_EQ(NvMeetingTypeFromRaw(1), NvMeetingType::TRANSLATE);
    EXPECT_EQ(MeetingStateFromRaw(2), MeetingState::PAUSE);
    EXPECT_EQ(RecorderStateChangeReasonFromRaw(1), RECORDER_STATE_CHANGE_REASON::REASON_DEVICE_DISCONNECT);
    EXPECT_EQ(NvWebSocketTypeFromRaw(1), NvWebSocketType::OT);
    // Neither 3 nor -1 matches an enumerator, so the conversions must come back empty.
    for (std::int64_t raw : {3, -1}) {
        EXPECT_FALSE(NvMeetingTypeFromRaw(raw));
        EXPECT_FALSE(MeetingStateFromRaw(raw));
        EXPECT_FALSE(RecorderStateChangeReasonFromRaw(raw));
    }
    EXPECT_FALSE(NvWebSocketTypeFromRaw(2));
    EXPECT_EQ(toString(WebSocketState::WAITING_CLOSE_RESPONSE), "WAITING_CLOSE_RESPONSE");
    EXPECT_EQ(toString(ReconnectState::SUCCESS), "SUCCESS");
}

struct Starts : NvMeetingKitDelegate {
    int starts = 0;
    void onMeetingStart() override { ++starts; }
};

TEST(KitTypesTest, DelegatesAreHeldWeaklyAndOnce) {
    auto& kit = NvMeetingKit::getInstance();
    auto silent = std::make_shared<NvMeetingKitDelegate>();  // implements nothing
    auto starts = std::make_shared<Starts>();
    auto gone = std::make_shared<Starts>();
    kit.registerDelegate(silent);
    kit.registerDelegate(starts);
    kit.registerDelegate(starts);
    kit.registerDelegate(gone);
    kit.registerDelegate(nullptr);
    gone.reset();
    // Five registrations leave two entries: silent, and starts once although it was registered
    // twice. The null pointer adds nothing, and gone drops out because the reset above released
    // its last owner.
    EXPECT_EQ(kit.getDelegateList().size(), 2u);
    kit.notifyDelegates([](NvMeetingKitDelegate& d) { d.onMeetingStart(); });
    EXPECT_EQ(starts->starts, 1);
    kit.unregisterDelegate(starts);
    kit.notifyDelegates([](NvMeetingKitDelegate& d) { d.onMeetingStart(); });
    EXPECT_EQ(starts->starts, 1);
    kit.unregisterDelegate(silent);
}

}  // namespace
