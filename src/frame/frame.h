#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <vector>

namespace korvo {

// An RGB picture, 8 bits per channel, channels interleaved, rows top to bottom.
// Invariant: data.size() == cols * rows * 3. Never changed after it is made.
struct Frame {
    std::vector<std::uint8_t> data;
    std::uint32_t cols = 0;
    std::uint32_t rows = 0;

    // Decodes a PNG or JPEG file (chosen by the file-name extension alone) into 8-bit RGB.
    // Throws FaceError::Image on every failure.
    static Frame open(const std::filesystem::path& path);

    // Bilinear sample of one channel (0 red, 1 green, 2 blue) at (x, y); the pixel (i, j) lies at
    // the point (i, j); neighbours outside the frame read 0.
    float sample(unsigned channel, float x, float y) const noexcept;
};

// Interleaved 8-bit RGB to a planar float tensor, (v - mean) / std per value; with swap_red_blue
// plane 0 holds blue and plane 2 red.
std::vector<float> to_chw(const std::uint8_t* data, std::size_t width, std::size_t height, bool swap_red_blue,
                          float mean, float std);

// Nearest whole number, halves away from zero (roundf), as a float.
float round_half_away(float v) noexcept;

// The one way a float becomes a pixel byte: rounded as above, clamped to 0..255, NaN to 0.
std::uint8_t to_pixel_byte(float v) noexcept;

// floor(v) as a signed 64-bit integer, saturating at both ends; NaN gives 0.
std::int64_t floor_to_i64(float v) noexcept;

// --- inline definitions ------------------------------------------------------------------------
// Frame::sample is the inner loop of the detector's letterbox (640 x 640 x 3 calls per frame), so
// it lives here where callers can inline it. The order of float operations is fixed (each product
// and sum rounded to float on its own, no fused multiply-add); keep it.

inline std::int64_t floor_to_i64(float v) noexcept {
    // Below 2^31 in magnitude truncation through int32 is exact, and floor is truncation minus one
    // for a negative value with a fraction. NaN fails both comparisons and takes the slow path.
    if (v > -2147483648.0f && v < 2147483648.0f) {
        const auto t = static_cast<std::int32_t>(v);
        return static_cast<float>(t) > v ? static_cast<std::int64_t>(t) - 1 : static_cast<std::int64_t>(t);
    }
    if (v != v) {
        return 0;
    }
    // Every float of this magnitude is already a whole number.
    if (v >= 9223372036854775808.0f) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (v < -9223372036854775808.0f) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(v);
}

inline float Frame::sample(unsigned channel, float x, float y) const noexcept {
    const std::int64_t x0 = floor_to_i64(x);
    const std::int64_t y0 = floor_to_i64(y);
    const auto w = static_cast<std::int64_t>(cols);
    const auto h = static_cast<std::int64_t>(rows);
    float p00 = 0.0f;
    float p10 = 0.0f;
    float p01 = 0.0f;
    float p11 = 0.0f;
    if (x0 >= 0 && y0 >= 0 && x0 < w - 1 && y0 < h - 1) {
        const std::uint8_t* p = data.data() + (static_cast<std::size_t>(y0) * cols + static_cast<std::size_t>(x0)) * 3 + channel;
        const std::size_t stride = static_cast<std::size_t>(cols) * 3;
        p00 = p[0];
        p10 = p[3];
        p01 = p[stride];
        p11 = p[stride + 3];
    } else {
        // Near or beyond the edge. x0 + 1 wraps instead of overflowing at the saturated maximum;
        // the wrapped value is negative and so reads 0 like the true one would.
        const auto x1 = static_cast<std::int64_t>(static_cast<std::uint64_t>(x0) + 1u);
        const auto y1 = static_cast<std::int64_t>(static_cast<std::uint64_t>(y0) + 1u);
        const auto read = [&](std::int64_t i, std::int64_t j) -> float {
            if (i < 0 || j < 0 || i >= w || j >= h) {
                return 0.0f;
            }
            return data[(static_cast<std::size_t>(j) * cols + static_cast<std::size_t>(i)) * 3 + channel];
        };
        p00 = read(x0, y0);
        p10 = read(x1, y0);
        p01 = read(x0, y1);
        p11 = read(x1, y1);
    }
    const float fx = x - static_cast<float>(x0);
    const float fy = y - static_cast<float>(y0);
    const float top = (1.0f - fx) * p00 + fx * p10;
    const float bottom = (1.0f - fx) * p01 + fx * p11;
    return (1.0f - fy) * top + fy * bottom;
}

}  // namespace korvo
