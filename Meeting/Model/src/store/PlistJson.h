#pragma once
// Conversions between property-list nodes (libplist) and JSON values.
#include <plist/plist.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace model_detail {

struct PlistFree {
    void operator()(plist_t p) const {
        if (p) plist_free(p);
    }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// The node as JSON; absent for the kinds JSON has no form for (dates, data, identifiers). Dictionary
// members and array items of those kinds are left out.
std::optional<nlohmann::json> plistToJson(plist_t node);
// A new node for the value; nullptr for null.
PlistPtr jsonToPlist(const nlohmann::json& value);

// The bytes parsed as a property list (XML or binary); nullptr when they are not one, or when a text
// or key in it holds a NUL character. A key repeated in a dictionary keeps its last value.
PlistPtr parsePlist(const std::string& bytes);
// The node as property-list XML; absent when it cannot be written.
std::optional<std::string> plistToXml(plist_t node);

}  // namespace model_detail
