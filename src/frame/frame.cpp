// The order of float operations here is fixed (one rounding per subtraction and division, a true
// division, roundf's halves away from zero); keep it.
#include "frame/frame.h"

#include <algorithm>
#include <cmath>

namespace korvo {

std::vector<float> to_chw(const std::uint8_t* data, std::size_t width, std::size_t height, bool swap_red_blue,
                          float mean, float std) {
    const std::size_t n = width * height;
    std::vector<float> out(3 * n, 0.0f);
    float* const plane_r = out.data() + (swap_red_blue ? 2 * n : 0);
    float* const plane_g = out.data() + n;
    float* const plane_b = out.data() + (swap_red_blue ? 0 : 2 * n);
    for (std::size_t j = 0; j < n; ++j) {
        const std::uint8_t* px = data + 3 * j;
        plane_r[j] = (static_cast<float>(px[0]) - mean) / std;
        plane_g[j] = (static_cast<float>(px[1]) - mean) / std;
        plane_b[j] = (static_cast<float>(px[2]) - mean) / std;
    }
    return out;
}

float round_half_away(float v) noexcept { return std::round(v); }

namespace {

// floor(v) clamped to 0..last; NaN gives 0.
std::size_t pixel_index(float v, std::uint32_t last) noexcept {
    return static_cast<std::size_t>(std::clamp<std::int64_t>(floor_to_i64(v), 0, last));
}

}  // namespace

void prefetch_pixels(const Frame& frame, float x0, float y0, float x1, float y1) noexcept {
    if (frame.cols == 0 || frame.rows == 0) return;
    constexpr std::size_t line = 64;
    const std::size_t stride = std::size_t{frame.cols} * 3;
    const std::size_t first_byte = pixel_index(x0, frame.cols - 1) * 3;
    const std::size_t last_byte = pixel_index(x1, frame.cols - 1) * 3 + 5;  // through the right neighbour
    const std::size_t last_row = pixel_index(y1, frame.rows - 1) + 1;         // and the one below
    for (std::size_t r = pixel_index(y0, frame.rows - 1); r <= last_row && r < frame.rows; ++r) {
        const std::uint8_t* row = frame.data.data() + r * stride;
        for (std::size_t b = first_byte; b <= last_byte && b < stride; b += line) __builtin_prefetch(row + b);
        __builtin_prefetch(row + std::min(last_byte, stride - 1));
    }
}

namespace detail {

float sample_near_edge(const Frame& frame, unsigned channel, float x, float y) noexcept {
    const std::int64_t x0 = floor_to_i64(x);
    const std::int64_t y0 = floor_to_i64(y);
    // x0 + 1 wraps instead of overflowing at the saturated maximum; the wrapped value is negative
    // and so reads 0, as the true one (beyond any frame) would.
    const auto x1 = static_cast<std::int64_t>(static_cast<std::uint64_t>(x0) + 1u);
    const auto y1 = static_cast<std::int64_t>(static_cast<std::uint64_t>(y0) + 1u);
    const auto w = static_cast<std::int64_t>(frame.cols);
    const auto h = static_cast<std::int64_t>(frame.rows);
    const auto read = [&](std::int64_t i, std::int64_t j) -> float {
        if (i < 0 || j < 0 || i >= w || j >= h) {
            return 0.0f;
        }
        return frame.data[(static_cast<std::size_t>(j) * frame.cols + static_cast<std::size_t>(i)) * 3 + channel];
    };
    const float fx = x - static_cast<float>(x0);
    const float fy = y - static_cast<float>(y0);
    return blend(fx, fy, read(x0, y0), read(x1, y0), read(x0, y1), read(x1, y1));
}

}  // namespace detail

}  // namespace korvo
