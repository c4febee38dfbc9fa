#include <gtest/gtest.h>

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

}  // namespace
}  // namespace korvo
