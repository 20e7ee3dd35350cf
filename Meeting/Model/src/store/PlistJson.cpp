#include "store/PlistJson.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace model_detail {

namespace {

// Calls fn(key, value) for each item of a dictionary node, in its order (a parsed tree holds no key
// with a NUL character, which libplist could not hand out).
template <class Fn>
void forEachDictItem(plist_t dict, Fn&& fn) {
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(dict, &it);
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(dict, it, &key, &value);
        if (!value) {
            std::free(key);
            break;
        }
        if (key) fn(static_cast<const char*>(key), value);
        std::free(key);
    }
    std::free(it);
}

}  // namespace

std::optional<nlohmann::json> plistToJson(plist_t node) {
    if (!node) return std::nullopt;
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            std::uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return nlohmann::json(b != 0);
        }
        case PLIST_UINT: {
            std::uint64_t v = 0;
            plist_get_uint_val(node, &v);
            // Negative integers are kept as their two's complement.
            return nlohmann::json(static_cast<std::int64_t>(v));
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            return nlohmann::json(d);
        }
        case PLIST_STRING: {
            std::uint64_t length = 0;
            const char* s = plist_get_string_ptr(node, &length);
            return nlohmann::json(s ? std::string(s, length) : std::string());
        }
        case PLIST_ARRAY: {
            nlohmann::json out = nlohmann::json::array();
            const std::uint32_t n = plist_array_get_size(node);
            for (std::uint32_t i = 0; i < n; ++i) {
                if (auto item = plistToJson(plist_array_get_item(node, i))) out.push_back(std::move(*item));
            }
            return out;
        }
        case PLIST_DICT: {
            nlohmann::json out = nlohmann::json::object();
            forEachDictItem(node, [&](const char* key, plist_t value) {
                if (auto v = plistToJson(value)) out[key] = std::move(*v);
            });
            return out;
        }
        default:
            return std::nullopt;
    }
}

PlistPtr jsonToPlist(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::boolean:
            return PlistPtr(plist_new_bool(value.get<bool>() ? 1 : 0));
        case nlohmann::json::value_t::number_integer:
            return PlistPtr(plist_new_uint(static_cast<std::uint64_t>(value.get<std::int64_t>())));
        case nlohmann::json::value_t::number_unsigned:
            return PlistPtr(plist_new_uint(value.get<std::uint64_t>()));
        case nlohmann::json::value_t::number_float:
            return PlistPtr(plist_new_real(value.get<double>()));
        case nlohmann::json::value_t::string:
            return PlistPtr(plist_new_string(value.get_ref<const std::string&>().c_str()));
        case nlohmann::json::value_t::array: {
            PlistPtr out(plist_new_array());
            for (const auto& item : value) {
                if (auto node = jsonToPlist(item)) plist_array_append_item(out.get(), node.release());
            }
            return out;
        }
        case nlohmann::json::value_t::object: {
            PlistPtr out(plist_new_dict());
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (auto node = jsonToPlist(it.value())) plist_dict_set_item(out.get(), it.key().c_str(), node.release());
            }
            return out;
        }
        default:
            return nullptr;
    }
}

namespace {

// Whether a text or key anywhere in the tree holds a NUL character. libplist hands such keys out
// only through calls that abort on them, but its XML writer copies every text whole, so the
// tree's XML form shows them.
bool holdsNul(plist_t root) {
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(root, &xml, &length);
    if (!xml) return true;
    const bool nul = std::memchr(xml, '\0', length) != nullptr;
    plist_to_xml_free(xml);
    return nul;
}

// A copy of the node in which a key that a dictionary holds more than once keeps only its last
// value, as a reader that walks the dictionary sees it. Writes then change the value that is read.
PlistPtr withoutDuplicateKeys(plist_t node) {
    switch (plist_get_node_type(node)) {
        case PLIST_ARRAY: {
            PlistPtr out(plist_new_array());
            const std::uint32_t n = plist_array_get_size(node);
            for (std::uint32_t i = 0; i < n; ++i) {
                plist_array_append_item(out.get(), withoutDuplicateKeys(plist_array_get_item(node, i)).release());
            }
            return out;
        }
        case PLIST_DICT: {
            PlistPtr out(plist_new_dict());
            forEachDictItem(node, [&](const char* key, plist_t value) {
                plist_dict_set_item(out.get(), key, withoutDuplicateKeys(value).release());
            });
            return out;
        }
        default:
            return PlistPtr(plist_copy(node));
    }
}

}  // namespace

PlistPtr parsePlist(const std::string& bytes) {
    if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) return nullptr;
    plist_t parsed = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &parsed);
    PlistPtr root(parsed);
    if (!root || holdsNul(root.get())) return nullptr;
    return withoutDuplicateKeys(root.get());
}

std::optional<std::string> plistToXml(plist_t node) {
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(node, &xml, &length);
    if (!xml) return std::nullopt;
    std::string out(xml, length);
    plist_to_xml_free(xml);
    return out;
}

}  // namespace model_detail
