#pragma once

#include <array>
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

    // sample(0, x, y), sample(1, x, y) and sample(2, x, y), bit for bit, with the work they share
    // (neighbourhood, fractions, edge test) done once.
    std::array<float, 3> sample_rgb(float x, float y) const noexcept;
};

// Asks the processor to bring the pixels of rows y0..y1 + 1 and columns x0..x1 + 1 (each rounded
// down, clamped to the frame) into its caches, for a sampling loop about to read them. Frames come
// to the alignment and the liveness crop cold (a model run has just passed through the caches),
// and a loop that waits on each cache line in turn spends most of its time waiting. A hint only:
// it changes no value.
void prefetch_pixels(const Frame& frame, float x0, float y0, float x1, float y1) noexcept;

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
// Frame::sample is the inner loop of the alignment and the liveness crop, and the letterbox uses it
// at the frame's edges and as its reference, so its common case lives here where callers can inline it. The order of float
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
// Byte to float through a table: the same values as the conversion, fewer instructions in the
// inner loops.
inline constexpr std::array<float, 256> kByteToFloat = [] {
    std::array<float, 256> table{};
    for (std::size_t i = 0; i < table.size(); ++i) {
        table[i] = static_cast<float>(i);
    }
    return table;
}();

// The four neighbours blended in the one fixed order; shared by the inline and the edge path.
inline float blend(float fx, float fy, float p00, float p10, float p01, float p11) noexcept {
    const float top = (1.0f - fx) * p00 + fx * p10;
    const float bottom = (1.0f - fx) * p01 + fx * p11;
    return (1.0f - fy) * top + fy * bottom;
}
}  // namespace detail

namespace detail {
// The interior case of Frame::sample: the whole 2x2 neighbourhood of (x, y) inside the frame.
// Sets the pixel pointer of the top-left neighbour, the row stride and the fractions, or returns
// false. For 0 <= v < 2^31 truncation is floor, so x0 and y0 are the very values of floor_to_i64;
// NaN fails the comparisons.
inline bool interior(const Frame& f, float x, float y, const std::uint8_t*& p, std::size_t& stride, float& fx,
                     float& fy) noexcept {
    if (!(x >= 0.0f && y >= 0.0f && x < 2147483648.0f && y < 2147483648.0f)) {
        return false;
    }
    const auto x0 = static_cast<std::uint32_t>(static_cast<std::int32_t>(x));
    const auto y0 = static_cast<std::uint32_t>(static_cast<std::int32_t>(y));
    if (static_cast<std::uint64_t>(x0) + 1 >= f.cols || static_cast<std::uint64_t>(y0) + 1 >= f.rows) {
        return false;
    }
    stride = static_cast<std::size_t>(f.cols) * 3;
    p = f.data.data() + static_cast<std::size_t>(y0) * stride + static_cast<std::size_t>(x0) * 3;
    fx = x - static_cast<float>(x0);
    fy = y - static_cast<float>(y0);
    return true;
}

inline float blend_at(const std::uint8_t* p, std::size_t stride, float fx, float fy) noexcept {
    return blend(fx, fy, kByteToFloat[p[0]], kByteToFloat[p[3]], kByteToFloat[p[stride]],
                 kByteToFloat[p[stride + 3]]);
}
}  // namespace detail

inline float Frame::sample(unsigned channel, float x, float y) const noexcept {
    const std::uint8_t* p = nullptr;
    std::size_t stride = 0;
    float fx = 0.0f;
    float fy = 0.0f;
    if (detail::interior(*this, x, y, p, stride, fx, fy)) {
        return detail::blend_at(p + channel, stride, fx, fy);
    }
    return detail::sample_near_edge(*this, channel, x, y);
}

inline std::array<float, 3> Frame::sample_rgb(float x, float y) const noexcept {
    const std::uint8_t* p = nullptr;
    std::size_t stride = 0;
    float fx = 0.0f;
    float fy = 0.0f;
    if (detail::interior(*this, x, y, p, stride, fx, fy)) {
        return {detail::blend_at(p, stride, fx, fy), detail::blend_at(p + 1, stride, fx, fy),
                detail::blend_at(p + 2, stride, fx, fy)};
    }
    return {detail::sample_near_edge(*this, 0, x, y), detail::sample_near_edge(*this, 1, x, y),
            detail::sample_near_edge(*this, 2, x, y)};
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
