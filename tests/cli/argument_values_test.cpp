/*
 * Table tests for the parsers of numeric command-line values, each case pairing a text with the
 * expected result, nullopt meaning refused. They fix the grammar: an optional single sign, decimal
 * digits only, no surrounding spaces, no hex, and for floats also case-insensitive inf, infinity
 * and nan. The 64-bit and 32-bit unsigned parsers differ on a minus sign, the 32-bit one accepting
 * it before a zero value. Floats are compared bit for bit to fix rounding to the nearest float.
 */
#include "cli/argument_values.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace korvo {
namespace {

// UINT64_MAX itself is accepted and one more is refused; leading zeros and one plus sign are fine,
// while a minus is refused even on zero.
TEST(ArgumentValues, Unsigned64) {
    const struct {
        std::string text;
        std::optional<std::uint64_t> value;
    } cases[] = {
        {"0", 0},
        {"5", 5},
        {"+5", 5},
        {"007", 7},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++5", std::nullopt},
        {"-0", std::nullopt},
        {"-5", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"5x", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_unsigned_64(c.text), c.value) << "'" << c.text << "'";
    }
}

// A minus sign passes only when the value is zero, e.g. "-000" gives 0 while "-1" is refused;
// leading zeros do not count against the range, so "004294967295" still fits.
TEST(ArgumentValues, Unsigned32) {
    const struct {
        std::string text;
        std::optional<std::uint32_t> value;
    } cases[] = {
        {"0", 0u},
        {"640", 640u},
        {"+5", 5u},
        {"-0", 0u},
        {"-000", 0u},
        {"4294967295", 4294967295u},
        {"004294967295", 4294967295u},
        {"4294967296", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"-1", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {"1.0", std::nullopt},
        {"1_000", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_unsigned_32(c.text), c.value) << "'" << c.text << "'";
    }
}

// Comparing bit patterns tells -0 from +0 and demands the exact nearest float. Out-of-range texts
// are not refused: 1e40 becomes infinity, 1e-50 becomes zero, and 1e-45 rounds to the smallest
// subnormal.
TEST(ArgumentValues, Float32RoundsToNearest) {
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        std::string text;
        float value;
    } cases[] = {
        {"0.4", 0.4f},
        {"+0.4", 0.4f},
        {"-0.5", -0.5f},
        {"1e-1", 0.1f},
        {"1E-1", 0.1f},
        {"1.5", 1.5f},
        {"1.", 1.0f},
        {".5", 0.5f},
        {"1.e2", 100.0f},
        {"2e+3", 2000.0f},
        {"0", 0.0f},
        {"-0", -0.0f},
        {"16777217", 16777216.0f},  // a tie: to even
        // Just above the tie: a detour through a double would round to the tie first and then
        // down to 16777216.
        {"16777217.000000001", 16777218.0f},
        {"1e40", inf},
        {"-1e40", -inf},
        {"1e-50", 0.0f},
        {"1e-45", 1.4e-45f},
        {"inf", inf},
        {"-Infinity", -inf},
        {"INF", inf},
        {"+iNfInItY", inf},
    };
    for (const auto& c : cases) {
        const std::optional<float> got = parse_float_32(c.text);
        ASSERT_TRUE(got.has_value()) << c.text;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(*got), std::bit_cast<std::uint32_t>(c.value)) << c.text;
    }
}

// NaN bits can differ by sign and payload, so only isnan is checked, for either sign and any
// letter case.
TEST(ArgumentValues, Float32NotANumberInAnyCase) {
    for (const char* text : {"nan", "NaN", "NAN", "-nan", "+nan"}) {
        const std::optional<float> got = parse_float_32(text);
        ASSERT_TRUE(got.has_value()) << text;
        EXPECT_TRUE(std::isnan(*got)) << text;
    }
}

// Refused as well: hexadecimal floats, a comma as decimal point, a trailing f, a NaN with a
// payload, prefixes of "infinity" and a non-ASCII digit.
TEST(ArgumentValues, Float32Refused) {
    for (const char* text : {"", ".", "-", "+", "e5", ".e5", "1e", "1e+", "1.2.3", "0x1p3", " 1", "1 ", "1,5", "in",
                             "infinit", "nan(1)", "--1", "1f", "١"}) {
        EXPECT_EQ(parse_float_32(text), std::nullopt) << "'" << text << "'";
    }
}

}  // namespace
}  // namespace korvo
