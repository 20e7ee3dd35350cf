#pragma once
// What one text message of the speech service means: what it does to the socket and which records
// it delivers. A pure function of the text, so that every kind of message can be checked alone.
#include <memory>
#include <string>
#include <vector>

#include "NvMeetingKit/AsrResult.h"
#include "NvMeetingKit/NvMeetingKitExport.h"

struct AsrMessage {
    enum class Kind {
        NotARecord,  // not a JSON object: no effect at all
        EndResult,   // "9": counts toward the confirmation of the end of stream
        Ready,       // "0": the server takes audio from now on
        Other,       // "8" and every other code: nothing for the socket to do
    };
    Kind kind = Kind::NotARecord;
    // The records to deliver, in this order: a closing final text before the interim text that
    // follows it. Final texts are cleaned up; an interim text is passed on as the server wrote it.
    std::vector<std::shared_ptr<AsrResult>> deliveries;

    NVMEETINGKIT_EXPORT static AsrMessage interpret(const std::string& text);
};
