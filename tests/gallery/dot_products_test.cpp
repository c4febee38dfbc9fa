/*
 * Checks that every available dot-product kernel, given a batch of rows and one probe vector,
 * returns exactly the bits of a plain left-to-right float sum of products, and that dot_in_order
 * matches the same loop. Inputs are mostly standard normals with rare NaN, infinity,
 * subnormal-scale and huge values, over lengths and row counts on both sides of the SIMD widths.
 * Results are compared with same(), which treats any two NaNs as equal but tells signed zeros
 * apart.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "gallery/dot_products.h"

namespace korvo {
namespace {

// Any NaN matches any other NaN whatever its sign or payload; every other value must match bit for
// bit, so -0.0 and 0.0 count as different, unlike with ==.
bool same(float a, float b) {
    return (std::isnan(a) && std::isnan(b)) || std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// Every row count and length around the SIMD widths, on values that make rounding, cancellation,
// subnormals, infinities and NaN show: each variant must give the in-order loop's results bit for
// bit.
TEST(DotProducts, EqualTheInOrderLoopBitForBit) {
#if defined(__x86_64__)
    // SSE is part of x86-64: its variant must always be there, or it would go untested.
    EXPECT_GE(available_dot_kernels().size(), 2u);
#endif
    // A fixed seed makes every failure reproducible.
    std::mt19937 rng(3);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::uniform_int_distribution<int> pick(0, 999);
    const auto value = [&] {
        // k runs over 0..999: 1 in 1000 gives NaN, 1 gives infinity, 18 are scaled by 1e-39 (below
        // float's smallest normal, so subnormal), 20 by 1e30 (two of them multiply past the float
        // range), and the remaining 960 are plain normals.
        const int k = pick(rng);
        if (k == 0) return std::numeric_limits<float>::quiet_NaN();
        if (k == 1) return std::numeric_limits<float>::infinity();
        if (k < 20) return normal(rng) * 1e-39f;
        if (k < 40) return normal(rng) * 1e30f;
        return normal(rng);
    };
    for (const std::size_t n : {0u, 1u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 512u}) {
        for (const std::size_t count : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 16u, 19u}) {
            std::vector<float> probe(n);
            for (float& v : probe) v = value();
            std::vector<std::vector<float>> data(count, std::vector<float>(n));
            std::vector<const float*> rows;
            for (auto& row : data) {
                for (float& v : row) v = value();
                rows.push_back(row.data());
            }
            std::vector<float> expected(count);
            for (std::size_t k = 0; k < count; ++k) {
                // Starting from -0.0 fixes the sign of zero: with n = 0 the expected result is
                // -0.0, and a row of -0.0 products stays -0.0 instead of turning into +0.0.
                float sum = -0.0f;
                for (std::size_t i = 0; i < n; ++i) {
                    // Each product is rounded to float on its own and then added in index order;
                    // this sequence of roundings is the one the kernels must reproduce.
                    const float product = data[k][i] * probe[i];
                    sum = sum + product;
                }
                expected[k] = sum;
                EXPECT_TRUE(same(dot_in_order(data[k].data(), probe.data(), n), sum));
            }
            for (const DotKernel kernel : available_dot_kernels()) {
                // Filling with 42 means a row the kernel leaves unwritten fails the check instead
                // of passing on a default value.
                std::vector<float> out(count, 42.0f);
                dot_products(kernel, rows, probe.data(), n, out.data());
                for (std::size_t k = 0; k < count; ++k) {
                    EXPECT_TRUE(same(out[k], expected[k])) << "kernel " << static_cast<int>(kernel) << " n=" << n
                                                           << " count=" << count << " row " << k << ": " << out[k]
                                                           << " != " << expected[k];
                }
            }
        }
    }
}

}  // namespace
}  // namespace korvo
