#pragma once
// Conversions between the numeric types with a range check: an integer result is absent when the
// value does not fit (nothing saturates or wraps); a floating value must be finite and is cut towards
// zero. Floating results round to the nearest value (beyond float's range: infinite).
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace NumConv {

template <class To, class From>
std::optional<To> checked(From v) {
    static_assert(std::is_integral_v<To> && std::is_arithmetic_v<From>);
    if constexpr (std::is_floating_point_v<From>) {
        if (!std::isfinite(v)) return std::nullopt;
        const long double t = std::trunc(static_cast<long double>(v));
        // The bounds as long double are exact (powers of two); the upper bound is exclusive.
        const long double lo = static_cast<long double>(std::numeric_limits<To>::min());
        const long double hi = static_cast<long double>(std::numeric_limits<To>::max()) + 1.0L;
        if (t < lo || t >= hi) return std::nullopt;
        return static_cast<To>(t);
    } else {
        if (!std::in_range<To>(v)) return std::nullopt;
        return static_cast<To>(v);
    }
}

template <class From> std::optional<std::int64_t> intValue(From v) { return checked<std::int64_t>(v); }
template <class From> std::optional<std::int32_t> int32Value(From v) { return checked<std::int32_t>(v); }
template <class From> std::optional<std::int64_t> int64Value(From v) { return checked<std::int64_t>(v); }
template <class From> std::optional<std::uint64_t> uintValue(From v) { return checked<std::uint64_t>(v); }
template <class From> std::optional<std::uint32_t> uint32Value(From v) { return checked<std::uint32_t>(v); }
template <class From> std::optional<std::uint64_t> uint64Value(From v) { return checked<std::uint64_t>(v); }
template <class From> float floatValue(From v) { return static_cast<float>(v); }
template <class From> double doubleValue(From v) { return static_cast<double>(v); }

// The first four bytes, most significant first; absent with fewer than four.
inline std::optional<std::uint32_t> bigEndianUInt32(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() < 4) return std::nullopt;
    return (static_cast<std::uint32_t>(bytes[0]) << 24) | (static_cast<std::uint32_t>(bytes[1]) << 16) |
           (static_cast<std::uint32_t>(bytes[2]) << 8) | static_cast<std::uint32_t>(bytes[3]);
}

}  // namespace NumConv
