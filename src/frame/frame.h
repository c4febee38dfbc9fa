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
// (Defined inline below.)
std::uint8_t to_pixel_byte(float v) noexcept;

// floor(v) as a signed 64-bit integer, saturating at both ends; NaN gives 0.
std::int64_t floor_to_i64(float v) noexcept;

namespace detail {
// Frame::sample for positions whose 2x2 neighbourhood is not wholly inside the frame, and for
// NaN and huge coordinates: the rare case, kept out of line.
float sample_near_edge(const Frame& frame, unsigned channel, float x, float y) noexcept;
}  // namespace detail

// --- inline definitions ------------------------------------------------------------------------
// Frame::sample is the inner loop of the detector's letterbox (640 x 640 x 3 calls per frame) and
// of the alignment, so its common case lives here where callers can inline it. The order of float
// operations is fixed (each product and sum rounded to float on its own, no fused multiply-add);
// keep it.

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

namespace detail {
// The four neighbours blended in the one fixed order; shared by the inline and the edge path.
inline float blend(float fx, float fy, float p00, float p10, float p01, float p11) noexcept {
    const float top = (1.0f - fx) * p00 + fx * p10;
    const float bottom = (1.0f - fx) * p01 + fx * p11;
    return (1.0f - fy) * top + fy * bottom;
}
}  // namespace detail

inline float Frame::sample(unsigned channel, float x, float y) const noexcept {
    // For 0 <= v < 2^31 truncation is floor, so x0 and y0 are the very values of floor_to_i64.
    // NaN fails the comparisons and goes to the edge path.
    if (x >= 0.0f && y >= 0.0f && x < 2147483648.0f && y < 2147483648.0f) {
        const auto x0 = static_cast<std::uint32_t>(static_cast<std::int32_t>(x));
        const auto y0 = static_cast<std::uint32_t>(static_cast<std::int32_t>(y));
        if (static_cast<std::uint64_t>(x0) + 1 < cols && static_cast<std::uint64_t>(y0) + 1 < rows) {
            const std::size_t stride = static_cast<std::size_t>(cols) * 3;
            const std::uint8_t* p = data.data() + static_cast<std::size_t>(y0) * stride + static_cast<std::size_t>(x0) * 3 + channel;
            const float fx = x - static_cast<float>(x0);
            const float fy = y - static_cast<float>(y0);
            return detail::blend(fx, fy, p[0], p[3], p[stride], p[stride + 3]);
        }
    }
    return detail::sample_near_edge(*this, channel, x, y);
}

// Nearest whole number to v with halves away from zero, clamped to 0..255; NaN gives 0.
inline std::uint8_t to_pixel_byte(float v) noexcept {
    if (!(v > 0.0f)) {
        return 0;  // NaN, zero and negatives (which round to 0 or below)
    }
    if (v >= 254.5f) {
        return 255;
    }
    // 0 < v < 254.5: the truncation and the fraction v - t are exact.
    const auto t = static_cast<std::uint32_t>(v);
    return static_cast<std::uint8_t>(v - static_cast<float>(t) >= 0.5f ? t + 1 : t);
}

}  // namespace korvo
