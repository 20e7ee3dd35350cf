/*
 * Keeps HTTP headers as an ordered list of name and value pairs whose names match without regard
 * to case. Adding allows repeated names, while lookup returns the first match. The one-line
 * description masks the whole value of a header whose name NvUrl counts as secret.
 */
#include "NvPlatformNet/NvHttpHeaders.h"

#include <strings.h>

#include <algorithm>

#include "NvPlatformNet/NvUrl.h"

namespace {
bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

void NvHttpHeaders::add(std::string name, std::string value) { mFields.emplace_back(std::move(name), std::move(value)); }

// Drops every field of that name first, so exactly one remains, at the end of the list.
void NvHttpHeaders::set(const std::string& name, std::string value) {
    remove(name);
    add(name, std::move(value));
}

void NvHttpHeaders::remove(std::string_view name) {
    std::erase_if(mFields, [&](const Field& f) { return sameName(f.first, name); });
}

std::optional<std::string> NvHttpHeaders::get(std::string_view name) const {
    for (const auto& [n, v] : mFields) {
        if (sameName(n, name)) return v;
    }
    return std::nullopt;
}

bool NvHttpHeaders::isSecretName(std::string_view name) { return NvUrl::isSecretKey(name); }

std::string NvHttpHeaders::describeRedacted() const {
    std::string out;
    for (const auto& [n, v] : mFields) {
        if (!out.empty()) out += ", ";
        out += n;
        out += ": ";
        out += isSecretName(n) ? std::string("***") : v;
    }
    return out;
}
