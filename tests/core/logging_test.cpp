/*
 * Checks log_settings_from, which turns a level filter string and a colour switch string into a
 * level and a colour flag. It also checks format_log_line, which builds one log line from a
 * microsecond timestamp, a level, the colour flag and a message. Levels are compared as plain
 * ints.
 */
#include "core/logging.h"

#include <gtest/gtest.h>

#include <string>

namespace korvo {
namespace {

// These are the ints the settings report for each level; no case here uses the value between error
// and off.
constexpr int kTrace = 0, kDebug = 1, kInfo = 2, kWarn = 3, kError = 4, kOff = 6;

TEST(Logging, FilterFromSpdlogLevel) {
    const struct {
        // An unset value (nullptr) and an empty string are separate cases, but both give info.
        const char* value;  // nullptr: unset
        int level;
    } cases[] = {
        {nullptr, kInfo},
        {"", kInfo},
        {"info", kInfo},
        {"warn", kWarn},
        {"warning", kWarn},
        {"debug", kDebug},
        {"trace", kTrace},
        {"error", kError},
        {"err", kError},
        {"off", kOff},
        // spdlog itself would read an unknown name as "off" and silence everything.
        {"verbose", kInfo},
        {"WARN", kInfo},
        {"warn,", kInfo},
        {"warn,bogus", kInfo},
        {"=warn", kInfo},
        {"\xff", kInfo},
        {"other=off", kInfo},
        {"korvo_face=warn", kWarn},
        {"debug,korvo_face=warn", kWarn},
        {"korvo_face=warn,debug", kWarn},
        {"error,other=trace", kError},
    };
    // From the table: names match only in lower case, and one malformed or unknown entry rejects
    // the whole value. A "target=level" entry counts only for korvo_face, and it wins over a bare
    // level in either order. A bare level beside another target's entry keeps the bare level, as
    // "error,other=trace" gives error.
    for (const auto& c : cases) {
        EXPECT_EQ(log_settings_from(c.value, nullptr).level, c.level) << (c.value ? c.value : "<unset>");
    }
}

// Colour is off only when the second argument holds text. Even "0" turns it off, while unset,
// empty or invalid bytes leave it on.
TEST(Logging, ColourUnlessNoColorHoldsText) {
    const struct {
        const char* value;
        bool colour;
    } cases[] = {{nullptr, true}, {"", true}, {"\xff", true}, {"1", false}, {"0", false}, {"yes please", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(log_settings_from(nullptr, c.value).colour, c.colour) << (c.value ? c.value : "<unset>");
    }
}

// micros is whole seconds times one million plus a fraction. The fraction is printed as six
// digits, so adding 7 turns .123456 into .123463.
TEST(Logging, LineFormat) {
    // 2026-12-16T10:00:00.123456Z
    const long long micros = 1797415200LL * 1000000 + 123456;
    // Without colour the level is right-aligned in five characters, so INFO and WARN each gain a
    // leading space, giving two spaces after the Z.
    EXPECT_EQ(format_log_line(micros, kInfo, false, "models loaded ms=412"),
              "2026-12-16T10:00:00.123456Z  INFO korvo_face: models loaded ms=412");
    EXPECT_EQ(format_log_line(micros + 7, kWarn, false, "not enrolled user=bob"),
              "2026-12-16T10:00:00.123463Z  WARN korvo_face: not enrolled user=bob");
    // With colour the padded level sits between a colour escape (green for INFO, yellow for WARN)
    // and a reset, so only one space separates the timestamp from the escape.
    EXPECT_EQ(format_log_line(micros, kInfo, true, "removed user=ann"),
              "2026-12-16T10:00:00.123456Z \x1b[32m INFO\x1b[0m korvo_face: removed user=ann");
    EXPECT_EQ(format_log_line(micros, kWarn, true, "x"), "2026-12-16T10:00:00.123456Z \x1b[33m WARN\x1b[0m korvo_face: x");
    EXPECT_EQ(format_log_line(0, kInfo, false, "epoch"), "1970-01-01T00:00:00.000000Z  INFO korvo_face: epoch");
}

}  // namespace
}  // namespace korvo
