#include "AutoTest/AutoTestResultWriter.h"

#include <fstream>

#include "AutoTest/AutoTestCommander.h"
#include "NvCommonLib/FileUtils.h"
#include "NvCommonLib/NvLog.h"
#include "NvMeetingKit/AsrResult.h"

void AutoTestResultWriter::beginMeeting() {
    if (!FileUtils::createCacheFile(AutoTestCommander::RESULT_FILE)) {
        NvLog::e(std::string("auto test: cannot create ") + AutoTestCommander::RESULT_FILE);
    }
}

void AutoTestResultWriter::appendFinal(const std::string& entry) {
    const auto path = FileUtils::getCacheFile(AutoTestCommander::RESULT_FILE);
    std::ofstream out(path.value_or(""), std::ios::binary | std::ios::app);
    if (!path || !(out << entry << ",\n")) NvLog::e(std::string("auto test: cannot write ") + AutoTestCommander::RESULT_FILE);
}

void AutoTestResultWriter::onResultWithRoute(std::int64_t, const std::shared_ptr<NvMeetingResult>& result) {
    const auto asr = std::dynamic_pointer_cast<AsrResult>(result);
    if (!asr || !asr->data || !asr->data->eof) return;
    const std::string entry = asr->data->initToJSClientJson();
    if (!entry.empty()) appendFinal(entry);
}
