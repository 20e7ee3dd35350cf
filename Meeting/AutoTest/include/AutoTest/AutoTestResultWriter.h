#pragma once
// In auto-test mode each final recognition result (in a translation meeting, each final
// source-language line of the translation socket) goes into the cache file "auto_test.txt" as one
// JSON object ({"role":R, "text":"T", "begin":B, "end":E}) followed by "," and a line end; the stop
// reply of the command interpreter reads them back as its "asr" list. Registered with the speech kit
// by the mode switch; results arrive on the main thread.
#include <memory>
#include <string>

#include "AutoTest/AutoTestExport.h"
#include "NvMeetingKit/NvMeetingKitDelegate.h"

class MEETINGAUTOTEST_EXPORT AutoTestResultWriter : public NvMeetingKitDelegate {
public:
    // Empties the file for a new meeting.
    static void beginMeeting();
    static void appendFinal(const std::string& entry);

    void onMeetingStart() override { beginMeeting(); }
    void onResultWithRoute(std::int64_t route, const std::shared_ptr<NvMeetingResult>& result) override;
};
