#pragma once

#include <cstdint>

namespace korvo {

// A key whose signed integer order is the IEEE 754 totalOrder of 32-bit floats:
//   -NaN < -inf < ... < -denormals < -0 < +0 < +denormals < ... < +inf < +NaN.
// A NaN counts by its sign bit, not as unordered: one with the sign bit set lies below every
// number, one with it clear above every number; NaNs of one sign order by their payload bits.
// -0 lies below +0. Two floats have equal keys exactly when their bit patterns are equal, and the
// key of -x is -1 - the key of x.
std::int32_t total_order_key(float value) noexcept;

}  // namespace korvo
