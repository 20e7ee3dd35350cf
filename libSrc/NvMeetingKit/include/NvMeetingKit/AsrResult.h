#pragma once
// One message of the speech-recognition socket: its code and its payload.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "NvMeetingKit/NvMeetingResult.h"
#include "NvMeetingKit/NvMeetingKitExport.h"

class NVMEETINGKIT_EXPORT AsrResultData {
public:
    static std::shared_ptr<AsrResultData> create();
    // Parses a JSON object by the keys "eof", "role", "text", "begin", "end", "mixed_var",
    // "mixed_text" and "var" (into temp_var; the key "temp_var" is not read), then runs the after-parse
    // step. Absent keys keep their defaults; a value of another JSON type than the field's is
    // ignored. Nothing when the text is not a JSON object.
    static std::shared_ptr<AsrResultData> fromJson(std::string_view text);

    bool eof = false;                        // whether text is the final text of a sentence
    std::int64_t role = 0;                   // speaker role
    std::optional<std::string> text;         // the text delivered to delegates
    std::int64_t begin = -1;
    std::int64_t end = -1;
    std::optional<std::string> mixed_var;    // interim text of the sentence in progress
    std::optional<std::string> mixed_text;   // final text of a finished sentence
    std::optional<std::string> temp_var;     // the server's "var"

    // A new record with all fields copied.
    std::shared_ptr<AsrResultData> mutableCopy() const;

    // For the web page: empty when text is absent; {"role":R, "var":"T"} when not eof;
    // {"role":R, "text":"T", "begin":B, "end":E} when eof.
    std::string initToJSClientJson() const;

    // After-parse step: a non-empty temp_var replaces mixed_var.
    void didFinishMapping();
};

class NVMEETINGKIT_EXPORT AsrResult : public NvMeetingResult {
public:
    static std::shared_ptr<AsrResult> create();
    // Parses a JSON object by the keys "code" and "data" (a nested object, read as AsrResultData).
    // Nothing when the text is not a JSON object.
    static std::shared_ptr<AsrResult> fromJson(std::string_view text);

    std::optional<std::string> code = std::string("8");  // the server's message code
    std::shared_ptr<AsrResultData> data;                  // the payload, may be absent

    // Both give a new record with the same code and a new payload (mutableCopy of the old one), so
    // changing the copy's payload leaves this record untouched.
    std::shared_ptr<AsrResult> copy() const;
    std::shared_ptr<AsrResult> mutableCopy() const { return copy(); }

    // The whole record as one-line JSON, keys as read (absent fields left out); nothing when a text
    // cannot be written (not UTF-8).
    std::optional<std::string> toJSONString() const;
};
