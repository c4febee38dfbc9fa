#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvo {

// The value rules of the command line. Each returns nothing when the argument breaks its rule.

// Decimal digits after at most one '+', fitting in 64 bits (counts and second counts).
std::optional<std::uint64_t> parse_unsigned_64(std::string_view text);

// An optionally signed decimal integer from 0 to 4294967295 ("+5" and "-0" included).
std::optional<std::uint32_t> parse_unsigned_32(std::string_view text);

// A decimal number with optional sign, fraction and exponent, or inf/infinity/nan in any letter
// case, rounded to the nearest 32-bit float. No range check: "1e99" is infinity.
std::optional<float> parse_float_32(std::string_view text);

}  // namespace korvo
