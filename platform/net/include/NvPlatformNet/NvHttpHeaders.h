#pragma once
// An ordered list of HTTP header fields with case-insensitive lookup.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "NvPlatformNet/NvPlatformNetExport.h"

class NVPLATFORMNET_EXPORT NvHttpHeaders {
public:
    using Field = std::pair<std::string, std::string>;

    NvHttpHeaders() = default;
    NvHttpHeaders(std::initializer_list<Field> fields) : mFields(fields) {}

    // Appends a field (a name may occur more than once).
    void add(std::string name, std::string value);
    // Replaces every field of that name by one.
    void set(const std::string& name, std::string value);
    void remove(std::string_view name);
    // The first value of the name, compared without regard to case.
    std::optional<std::string> get(std::string_view name) const;
    bool has(std::string_view name) const { return get(name).has_value(); }
    const std::vector<Field>& fields() const { return mFields; }
    bool empty() const { return mFields.empty(); }

    // "name: value" lines joined by ", " with the values of credential fields replaced by "***";
    // the form used in log lines.
    std::string describeRedacted() const;

    // Fields whose values are credentials (authorisation, cookies, tokens, keys).
    static bool isSecretName(std::string_view name);

private:
    std::vector<Field> mFields;
};
