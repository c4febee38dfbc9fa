// The order of float operations here is fixed (one rounding per subtraction and division, a true
// division, roundf's halves away from zero); keep it.
#include "frame/frame.h"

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
