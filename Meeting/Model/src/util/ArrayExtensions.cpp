/*
 * Turns a JSON array into text and gives an empty string for other JSON values or a failed
 * conversion.
 */
#include "Model/util/ArrayExtensions.h"

#include "NvCommonLib/JsonUtils.h"

namespace ArrayExt {

std::string toJSONString(const nlohmann::json& array) {
    if (!array.is_array()) return {};
    return jsonTextFromObject(array).value_or(std::string());
}

}  // namespace ArrayExt
