#include "frame/frame.h"

#include <cmath>
#include <cstring>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace korvo {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// 3 x 2 frame whose channel c of pixel (x, y) is 10 * (y * 3 + x + 1) + c.
Frame small_frame() {
    Frame f;
    f.cols = 3;
    f.rows = 2;
    for (std::uint8_t y = 0; y < 2; ++y) {
        for (std::uint8_t x = 0; x < 3; ++x) {
            for (std::uint8_t c = 0; c < 3; ++c) {
                f.data.push_back(static_cast<std::uint8_t>(10 * (y * 3 + x + 1) + c));
            }
        }
    }
    return f;
}

TEST(FrameSample, WholePositionsReturnStoredBytes) {
    const Frame f = small_frame();
    for (unsigned y = 0; y < f.rows; ++y) {
        for (unsigned x = 0; x < f.cols; ++x) {
            for (unsigned c = 0; c < 3; ++c) {
                EXPECT_EQ(f.sample(c, static_cast<float>(x), static_cast<float>(y)),
                          static_cast<float>(f.data[(y * f.cols + x) * 3 + c]))
                    << x << "," << y << "," << c;
            }
        }
    }
}

TEST(FrameSample, EdgesBlendTowardZeroAndOutsideIsZero) {
    const Frame f = small_frame();
    struct Case {
        unsigned channel;
        float x, y, expected;
    };
    const Case cases[] = {
        {0, 2.5f, 0.0f, 15.0f},   // half the last pixel of row 0 (30)
        {2, -0.5f, 1.0f, 21.0f},  // half the first pixel of row 1 (42)
        {1, 0.0f, 1.5f, 20.5f},   // half of 41 below the bottom row
        {1, 0.0f, -0.5f, 5.5f},   // half of 11 above the top row
        {0, 0.5f, 0.5f, 30.0f},   // mean of 10, 20, 40, 50
        {0, 1.25f, 0.0f, 22.5f},  // 0.75 * 20 + 0.25 * 30
        {0, -1.0f, 0.0f, 0.0f},
        {0, 3.0f, 1.0f, 0.0f},
        {0, 1.0f, 2.0f, 0.0f},
        {0, 1.0f, -1.0f, 0.0f},
        {0, -7.25f, -3.5f, 0.0f},
        {0, 1e30f, 0.0f, 0.0f},
        {0, -1e30f, 1.0f, 0.0f},
        {0, 0.0f, 9.3e18f, 0.0f},  // floor saturates at the top of the 64-bit range
    };
    for (const Case& c : cases) {
        EXPECT_EQ(f.sample(c.channel, c.x, c.y), c.expected) << c.x << "," << c.y;
    }
}

TEST(FrameSample, NonFiniteCoordinatesGiveNaN) {
    const Frame f = small_frame();
    const float coords[][2] = {{kNaN, 0.0f}, {0.0f, kNaN}, {kInf, 0.0f}, {0.0f, -kInf}, {-kInf, kInf}};
    for (const auto& xy : coords) {
        const float v = f.sample(0, xy[0], xy[1]);
        EXPECT_TRUE(std::isnan(v)) << xy[0] << "," << xy[1] << " -> " << v;
        EXPECT_EQ(to_pixel_byte(v), 0);
    }
}

// The inline interior path (one channel or all three) and the general edge path must agree to the
// bit wherever both apply; positions are drawn across and around a frame with fractions of every
// size.
TEST(FrameSample, InteriorPathMatchesGeneralPath) {
    Frame f;
    f.cols = 37;
    f.rows = 23;
    std::uint32_t state = 99;
    for (std::size_t i = 0; i < 37 * 23 * 3; ++i) {
        state = state * 1103515245u + 12345u;
        f.data.push_back(static_cast<std::uint8_t>(state >> 24));
    }
    std::size_t mismatches = 0;
    for (int i = 0; i < 200000; ++i) {
        state = state * 1103515245u + 12345u;
        const float x = static_cast<float>(state >> 8) / 16777216.0f * 41.0f - 2.0f;
        state = state * 1103515245u + 12345u;
        const float y = static_cast<float>(state >> 8) / 16777216.0f * 27.0f - 2.0f;
        const std::array<float, 3> rgb = f.sample_rgb(x, y);
        for (unsigned c = 0; c < 3; ++c) {
            const float one = f.sample(c, x, y);
            const float general = detail::sample_near_edge(f, c, x, y);
            mismatches += std::memcmp(&one, &general, sizeof one) != 0 ? 1 : 0;
            mismatches += std::memcmp(&rgb[c], &general, sizeof one) != 0 ? 1 : 0;
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

TEST(FrameSample, EmptyFrameReadsZero) {
    const Frame f;
    EXPECT_EQ(f.sample(0, 0.0f, 0.0f), 0.0f);
    EXPECT_EQ(f.sample(2, 0.5f, -0.5f), 0.0f);
}

// The sum of two products must be rounded twice. A row with 3 and 5: the product-wise rounding
// gives 0x1.916874p+1 and a fused multiply-add (either operand order) gives 0x1.916872p+1; if the
// build ever lets the compiler contract, this fails.
TEST(FrameSample, ProductsAreRoundedBeforeTheSum) {
    Frame f;
    f.cols = 2;
    f.rows = 1;
    f.data = {3, 0, 0, 5, 0, 0};
    const float x = 0.068f;
    const float fused_a = std::fma(1.0f - x, 3.0f, x * 5.0f);
    const float fused_b = std::fma(x, 5.0f, (1.0f - x) * 3.0f);
    ASSERT_NE(fused_a, 0x1.916874p+1f);
    ASSERT_NE(fused_b, 0x1.916874p+1f);
    EXPECT_EQ(f.sample(0, x, 0.0f), 0x1.916874p+1f);
}

// A prefetch is only a hint, but its loops run over the box: inverted, huge and non-finite boxes,
// and any box on an empty frame, must be clamped to the frame and end at once (under the
// sanitizers, without forming a pointer outside the frame's data).
TEST(PrefetchPixels, AnyBoxIsClampedToTheFrame) {
    struct Case {
        float x0, y0, x1, y1;
    };
    const Case cases[] = {
        {0.0f, 0.0f, 2.0f, 1.0f},   {-kInf, -kInf, kInf, kInf}, {kNaN, kNaN, kNaN, kNaN},
        {2.5f, 1.5f, -1.0f, -1.0f}, {1e30f, 1e30f, 1e30f, 1e30f}, {-1e30f, 0.0f, 0.5f, -1e30f},
    };
    const Frame frame = small_frame();
    const Frame empty;
    for (const Case& c : cases) {
        prefetch_pixels(frame, c.x0, c.y0, c.x1, c.y1);
        prefetch_pixels(empty, c.x0, c.y0, c.x1, c.y1);
    }
}

TEST(FloorToI64, SaturatesAndMapsNaNToZero) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    const struct {
        float v;
        std::int64_t expected;
    } cases[] = {
        {0.0f, 0},          {-0.0f, 0},           {0.999f, 0},          {-0.001f, -1},
        {-1.0f, -1},        {2.5f, 2},            {-2.5f, -3},          {2147483520.0f, 2147483520},
        {-2147483648.0f, -2147483648LL},          {3e9f, 3000000000LL}, {-3e9f, -3000000000LL},
        {9.2233715e18f, 9223371487098961920LL},   {9.2233720e18f, kMax},
        {-9.2233720e18f, kMin},                   {kInf, kMax},         {-kInf, kMin},
        {kNaN, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(floor_to_i64(c.v), c.expected) << c.v;
    }
}

TEST(ToChw, PlanesMeanAndScale) {
    const std::uint8_t px[] = {10, 20, 30, 255, 0, 128};
    const float m = 127.5f;
    const std::vector<float> plain = to_chw(px, 2, 1, false, m, m);
    const std::vector<float> swapped = to_chw(px, 2, 1, true, m, m);
    ASSERT_EQ(plain.size(), 6u);
    ASSERT_EQ(swapped.size(), 6u);
    const float v10 = (10.0f - m) / m, v20 = (20.0f - m) / m, v30 = (30.0f - m) / m;
    const float v255 = 1.0f, v0 = -1.0f, v128 = (128.0f - m) / m;
    EXPECT_EQ(plain, (std::vector<float>{v10, v255, v20, v0, v30, v128}));
    EXPECT_EQ(swapped, (std::vector<float>{v30, v128, v20, v0, v10, v255}));
    // A true division: 1/3 as a reciprocal multiplication differs from the quotient here.
    const std::uint8_t one[] = {1, 2, 7};
    const std::vector<float> thirds = to_chw(one, 1, 1, true, 0.0f, 3.0f);
    EXPECT_EQ(thirds, (std::vector<float>{7.0f / 3.0f, 2.0f / 3.0f, 1.0f / 3.0f}));
    EXPECT_NE(7.0f * (1.0f / 3.0f), 7.0f / 3.0f);
    EXPECT_TRUE(to_chw(px, 0, 7, false, m, m).empty());
}

TEST(Rounding, HalvesAwayFromZeroAndPixelBytes) {
    const struct {
        float v, rounded;
    } rounds[] = {{2.5f, 3.0f}, {-2.5f, -3.0f}, {0.49999997f, 0.0f}, {-0.4f, -0.0f}, {0.5f, 1.0f}, {8388609.0f, 8388609.0f}};
    for (const auto& c : rounds) {
        const float r = round_half_away(c.v);
        EXPECT_EQ(r, c.rounded) << c.v;
        EXPECT_EQ(std::signbit(r), std::signbit(c.rounded)) << c.v;
    }
    const struct {
        float v;
        int byte;
    } bytes[] = {{0.5f, 1},     {1.5f, 2},     {-0.5f, 0},    {254.49f, 254}, {254.5f, 255}, {255.7f, 255},
                 {300.0f, 255}, {-3.2f, 0},    {kNaN, 0},     {kInf, 255},    {-kInf, 0},    {127.0f, 127}};
    for (const auto& c : bytes) {
        EXPECT_EQ(to_pixel_byte(c.v), c.byte) << c.v;
    }
    // Every half step and the floats right beside it.
    for (int n = 0; n < 256; ++n) {
        const float half = static_cast<float>(n) + 0.5f;
        EXPECT_EQ(to_pixel_byte(half), std::min(n + 1, 255)) << half;
        EXPECT_EQ(to_pixel_byte(std::nextafter(half, 0.0f)), n) << half;
        EXPECT_EQ(to_pixel_byte(std::nextafter(half, 300.0f)), std::min(n + 1, 255)) << half;
        EXPECT_EQ(to_pixel_byte(static_cast<float>(n)), n);
    }
}

}  // namespace
}  // namespace korvo
