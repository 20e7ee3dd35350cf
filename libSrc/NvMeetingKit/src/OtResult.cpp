/*
 * Builds OT result records from JSON lines and writes them back as the short line a page reads.
 * Parsing is lenient: any JSON object yields a record, and keys that are missing or of the wrong
 * type leave the new record's defaults. Only text that holds no JSON object gives null.
 */
#include "NvMeetingKit/OtResult.h"

#include "ResultJson.h"

std::optional<OTLanguageType> OTLanguageTypeFromText(std::string_view text) {
    if (text == "en") return OTLanguageType::EN;
    if (text == "cn") return OTLanguageType::CH;
    return std::nullopt;
}

std::string_view OTLanguageTypeText(OTLanguageType type) { return type == OTLanguageType::EN ? "en" : "cn"; }

namespace {
// Lets make_shared reach the protected constructor.
struct SharedOtResult : OtResult {};

void readLanguage(const nlohmann::json& object, const char* key, std::optional<OTLanguageType>& field) {
    std::optional<std::string> text;
    nvresult::readText(object, key, text);
    // Matching is exact, so "CN" or an unknown code leaves the field empty.
    if (text) field = OTLanguageTypeFromText(*text);
}
}  // namespace

std::shared_ptr<OtResult> OtResult::create() { return std::make_shared<SharedOtResult>(); }

std::shared_ptr<OtResult> OtResult::fromJson(std::string_view json) {
    auto object = nvresult::parseObject(json);
    if (!object) return nullptr;
    auto r = create();
    readLanguage(*object, "to", r->to);
    readLanguage(*object, "fr", r->fr);
    nvresult::readText(*object, "t", r->text);
    nvresult::readInt(*object, "b", r->begin);
    nvresult::readInt(*object, "e", r->end);
    nvresult::readInt(*object, "r", r->role);
    nvresult::readText(*object, "v", r->varText);
    return r;
}

std::string OtResult::initToJSClientJson() const {
    // Finished text wins over varText, even when it is an empty string. Role 1 with varText "he"
    // gives {"role":1, "var":"he"}; with neither there is no line at all.
    if (text) return nvresult::PageLine().add("role", role).add("text", *text).add("begin", begin).add("end", end).str();
    if (varText) return nvresult::PageLine().add("role", role).add("var", *varText).str();
    return {};
}
