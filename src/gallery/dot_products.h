#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace korvo {

// The dot product of a[0..n) and b[0..n) in 32-bit float arithmetic: starting from -0.0, each
// product a[i] * b[i] rounded to a float and added in index order, each sum rounded to a float.
float dot_in_order(const float* a, const float* b, std::size_t n);

// out[k] = dot_in_order(rows[k], probe, n) for every row, bit for bit. Several rows are worked on
// at once, one per SIMD lane, so that no single dot product is ever reordered.
void dot_products(std::span<const float* const> rows, const float* probe, std::size_t n, float* out);

// The variants behind dot_products: the plain loop, four lanes of SSE, eight lanes of AVX. The
// fastest one the processor runs is used; tests hold each against the plain loop.
enum class DotKernel { Plain, Sse, Avx };
std::vector<DotKernel> available_dot_kernels();
void dot_products(DotKernel kernel, std::span<const float* const> rows, const float* probe, std::size_t n, float* out);

}  // namespace korvo
