#pragma once
// Generic operations on arrays.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "Model/ModelExport.h"

namespace ArrayExt {

// Compact JSON text of the array; "" when it is not an array or cannot be written as JSON.
MEETINGMODEL_EXPORT std::string toJSONString(const nlohmann::json& array);

// [first n/2 elements, the rest]; for an odd count the second half is the longer one.
template <class T>
std::vector<std::vector<T>> halves(const std::vector<T>& values) {
    const std::size_t h = values.size() / 2;
    return {std::vector<T>(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(h)),
            std::vector<T>(values.begin() + static_cast<std::ptrdiff_t>(h), values.end())};
}

// Keeps the elements at odd positions (1, 3, 5, ...) and returns them.
template <class T>
std::vector<T>& keepOddPositions(std::vector<T>& values) {
    std::vector<T> kept;
    kept.reserve(values.size() / 2);
    for (std::size_t i = 1; i < values.size(); i += 2) kept.push_back(std::move(values[i]));
    values = std::move(kept);
    return values;
}

// Whether the value is an array.
inline bool isArray(const nlohmann::json& value) { return value.is_array(); }

}  // namespace ArrayExt
