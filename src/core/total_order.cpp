#include "core/total_order.h"

#include <bit>

namespace korvo {

std::int32_t total_order_key(float value) noexcept {
    const auto bits = std::bit_cast<std::int32_t>(value);
    // Non-negative floats already order as their bits do; negative ones order backwards by their
    // magnitude bits, so those are flipped, the sign bit kept.
    return bits < 0 ? bits ^ 0x7fffffff : bits;
}

}  // namespace korvo
