/*
 * Converts recognition results between JSON text and shared records. Both fromJson functions go
 * through dataFromObject, which reads the fields and then lets didFinishMapping settle which
 * interim text counts. The records can be copied, written back as JSON, or reduced to the short
 * line the web page takes.
 */
#include "NvMeetingKit/AsrResult.h"

#include "NvCommonLib/JsonUtils.h"
#include "ResultJson.h"

namespace {
std::shared_ptr<AsrResultData> dataFromObject(const nlohmann::json& object) {
    auto d = AsrResultData::create();
    nvresult::readBool(object, "eof", d->eof);
    nvresult::readInt(object, "role", d->role);
    nvresult::readText(object, "text", d->text);
    nvresult::readInt(object, "begin", d->begin);
    nvresult::readInt(object, "end", d->end);
    nvresult::readText(object, "mixed_var", d->mixed_var);
    nvresult::readText(object, "mixed_text", d->mixed_text);
    nvresult::readText(object, "var", d->temp_var);
    d->didFinishMapping();
    return d;
}

// An absent value leaves its key out, so absent and empty stay distinct in the JSON.
void putText(nlohmann::json& object, const char* key, const std::optional<std::string>& value) {
    if (value) object[key] = *value;
}
}  // namespace

std::shared_ptr<AsrResultData> AsrResultData::create() { return std::make_shared<AsrResultData>(); }

std::shared_ptr<AsrResultData> AsrResultData::fromJson(std::string_view text) {
    auto object = nvresult::parseObject(text);
    if (!object) return nullptr;
    return dataFromObject(*object);
}

// A non-empty "var" wins over "mixed_var": with "a" in mixed_var and "b" in var, mixed_var becomes
// "b". An empty var changes nothing.
void AsrResultData::didFinishMapping() {
    if (temp_var && !temp_var->empty()) mixed_var = temp_var;
}

std::shared_ptr<AsrResultData> AsrResultData::mutableCopy() const { return std::make_shared<AsrResultData>(*this); }

// Interim text goes out under "var" and without times; final text goes under "text" with begin and
// end.
std::string AsrResultData::initToJSClientJson() const {
    if (!text) return {};
    if (!eof) return nvresult::PageLine().add("role", role).add("var", *text).str();
    return nvresult::PageLine().add("role", role).add("text", *text).add("begin", begin).add("end", end).str();
}

std::shared_ptr<AsrResult> AsrResult::create() { return std::make_shared<AsrResult>(); }

std::shared_ptr<AsrResult> AsrResult::fromJson(std::string_view text) {
    auto object = nvresult::parseObject(text);
    if (!object) return nullptr;
    auto r = create();
    nvresult::readText(*object, "code", r->code);
    auto it = object->find("data");
    // Without an object under "data" the result is still returned, with its code and no data, so
    // callers must check data.
    if (it != object->end() && it->is_object()) r->data = dataFromObject(*it);
    return r;
}

// The data is duplicated too, so changing the copy's text leaves this result as it was.
std::shared_ptr<AsrResult> AsrResult::copy() const {
    auto r = create();
    r->code = code;
    if (data) r->data = data->mutableCopy();
    return r;
}

std::optional<std::string> AsrResult::toJSONString() const {
    nlohmann::json object = nlohmann::json::object();
    putText(object, "code", code);
    if (data) {
        nlohmann::json d = nlohmann::json::object();
        d["eof"] = data->eof;
        d["role"] = data->role;
        putText(d, "text", data->text);
        d["begin"] = data->begin;
        d["end"] = data->end;
        putText(d, "mixed_var", data->mixed_var);
        putText(d, "mixed_text", data->mixed_text);
        putText(d, "var", data->temp_var);
        object["data"] = std::move(d);
    }
    return jsonTextFromObject(object);
}
