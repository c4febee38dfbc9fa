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

std::uint8_t to_pixel_byte(float v) noexcept {
    float r = round_half_away(v);
    if (std::isnan(r) || r <= 0.0f) {
        return 0;
    }
    if (r >= 255.0f) {
        return 255;
    }
    return static_cast<std::uint8_t>(r);
}

}  // namespace korvo
