/*
 * Tests read_gallery_json: the exact message, with line and column, for each kind of malformed or
 * mistyped input; acceptance of equivalent spellings of one gallery; empty galleries; conversion
 * of field values; and bit-exact reading of what write_gallery_json produces. Failures arrive as
 * FaceError of kind Json, and error_of reduces them to their message text. Several checks pass the
 * result back through write_gallery_json, so the reader and the writer are exercised together.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "core/error.h"
#include "gallery/gallery_reader.h"
#include "gallery/gallery_writer.h"

namespace korvo {
namespace {

// Returns "(loaded)" when parsing succeeds, so a case that wrongly parses fails the string
// comparison with readable text and does not need a second path.
std::string error_of(const std::string& text) {
    try {
        read_gallery_json(text);
    } catch (const FaceError& e) {
        EXPECT_EQ(e.kind(), FaceError::Kind::Json);
        // value() gives the message without a kind prefix, so the cases below are written without
        // one.
        return e.value();
    }
    return "(loaded)";
}

TEST(GalleryReader, ReportsEachViolationWithItsPosition) {
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        // The gallery as a whole.
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {"\xEF\xBB\xBF{\"users\":[]}", "expected value at line 1 column 1"},
        {"null", "invalid type: null, expected struct Gallery at line 1 column 4"},
        {"\"abc\"", "invalid type: string \"abc\", expected struct Gallery at line 1 column 5"},
        {"5", "invalid type: integer `5`, expected struct Gallery at line 1 column 1"},
        {"[]", "invalid length 0, expected struct Gallery with 1 element at line 1 column 2"},
        {"[[],[]]", "trailing characters at line 1 column 5"},
        {"{\"users\":[]}x", "trailing characters at line 1 column 13"},
        {"{\"users\":[]} {", "trailing characters at line 1 column 14"},
        {"{}", "missing field `users` at line 1 column 2"},
        {"{\"users\":[],\"users\":[]}", "duplicate field `users` at line 1 column 19"},
        {"{\"users\":{}}", "invalid type: map, expected a sequence at line 1 column 9"},
        {"{\n\"users\":\n[x]}", "expected value at line 3 column 2"},
        // Records.
        {"{\"users\":[5]}", "invalid type: integer `5`, expected struct Enrollment at line 1 column 11"},
        {"{\"users\":[[]]}", "invalid length 0, expected struct Enrollment with 3 elements at line 1 column 12"},
        {"{\"users\":[[\"ann\",[]]]}", "invalid length 2, expected struct Enrollment with 3 elements at line 1 column 20"},
        {"{\"users\":[[\"ann\",[],1,2]]}", "trailing characters at line 1 column 23"},
        {"{\"users\":[{}]}", "missing field `user_id` at line 1 column 12"},
        {"{\"users\":[{\"user_id\":\"a\"}]}", "missing field `templates` at line 1 column 25"},
        {"{\"users\":[{\"templates\":[],\"user_id\":\"a\"}]}", "missing field `enrolled_at` at line 1 column 40"},
        {"{\"users\":[{\"user_id\":\"a\",\"user_id\":\"b\"}]}", "duplicate field `user_id` at line 1 column 34"},
        {"[[{\"enrolled_at\":1,\n\"enrolled_at\" :2}]]", "duplicate field `enrolled_at` at line 2 column 14"},
        // Fields.
        {"[[[5,[],0]]]", "invalid type: integer `5`, expected a string at line 1 column 4"},
        {"[[[\"a\",{},0]]]", "invalid type: map, expected a sequence at line 1 column 7"},
        {"[[[\"a\",[1],0]]]", "invalid type: integer `1`, expected a sequence at line 1 column 9"},
        {"[[[\"a\",[[null]],0]]]", "invalid type: null, expected f32 at line 1 column 13"},
        {"[[[\"a\",[[\"x\\ty\"]],0]]]", "invalid type: string \"x\\ty\", expected f32 at line 1 column 15"},
        {"[[[\"a\",[[true]],0]]]", "invalid type: boolean `true`, expected f32 at line 1 column 13"},
        {"[[[\"a\",[[[]]],0]]]", "invalid type: sequence, expected f32 at line 1 column 9"},
        {"[[[\"a\",[[1e400]],0]]]", "number out of range at line 1 column 14"},
        {"[[[\"a\",[],-1]]]", "invalid value: integer `-1`, expected u64 at line 1 column 12"},
        {"[[[\"a\",[],-9223372036854775808]]]",
         "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 30"},
        {"[[[\"a\",[],-0]]]", "invalid type: floating point `-0.0`, expected u64 at line 1 column 12"},
        {"[[[\"a\",[],1.5]]]", "invalid type: floating point `1.5`, expected u64 at line 1 column 13"},
        {"[[[\"a\",[],1e3]]]", "invalid type: floating point `1000.0`, expected u64 at line 1 column 13"},
        {"[[[\"a\",[],18446744073709551616]]]",
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 30"},
        {"[[[\"a\",[],\"x\"]]]", "invalid type: string \"x\", expected u64 at line 1 column 13"},
        // Plain JSON syntax.
        {"{\"users\":[]", "EOF while parsing an object at line 1 column 11"},
        {"{\"users\" []}", "expected `:` at line 1 column 10"},
        {"{\"users\":[],}", "trailing comma at line 1 column 13"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"users\":[\"a", "EOF while parsing a string at line 1 column 12"},
        {"{\"users\":[],\"x\":[1,]}", "expected value at line 1 column 20"},
        {"{\"users\":[],\"x\":tru}", "expected ident at line 1 column 20"},
        {"{\"users\":[[\"a\" \"b\"]]}", "expected `,` or `]` at line 1 column 16"},
        {"[[[\"a\x01\",[],0]]]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 6"},
        {"[[[\"\xFF\",[],0]]]", "invalid unicode code point at line 1 column 6"},
        {"[[[\"\\x\",[],0]]]", "invalid escape at line 1 column 6"},
        {"[[[\"\\uDC00\",[],0]]]", "lone leading surrogate in hex escape at line 1 column 10"},
        {"[[[\"a\",[[01]],0]]]", "invalid number at line 1 column 11"},
        {"[[[\"a\",[[1.]],0]]]", "invalid number at line 1 column 12"},
    };
    // The input text is printed with each failure so that the failing case can be identified.
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(c.text), c.message) << c.text;
    }
}

// This is also exactly what the writer produces for this gallery, so every form below must read
// and rewrite to this text.
const char* const example = R"({"users":[{"user_id":"ann","templates":[[0.5,-0.25]],"enrolled_at":1700000000}]})";

TEST(GalleryReader, AcceptsEveryFormOfTheExample) {
    const std::string forms[] = {
        example,
        R"({"users":[{"enrolled_at":1700000000,"templates":[[0.5,-0.25]],"user_id":"ann"}]})",
        R"([[["ann",[[0.5,-0.25]],1700000000]]])",
        R"([[{"user_id":"ann","templates":[[0.5,-0.25]],"enrolled_at":1700000000}]])",
        R"({"users":[["ann",[[0.5,-0.25]],1700000000]]})",
        // Unknown members of any shape, before and after the known ones.
        R"({"v":{"a":[1,{"b":null}],"c":"\u00e9\n\"","d":[[[]],{}]},"users":[{"user_id":"ann","x":[[[]]],)"
        R"("templates":[[0.5,-0.25]],"enrolled_at":1700000000,"n":-1.5e-3}],"z":true,"big":1e400})",
        " \t\r\n{ \"users\" : [ { \"user_id\" : \"ann\" , \"templates\" : [ [ 0.5 , -0.25 ] ] ,\n"
        " \"enrolled_at\" : 1700000000 } ] } \n",
        R"({"us\u0065rs":[{"user_id":"\u0061nn","templates":[[5e-1,-2.5E-1]],"enrolled_at":1700000000}]})",
    };
    for (const std::string& text : forms) {
        try {
            // Reading and then writing again must give the same text; the catch turns a thrown
            // error into a failure that names the input.
            EXPECT_EQ(write_gallery_json(read_gallery_json(text)), example) << text;
        } catch (const FaceError& e) {
            ADD_FAILURE() << text << ": " << e.what();
        }
    }
}

TEST(GalleryReader, EmptyGalleries) {
    // Both the array form and the object form give an empty list; trailing whitespace after the
    // value is allowed.
    EXPECT_TRUE(read_gallery_json("[[]]").empty());
    EXPECT_TRUE(read_gallery_json("{\"users\":[]}\n").empty());
}

TEST(GalleryReader, ReadsFieldValues) {
    // The escapes include a surrogate pair that must become one four-byte UTF-8 sequence;
    // 18446744073709551615 is the largest u64 and must be accepted.
    const auto users = read_gallery_json(
        R"([[["q\"b\\\t\u00e9\ud83d\ude00/",[[1,-2,0.1,1e39,-1e39,1e-50,-1e-50,-0,1.00000001],[]],18446744073709551615],)"
        R"(["",[],0]]])");
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[0].user_id, "q\"b\\\t\xC3\xA9\xF0\x9F\x98\x80/");
    EXPECT_EQ(users[0].enrolled_at, std::numeric_limits<std::uint64_t>::max());
    ASSERT_EQ(users[0].templates.size(), 2u);
    EXPECT_TRUE(users[0].templates[1].empty());
    const std::vector<float>& t = users[0].templates[0];
    const float inf = std::numeric_limits<float>::infinity();
    // Beyond the float range reads as an infinity, below it as a zero of the same sign.
    const float expected[] = {1.0f, -2.0f, 0.1f, inf, -inf, 0.0f, -0.0f, -0.0f, 1.0f};
    ASSERT_EQ(t.size(), std::size(expected));
    for (std::size_t i = 0; i < t.size(); ++i) {
        // The comparison is on raw bits so that the sign of each zero is checked.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(t[i]), std::bit_cast<std::uint32_t>(expected[i])) << i;
    }
    EXPECT_EQ(users[1].user_id, "");
    EXPECT_TRUE(users[1].templates.empty());
    EXPECT_EQ(users[1].enrolled_at, 0u);
}

// Every finite float written by the writer reads back as the identical value.
TEST(GalleryReader, WrittenFloatsReadBackBitForBit) {
    // Random 32-bit patterns cover every exponent, including subnormals; patterns that decode to
    // infinity or NaN are dropped, because the round trip is claimed for finite values only.
    std::mt19937 rng(7);
    std::vector<float> values;
    while (values.size() < 20000) {
        const float v = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
        if (std::isfinite(v)) values.push_back(v);
    }
    // The extremes are added explicitly: the smallest subnormal and the most negative finite
    // value.
    values.push_back(std::numeric_limits<float>::denorm_min());
    values.push_back(-std::numeric_limits<float>::max());
    const std::vector<Enrollment> users{{"u", {values}, 1}};
    const auto back = read_gallery_json(write_gallery_json(users));
    ASSERT_EQ(back.size(), 1u);
    ASSERT_EQ(back[0].templates.size(), 1u);
    ASSERT_EQ(back[0].templates[0].size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // ASSERT stops at the first mismatch instead of reporting thousands of them; the message
        // shows the value that failed.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(back[0].templates[0][i]), std::bit_cast<std::uint32_t>(values[i]))
            << values[i];
    }
}

// Unknown members are skipped without recursion: deep nesting must not exhaust the stack.
TEST(GalleryReader, DeeplyNestedUnknownMember) {
    // A million levels of brackets would need a stack frame per level in a recursive skip. The
    // users member that follows shows that skipping ends exactly at the matching bracket.
    const std::size_t depth = 1'000'000;
    const std::string text = "{\"x\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"users\":[]}";
    EXPECT_TRUE(read_gallery_json(text).empty());
}

}  // namespace
}  // namespace korvo
