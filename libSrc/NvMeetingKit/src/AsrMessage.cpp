/*
 * Parses one JSON message, sets its kind from the code, and lists the results to deliver with
 * sensitive words replaced in finished text. At most one of three cases fills the list: a
 * non-empty mixed_var, then mixed_text, then plain text. Text that does not parse gives a default
 * message without deliveries.
 */
#include "NvMeetingKit/AsrMessage.h"

#include "NvCommonLib/StringUtils.h"

AsrMessage AsrMessage::interpret(const std::string& text) {
    AsrMessage message;
    auto result = AsrResult::fromJson(text);
    if (!result) return message;
    const std::string code = result->code.value_or("");
    message.kind = code == "9" ? Kind::EndResult : code == "0" ? Kind::Ready : Kind::Other;
    auto data = result->data;
    if (!data) return message;
    if (data->mixed_var && !data->mixed_var->empty()) {
        // An interim line, possibly closing the sentence before it: the closing text goes first.
        const std::string var = *data->mixed_var;
        if (data->mixed_text) {
            data->text = StringUtils::letterAddSpace(StringUtils::replaceSensitiveWords(*data->mixed_text));
            data->eof = true;
            message.deliveries.push_back(result);
        }
        // With mixed_text "a" and mixed_var "b" the list is a final "a", then an interim "b".
        auto interim = result->mutableCopy();
        interim->data->text = var;
        interim->data->eof = false;
        message.deliveries.push_back(std::move(interim));
        return message;
    }
    if (data->mixed_text) {
        data->text = StringUtils::replaceSensitiveWords(*data->mixed_text);
        data->eof = true;
        message.deliveries.push_back(std::move(result));
        return message;
    }
    // Plain text under another code delivers nothing, though the kind is still set.
    if (data->text && (code == "8" || code == "9")) {
        data->text = StringUtils::replaceSymbol(StringUtils::replaceSensitiveWords(*data->text));
        data->eof = true;
        message.deliveries.push_back(std::move(result));
    }
    return message;
}
