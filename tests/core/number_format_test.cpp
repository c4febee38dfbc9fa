/*
 * Checks the three number formatters. format_gallery_float writes floats to the gallery,
 * format_json_number writes doubles in JSON output, and format_log_float and format_log_double
 * write log fields. Each prints the shortest digits that read back as the same value, keeps ".0"
 * on whole numbers, and differs in when and how it switches to an exponent.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/number_format.h"

namespace korvo {
namespace {

// Exponent form starts at 1e13 (1e12 stays fixed) and below 0.000001. A positive exponent carries
// '+' and a negative one does not.
TEST(NumberFormat, GalleryFloats) {
    // 123456789 has no exact float, so it prints 123456790.0. 1234567.25f and 1234567.75f get one
    // decimal each, enough to tell them from their neighbours.
    const std::pair<float, const char*> cases[] = {
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {1.0f, "1.0"},
        {-2.0f, "-2.0"},
        {0.5f, "0.5"},
        {-0.25f, "-0.25"},
        {0.1f, "0.1"},
        {12.5f, "12.5"},
        {0.035f, "0.035"},
        {1.0000001f, "1.0000001"},
        {1e-7f, "1e-7"},
        {0.000001f, "0.000001"},
        {1e12f, "1000000000000.0"},
        {1e13f, "1e+13"},
        {123456789.0f, "123456790.0"},
        {1234567.25f, "1234567.2"},
        {1234567.75f, "1234567.8"},
        {1.1754944e-38f, "1.1754944e-38"},
        {3.4028235e+38f, "3.4028235e+38"},
        {7e-45f, "7e-45"},
    };
    for (const auto& [v, text] : cases) {
        EXPECT_EQ(format_gallery_float(v), text) << text;
    }
}

// A float widened to double shows the double's own shortest digits, as 0.8f does. Exponent form
// starts at 1e16 and below 0.00001.
TEST(NumberFormat, JsonNumbersAreWidenedShortestDoubles) {
    const std::pair<double, const char*> cases[] = {
        {static_cast<double>(0.8f), "0.800000011920929"},
        {120.0, "120.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1e16, "1e+16"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e-5, "0.00001"},
        {1.5e-7, "1.5e-7"},
        {0.6132, "0.6132"},
    };
    for (const auto& [v, text] : cases) {
        EXPECT_EQ(format_json_number(v), text) << text;
    }
}

// Log exponents carry no sign, giving 5e-5 and 1e16 against 1e+16 in JSON. NaN and infinities
// print as words.
TEST(NumberFormat, LogFields) {
    EXPECT_EQ(format_log_float(0.31f), "0.31");
    EXPECT_EQ(format_log_float(1.0f), "1.0");
    EXPECT_EQ(format_log_float(5e-5f), "5e-5");
    EXPECT_EQ(format_log_float(0.0001f), "0.0001");
    EXPECT_EQ(format_log_float(0.0f), "0.0");
    EXPECT_EQ(format_log_float(std::numeric_limits<float>::quiet_NaN()), "NaN");
    EXPECT_EQ(format_log_float(-std::numeric_limits<float>::infinity()), "-inf");
    EXPECT_EQ(format_log_double(static_cast<double>(0.61234f)), "0.612339973449707");
    EXPECT_EQ(format_log_double(1e16), "1e16");
}

}  // namespace
}  // namespace korvo
