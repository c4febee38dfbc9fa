/*
 * Tests that JSON values built with object, array, set and push come out of to_json_text with
 * object keys sorted by byte at every nesting level and a repeated key keeping its last value.
 * They also check that doubles print in their shortest form and non-finite doubles as null, that
 * strings are escaped, and that invalid UTF-8 bytes are replaced.
 */
#include "commands/json_output.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace korvo {
namespace {

TEST(JsonOutput, ObjectKeysComeOutInByteOrderAtEveryLevel) {
    JsonValue inner = JsonValue::object();
    inner.set("b", JsonValue::unsigned_integer(2)).set("B", JsonValue::unsigned_integer(1));
    JsonValue outer = JsonValue::object();
    outer.set("zeta", JsonValue::boolean(false))
        .set("\xc3\xa9", JsonValue::null())  // a non-ASCII key sorts after every ASCII one
        .set("alpha", std::move(inner))
        .set("Zed", JsonValue::boolean(true));
    // Byte order puts uppercase before lowercase: 'Z' (0x5A) precedes 'a' (0x61), and 'B' (0x42)
    // precedes 'b' (0x62).
    EXPECT_EQ(to_json_text(outer), "{\"Zed\":true,\"alpha\":{\"B\":1,\"b\":2},\"zeta\":false,\"\xc3\xa9\":null}");
}

TEST(JsonOutput, SettingAKeyAgainReplacesItsValue) {
    JsonValue v = JsonValue::object();
    v.set("k", JsonValue::unsigned_integer(1)).set("k", JsonValue::unsigned_integer(2));
    EXPECT_EQ(to_json_text(v), "{\"k\":2}");
}

TEST(JsonOutput, NumbersAreWidenedShortestFormsAndNullWhenNotFinite) {
    // A float literal is widened to double before formatting, so 0.8f prints its exact double
    // value, 0.800000011920929. A whole value keeps ".0".
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0.8f, "0.800000011920929"},
        {120.0f, "120.0"},
        {-0.0f, "-0.0"},
        {0.0, "0.0"},
        {1e16, "1e+16"},
        {1.5e-7, "1.5e-7"},
        {std::nan(""), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        JsonValue array = JsonValue::array();
        // Each number is wrapped in an array, because the expected text is checked inside
        // brackets.
        array.push(JsonValue::number(c.value));
        EXPECT_EQ(to_json_text(array), std::string("[") + c.text + "]") << c.value;
    }
    JsonValue big = JsonValue::array();
    big.push(JsonValue::unsigned_integer(std::numeric_limits<std::uint64_t>::max()));
    EXPECT_EQ(to_json_text(big), "[18446744073709551615]");
}

TEST(JsonOutput, StringsAreEscapedAndNonUtf8BytesReplaced) {
    const struct {
        std::string raw;
        const char* text;
    } cases[] = {
        {"plain/path.jpg", "\"plain/path.jpg\""},
        {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
        {"a\nb\tc\rd", "\"a\\nb\\tc\\rd\""},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
        {std::string("\0", 1), "\"\\u0000\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"bad\xff.png", "\"bad\xef\xbf\xbd.png\""},
    };
    for (const auto& c : cases) EXPECT_EQ(to_json_text(JsonValue::string(c.raw)), c.text) << c.raw;
}

TEST(JsonOutput, EmptyContainersAndNull) {
    EXPECT_EQ(to_json_text(JsonValue::object()), "{}");
    EXPECT_EQ(to_json_text(JsonValue::array()), "[]");
    // A default-constructed value prints as null.
    EXPECT_EQ(to_json_text(JsonValue()), "null");
}

}  // namespace
}  // namespace korvo
