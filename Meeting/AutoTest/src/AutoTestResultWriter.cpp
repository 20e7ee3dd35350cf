/*
 * Records a meeting's final lines in the cache file that the commander reads for its stop reply.
 * beginMeeting prepares the file; afterwards each incoming result is turned into JSON if it is
 * final and appended.
 */
#include "AutoTest/AutoTestResultWriter.h"

#include <fstream>

#include "AutoTest/AutoTestCommander.h"
#include "NvCommonLib/FileUtils.h"
#include "NvCommonLib/NvLog.h"
#include "NvMeetingKit/AsrResult.h"
#include "NvMeetingKit/OtResult.h"

void AutoTestResultWriter::beginMeeting() {
    if (!FileUtils::createCacheFile(AutoTestCommander::RESULT_FILE)) {
        NvLog::e(std::string("auto test: cannot create ") + AutoTestCommander::RESULT_FILE);
    }
}

void AutoTestResultWriter::appendFinal(const std::string& entry) {
    const auto path = FileUtils::getCacheFile(AutoTestCommander::RESULT_FILE);
    std::ofstream out(path.value_or(""), std::ios::binary | std::ios::app);
    // resultEntries in the commander relies on this exact two-character ending, which it cuts off
    // after the last entry.
    if (!path || !(out << entry << ",\n")) NvLog::e(std::string("auto test: cannot write ") + AutoTestCommander::RESULT_FILE);
}

void AutoTestResultWriter::onResultWithRoute(std::int64_t, const std::shared_ptr<NvMeetingResult>& result) {
    // Stays empty for partial results and other result types, and then nothing is written.
    std::string entry;
    if (const auto asr = std::dynamic_pointer_cast<AsrResult>(result)) {
        if (asr->data && asr->data->eof) entry = asr->data->initToJSClientJson();
    } else if (const auto ot = std::dynamic_pointer_cast<OtResult>(result)) {
        // A translation meeting's lines come from the translation socket: its final source-language
        // lines are the meeting's, its translations are not.
        if (ot->isEof() && ot->fr && !ot->to) entry = ot->initToJSClientJson();
    }
    if (!entry.empty()) appendFinal(entry);
}
