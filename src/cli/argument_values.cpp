/*
 * Turns command-line text into 64-bit and 32-bit unsigned integers and 32-bit floats. Each parser
 * first checks the whole text against a strict grammar with the local helpers, and only then
 * converts it with from_chars or strtof. The converters therefore never take just a prefix of the
 * text, and any break of a rule gives nullopt.
 */
#include "cli/argument_values.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace korvo {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        if (!is_digit(c)) {
            return false;
        }
    }
    return true;
}

// `lower` must already be lowercase. Only ASCII A-Z is folded, so "InF" matches "inf".
bool equals_ignoring_case(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != lower[i]) {
            return false;
        }
    }
    return true;
}

// digits ["." digits] | "." digits, then an optional exponent "e"/"E" [sign] digits.
bool is_decimal_number(std::string_view text) {
    std::size_t i = 0;
    // Counts the digits on both sides of the point, so "5." and ".5" pass while "." or "e5" alone
    // is refused.
    std::size_t mantissa_digits = 0;
    while (i < text.size() && is_digit(text[i])) {
        ++i;
        ++mantissa_digits;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_digit(text[i])) {
            ++i;
            ++mantissa_digits;
        }
    }
    if (mantissa_digits == 0) {
        return false;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            ++i;
        }
        // The exponent needs at least one digit: "1e" and "1e+" fail because all_digits refuses an
        // empty tail.
        return all_digits(text.substr(i));
    }
    return i == text.size();
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned_64(std::string_view text) {
    // Only '+' is stripped here, so "-0" fails, unlike in parse_unsigned_32.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (!all_digits(text)) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    // A value above 2^64-1, such as "18446744073709551616", makes from_chars report out of range,
    // which gives nullopt.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::uint32_t> parse_unsigned_32(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (!all_digits(text)) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    // A minus sign is accepted only for zero: "-0" gives 0, "-5" gives nullopt.
    if (negative && value != 0) {
        return std::nullopt;
    }
    return value;
}

std::optional<float> parse_float_32(std::string_view text) {
    bool negative = false;
    std::string_view body = text;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
        return negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    }
    if (equals_ignoring_case(body, "nan")) {
        // copysign keeps the sign, so "-nan" gives a NaN with its sign bit set.
        return std::copysign(std::numeric_limits<float>::quiet_NaN(), negative ? -1.0f : 1.0f);
    }
    if (!is_decimal_number(body)) {
        return std::nullopt;
    }
    // The grammar above leaves strtof nothing to guess (no hex, no spaces, no locale-dependent
    // point in the C locale the tool runs in); it rounds correctly and gives infinity or the
    // nearest subnormal or zero when the value is out of range, where from_chars gives nothing.
    const std::string copy(text);
    char* end = nullptr;
    errno = 0;
    // strtof reads the original text, sign included, so "-1e99" gives minus infinity and "1e-50"
    // gives zero.
    const float value = std::strtof(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace korvo
