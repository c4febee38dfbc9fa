// The order of float operations here is fixed; keep it.
#include "commands/similarity.h"

#include <algorithm>

namespace korvo {

float similarity(std::span<const float> a, std::span<const float> b) noexcept {
    const std::size_t n = std::min(a.size(), b.size());
    float sum = -0.0f;
    for (std::size_t i = 0; i < n; ++i) sum = sum + a[i] * b[i];
    return sum;
}

}  // namespace korvo
