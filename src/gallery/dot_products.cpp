// The order of float operations here is fixed; keep it. Vectorising happens across templates
// only: every SIMD lane carries one template's running sum through the values in index order,
// with separate multiply and add instructions (no fused multiply-add).
#include "gallery/dot_products.h"

#include <algorithm>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KORVO_GALLERY_X86 1
#else
#define KORVO_GALLERY_X86 0
#endif

namespace korvo {

namespace {

#if KORVO_GALLERY_X86

// Eight rows at once: blocks of 8x8 values are transposed so that register j holds value i + j
// of all eight rows, then added to the lane sums one index after the other.
__attribute__((target("avx"))) void dot8_avx(const float* const* r, const float* p, std::size_t n, float* out) {
    __m256 acc = _mm256_set1_ps(-0.0f);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        // Eight streams at once outrun the hardware prefetcher at the start of every row; a hint
        // a few cache lines ahead keeps the loads from waiting on memory. (A hint past the end
        // of a row is harmless: prefetches never fault.)
        for (std::size_t k = 0; k < 8; ++k) _mm_prefetch(reinterpret_cast<const char*>(r[k] + i + 128), _MM_HINT_T0);
        const __m256 r0 = _mm256_loadu_ps(r[0] + i), r1 = _mm256_loadu_ps(r[1] + i);
        const __m256 r2 = _mm256_loadu_ps(r[2] + i), r3 = _mm256_loadu_ps(r[3] + i);
        const __m256 r4 = _mm256_loadu_ps(r[4] + i), r5 = _mm256_loadu_ps(r[5] + i);
        const __m256 r6 = _mm256_loadu_ps(r[6] + i), r7 = _mm256_loadu_ps(r[7] + i);
        const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
        const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
        const __m256 t4 = _mm256_unpacklo_ps(r4, r5), t5 = _mm256_unpackhi_ps(r4, r5);
        const __m256 t6 = _mm256_unpacklo_ps(r6, r7), t7 = _mm256_unpackhi_ps(r6, r7);
        const __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 c[8] = {
            _mm256_permute2f128_ps(u0, u4, 0x20), _mm256_permute2f128_ps(u1, u5, 0x20),
            _mm256_permute2f128_ps(u2, u6, 0x20), _mm256_permute2f128_ps(u3, u7, 0x20),
            _mm256_permute2f128_ps(u0, u4, 0x31), _mm256_permute2f128_ps(u1, u5, 0x31),
            _mm256_permute2f128_ps(u2, u6, 0x31), _mm256_permute2f128_ps(u3, u7, 0x31),
        };
        for (std::size_t j = 0; j < 8; ++j) acc = _mm256_add_ps(acc, _mm256_mul_ps(c[j], _mm256_set1_ps(p[i + j])));
    }
    for (; i < n; ++i) {
        const __m256 c = _mm256_setr_ps(r[0][i], r[1][i], r[2][i], r[3][i], r[4][i], r[5][i], r[6][i], r[7][i]);
        acc = _mm256_add_ps(acc, _mm256_mul_ps(c, _mm256_set1_ps(p[i])));
    }
    _mm256_storeu_ps(out, acc);
}

// Four rows at once with the baseline SSE instructions, for processors without AVX.
void dot4_sse(const float* const* r, const float* p, std::size_t n, float* out) {
    __m128 acc = _mm_set1_ps(-0.0f);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        __m128 c0 = _mm_loadu_ps(r[0] + i), c1 = _mm_loadu_ps(r[1] + i);
        __m128 c2 = _mm_loadu_ps(r[2] + i), c3 = _mm_loadu_ps(r[3] + i);
        _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
        acc = _mm_add_ps(acc, _mm_mul_ps(c0, _mm_set1_ps(p[i])));
        acc = _mm_add_ps(acc, _mm_mul_ps(c1, _mm_set1_ps(p[i + 1])));
        acc = _mm_add_ps(acc, _mm_mul_ps(c2, _mm_set1_ps(p[i + 2])));
        acc = _mm_add_ps(acc, _mm_mul_ps(c3, _mm_set1_ps(p[i + 3])));
    }
    for (; i < n; ++i) {
        const __m128 c = _mm_setr_ps(r[0][i], r[1][i], r[2][i], r[3][i]);
        acc = _mm_add_ps(acc, _mm_mul_ps(c, _mm_set1_ps(p[i])));
    }
    _mm_storeu_ps(out, acc);
}

#endif

}  // namespace

float dot_in_order(const float* a, const float* b, std::size_t n) {
    float sum = -0.0f;
    for (std::size_t i = 0; i < n; ++i) sum = sum + a[i] * b[i];
    return sum;
}

std::vector<DotKernel> available_dot_kernels() {
#if KORVO_GALLERY_X86
    if (__builtin_cpu_supports("avx")) return {DotKernel::Plain, DotKernel::Sse, DotKernel::Avx};
    return {DotKernel::Plain, DotKernel::Sse};
#else
    return {DotKernel::Plain};
#endif
}

void dot_products(DotKernel kernel, std::span<const float* const> rows, const float* probe, std::size_t n, float* out) {
#if KORVO_GALLERY_X86
    if (kernel != DotKernel::Plain) {
        const std::size_t width = kernel == DotKernel::Avx ? 8 : 4;
        for (std::size_t k = 0; k < rows.size(); k += width) {
            const std::size_t count = std::min(width, rows.size() - k);
            // A short last group repeats its first row in the unused lanes.
            const float* group[8];
            for (std::size_t j = 0; j < width; ++j) group[j] = rows[k + (j < count ? j : 0)];
            float sums[8];
            if (kernel == DotKernel::Avx) {
                dot8_avx(group, probe, n, sums);
            } else {
                dot4_sse(group, probe, n, sums);
            }
            std::copy_n(sums, count, out + k);
        }
        return;
    }
#endif
    for (std::size_t k = 0; k < rows.size(); ++k) out[k] = dot_in_order(rows[k], probe, n);
}

void dot_products(std::span<const float* const> rows, const float* probe, std::size_t n, float* out) {
    static const DotKernel fastest = available_dot_kernels().back();
    dot_products(fastest, rows, probe, n, out);
}

}  // namespace korvo
