#include <gtest/gtest.h>

#include <string>

#include "core/text.h"

namespace korvo {
namespace {

TEST(Text, Utf8ValidityAndLossyConversion) {
    struct Case {
        std::string bytes;
        bool valid;
        std::string lossy;
    };
    const std::string r = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"plain", true, "plain"},
        {"caf\xC3\xA9", true, "caf\xC3\xA9"},
        {"\xF0\x9F\x99\x82", true, "\xF0\x9F\x99\x82"},
        {"a\xFF" "b", false, "a" + r + "b"},
        {"\xC0\xAF", false, r + r},            // overlong
        {"\xED\xA0\x80", false, r + r + r},    // surrogate
        {"\xE2\x82", false, r},                // truncated sequence: one replacement
        {"\xF4\x90\x80\x80", false, r + r + r + r},  // above U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
        EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << c.bytes;
    }
}

TEST(Text, ControlCharactersFoundAndEscaped) {
    using namespace std::string_literals;
    const struct {
        std::string bytes;
        bool has_control;
        std::string escaped;
    } cases[] = {
        {"eve", false, "eve"},
        {"", false, ""},
        // Printable ASCII, a backslash, UTF-8, U+00A0 and ill-formed bytes (a lone C1 byte, a lead
        // byte at the end) stay as they are.
        {"a \\n ~ caf\xC3\xA9 \xF0\x9F\x99\x82 \xFF \xC2\xA0 \x9B \xC2", false,
         "a \\n ~ caf\xC3\xA9 \xF0\x9F\x99\x82 \xFF \xC2\xA0 \x9B \xC2"},
        {"eve\n2026-01-01T00:00:00.000000Z  INFO korvo_face: removed user=obama", true,
         "eve\\n2026-01-01T00:00:00.000000Z  INFO korvo_face: removed user=obama"},
        {"a\tb\rc", true, "a\\tb\\rc"},
        {"nul\0end"s, true, "nul\\0end"},
        {"\x1b[31mred\x1b[0m", true, "\\u{1b}[31mred\\u{1b}[0m"},
        {"\x01\x1f\x7f", true, "\\u{1}\\u{1f}\\u{7f}"},
        // C1: U+009B opens a control sequence on some terminals, as ESC [ does on all.
        {"\xC2\x9B" "2K\xC2\x80\xC2\x85\xC2\x9F", true, "\\u{9b}2K\\u{80}\\u{85}\\u{9f}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(has_control_character(c.bytes), c.has_control) << c.escaped;
        EXPECT_EQ(escape_control_characters(c.bytes), c.escaped) << c.escaped;
    }
}

}  // namespace
}  // namespace korvo
