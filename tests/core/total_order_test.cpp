/*
 * Checks total_order_key, which maps each float to a signed 32-bit key whose integer order follows
 * IEEE 754 totalOrder, with NaNs ordered by sign and payload. For non-negative values the key
 * equals the bit pattern. For negative values it is -1 minus the key of the magnitude, so every
 * negative key lies below every non-negative one.
 */
#include "core/total_order.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

namespace korvo {
namespace {

// Builds NaNs with a chosen sign and payload, which arithmetic cannot produce directly.
float from_bits(std::uint32_t bits) { return std::bit_cast<float>(bits); }

TEST(TotalOrderKey, FollowsTheTotalOrderOfFloats) {
    using L = std::numeric_limits<float>;
    // Strictly ascending under IEEE 754 totalOrder, NaNs by sign and payload included.
    const std::vector<float> ascending = {
        from_bits(0xFFFFFFFFu),  // -NaN, largest payload
        from_bits(0xFFC00000u),  // -NaN, the quiet NaN that arithmetic makes
        from_bits(0xFF800001u),  // -NaN, smallest payload
        -L::infinity(), -L::max(), -1.0f, -L::min(), -L::denorm_min(), -0.0f,
        0.0f, L::denorm_min(), L::min(), 1.0f, L::max(), L::infinity(),
        from_bits(0x7F800001u),  // +NaN, smallest payload
        from_bits(0x7FC00000u),
        from_bits(0x7FFFFFFFu),
    };
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        EXPECT_LT(total_order_key(ascending[i]), total_order_key(ascending[i + 1]))
            << std::hex << std::bit_cast<std::uint32_t>(ascending[i]) << " vs "
            << std::bit_cast<std::uint32_t>(ascending[i + 1]);
    }
    // Negation flips only the sign bit, and the key then flips every bit. So 0.0f maps to 0 and
    // -0.0f to -1, placing -0 just below +0.
    for (const float v : ascending) {
        EXPECT_EQ(total_order_key(-v), -1 - total_order_key(v)) << std::hex << std::bit_cast<std::uint32_t>(v);
    }
}

TEST(TotalOrderKey, Values) {
    struct Case {
        float value;
        std::int32_t key;
    };
    // 1.0f has bits 0x3F800000, which is also its key. The all-ones pattern has magnitude bits
    // 0x7FFFFFFF, so its key is -1 - 0x7FFFFFFF, the smallest int32.
    const Case cases[] = {
        {0.0f, 0},
        {-0.0f, -1},
        {1.0f, 0x3F800000},
        {-1.0f, -1 - 0x3F800000},
        {std::numeric_limits<float>::infinity(), 0x7F800000},
        {from_bits(0x7FC00000u), 0x7FC00000},
        {from_bits(0xFFC00000u), -1 - 0x7FC00000},
        {from_bits(0xFFFFFFFFu), std::numeric_limits<std::int32_t>::min()},
    };
    for (const Case& c : cases) EXPECT_EQ(total_order_key(c.value), c.key) << c.value;
}

}  // namespace
}  // namespace korvo
