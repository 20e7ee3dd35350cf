#pragma once
// One line of the translation-result socket: source-language text or its translation, interim
// ("v") or final ("t").
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "NvMeetingKit/NvMeetingResult.h"
#include "NvMeetingKit/NvMeetingKitExport.h"

// Language of a line, carried as its text.
enum class OTLanguageType { EN, CH };

// "en" -> EN, "cn" -> CH; any other text gives no value.
NVMEETINGKIT_EXPORT std::optional<OTLanguageType> OTLanguageTypeFromText(std::string_view text);
// EN -> "en", CH -> "cn".
NVMEETINGKIT_EXPORT std::string_view OTLanguageTypeText(OTLanguageType type);

class NVMEETINGKIT_EXPORT OtResult : public NvMeetingResult, public std::enable_shared_from_this<OtResult> {
public:
    // A record with the defaults below; records are shared, so always made through here or fromJson.
    static std::shared_ptr<OtResult> create();
    // Parses a JSON object with the keys "to", "fr", "t", "b", "e", "r", "v"; absent keys keep their
    // defaults, a value of another JSON type than the field's is ignored. Nothing when the text is not
    // a JSON object.
    static std::shared_ptr<OtResult> fromJson(std::string_view text);

    std::optional<OTLanguageType> to;     // "to": present on translation lines
    std::optional<OTLanguageType> fr;     // "fr": present on source-language lines
    std::optional<std::string> text;      // "t": final text; its presence makes the line final
    std::int64_t begin = -1;              // "b"
    std::int64_t end = -1;                // "e"
    std::int64_t role = 0;                // "r": speaker role
    std::optional<std::string> varText;   // "v": interim text

    // True exactly when text is present (an empty text included).
    bool isEof() const { return text.has_value(); }

    // A line is one shared object: both return this very record, not a new one.
    std::shared_ptr<OtResult> copy() { return shared_from_this(); }
    std::shared_ptr<OtResult> mutableCopy() { return shared_from_this(); }

    // The line for the web page: {"role":R, "text":"T", "begin":B, "end":E} when final,
    // {"role":R, "var":"V"} when interim, an empty text when it has neither.
    std::string initToJSClientJson() const;

protected:
    OtResult() = default;
};
