// The order of float operations here is fixed (sums from 0 over the points in order, each product
// and sum rounded to float on its own, no fused multiply-add); keep it.
#include "align/align.h"

#include <cmath>
#include <cstddef>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#define KORVO_ALIGN_AVX2 1
#else
#define KORVO_ALIGN_AVX2 0
#endif

namespace korvo {

namespace {

constexpr float kDenominatorFloor = 1.1920929e-7f;

// max(v, floor), a NaN taking the floor as well.
float floored(float v) noexcept { return v >= kDenominatorFloor ? v : kDenominatorFloor; }

// Prefetches the frame's box around the four corners of the crop, mapped as the pixels are.
void prefetch_source(const Frame& frame, const SimilarityTransform& t, float n, std::uint32_t size) noexcept {
    const float far = static_cast<float>(size);
    float x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    for (const float v : {0.0f, far}) {
        for (const float u : {0.0f, far}) {
            const float x = (t.a * (u - t.tx) + t.b * (v - t.ty)) / n;
            const float y = (t.a * (v - t.ty) - t.b * (u - t.tx)) / n;
            x0 = std::fmin(x0, x);
            x1 = std::fmax(x1, x);
            y0 = std::fmin(y0, y);
            y1 = std::fmax(y1, y);
        }
    }
    prefetch_pixels(frame, x0, y0, x1, y1);
}

// Crop pixel (k, j) with v = j - ty: its source position, sampled and rounded to bytes.
std::uint8_t* align_pixel(const Frame& frame, const SimilarityTransform& t, float n, float v, std::uint32_t k,
                          std::uint8_t* out) noexcept {
    const float u = static_cast<float>(k) - t.tx;
    const float x = (t.a * u + t.b * v) / n;
    const float y = (t.a * v - t.b * u) / n;
    const std::array<float, 3> rgb = frame.sample_rgb(x, y);
    *out++ = to_pixel_byte(rgb[0]);
    *out++ = to_pixel_byte(rgb[1]);
    *out++ = to_pixel_byte(rgb[2]);
    return out;
}

#if KORVO_ALIGN_AVX2
// Whether the eight-pixel path's 32-bit positions and byte offsets cannot overflow.
bool eight_fit(const Frame& frame, std::uint32_t size) noexcept {
    constexpr std::uint64_t limit = std::numeric_limits<std::int32_t>::max();
    return frame.data.size() + 8 <= limit && frame.cols < limit && frame.rows < limit &&
           std::uint64_t{size} + 8 <= limit;
}

// Channel byte Shift / 8 of each 32-bit lane as a float.
template <int Shift>
__attribute__((target("avx2"), always_inline)) inline __m256 channel(__m256i v) {
    return _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(v, Shift), _mm256_set1_epi32(0xff)));
}

// Frame::sample's blend of the four neighbours, the same operations in the same order.
__attribute__((target("avx2"), always_inline)) inline __m256 blend8(__m256 fx, __m256 fy, __m256 p00, __m256 p10,
                                                                   __m256 p01, __m256 p11) {
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 top = _mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(one, fx), p00), _mm256_mul_ps(fx, p10));
    const __m256 bottom = _mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(one, fx), p01), _mm256_mul_ps(fx, p11));
    return _mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(one, fy), top), _mm256_mul_ps(fy, bottom));
}

// to_pixel_byte of each lane: truncation plus one from a fraction of a half, 0 for NaN and
// values not above 0, 255 from 254.5 on.
__attribute__((target("avx2"), always_inline)) inline __m256i pixel_bytes(__m256 v) {
    const __m256i t = _mm256_cvttps_epi32(v);
    const __m256 half_up = _mm256_cmp_ps(_mm256_sub_ps(v, _mm256_cvtepi32_ps(t)), _mm256_set1_ps(0.5f), _CMP_GE_OQ);
    const __m256i rounded = _mm256_sub_epi32(t, _mm256_castps_si256(half_up));
    const __m256 top = _mm256_cmp_ps(v, _mm256_set1_ps(254.5f), _CMP_GE_OQ);
    const __m256 positive = _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_GT_OQ);
    const __m256i capped = _mm256_blendv_epi8(rounded, _mm256_set1_epi32(255), _mm256_castps_si256(top));
    return _mm256_and_si256(capped, _mm256_castps_si256(positive));
}

// Eight pixels' bytes, one channel per register, written as eight RGB triples.
__attribute__((target("avx2"))) void store_interleaved(__m256i red, __m256i green, __m256i blue, std::uint8_t* out) {
    alignas(32) std::int32_t r[8], g[8], b[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(r), red);
    _mm256_store_si256(reinterpret_cast<__m256i*>(g), green);
    _mm256_store_si256(reinterpret_cast<__m256i*>(b), blue);
    for (std::size_t i = 0; i < 8; ++i) {
        *out++ = static_cast<std::uint8_t>(r[i]);
        *out++ = static_cast<std::uint8_t>(g[i]);
        *out++ = static_cast<std::uint8_t>(b[i]);
    }
}

// Crop pixels k..k + 7 of the row with v = j - ty, as align_pixel makes them, when all eight
// neighbourhoods lie inside the frame (Frame::sample's interior case); false, with nothing
// written, otherwise. Two 32-bit gathers per source row bring each neighbourhood's six bytes.
__attribute__((target("avx2"))) bool align_eight(const Frame& frame, const SimilarityTransform& t, float n, float v,
                                                 std::uint32_t k, std::uint8_t* out) noexcept {
    const __m256 ks = _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(static_cast<std::int32_t>(k)),
                                                          _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
    const __m256 a = _mm256_set1_ps(t.a), b = _mm256_set1_ps(t.b), nn = _mm256_set1_ps(n);
    const __m256 u = _mm256_sub_ps(ks, _mm256_set1_ps(t.tx));
    const __m256 x = _mm256_div_ps(_mm256_add_ps(_mm256_mul_ps(a, u), _mm256_set1_ps(t.b * v)), nn);
    const __m256 y = _mm256_div_ps(_mm256_sub_ps(_mm256_set1_ps(t.a * v), _mm256_mul_ps(b, u)), nn);

    const __m256 zero = _mm256_setzero_ps(), big = _mm256_set1_ps(2147483648.0f);
    const __m256 from_zero = _mm256_and_ps(_mm256_cmp_ps(x, zero, _CMP_GE_OQ), _mm256_cmp_ps(y, zero, _CMP_GE_OQ));
    const __m256 below_big = _mm256_and_ps(_mm256_cmp_ps(x, big, _CMP_LT_OQ), _mm256_cmp_ps(y, big, _CMP_LT_OQ));
    const __m256 in_range = _mm256_and_ps(from_zero, below_big);  // false for NaN
    if (_mm256_movemask_ps(in_range) != 0xff) return false;
    const __m256i x0 = _mm256_cvttps_epi32(x);
    const __m256i y0 = _mm256_cvttps_epi32(y);
    const __m256i inside = _mm256_and_si256(
        _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<std::int32_t>(frame.cols) - 1), x0),
        _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<std::int32_t>(frame.rows) - 1), y0));
    if (_mm256_movemask_ps(_mm256_castsi256_ps(inside)) != 0xff) return false;

    const __m256 fx = _mm256_sub_ps(x, _mm256_cvtepi32_ps(x0));
    const __m256 fy = _mm256_sub_ps(y, _mm256_cvtepi32_ps(y0));
    const auto stride = static_cast<std::int32_t>(frame.cols) * 3;
    const __m256i at = _mm256_add_epi32(_mm256_mullo_epi32(y0, _mm256_set1_epi32(stride)),
                                        _mm256_mullo_epi32(x0, _mm256_set1_epi32(3)));
    const auto* upper = reinterpret_cast<const int*>(frame.data.data());
    const auto* upper2 = reinterpret_cast<const int*>(frame.data.data() + 2);
    const auto* lower = reinterpret_cast<const int*>(frame.data.data() + stride);
    const auto* lower2 = reinterpret_cast<const int*>(frame.data.data() + stride + 2);
    // r00 g00 b00 r10 at each offset, and b00 r10 g10 b10 two bytes on; the same below.
    const __m256i top = _mm256_i32gather_epi32(upper, at, 1), top2 = _mm256_i32gather_epi32(upper2, at, 1);
    const __m256i bot = _mm256_i32gather_epi32(lower, at, 1), bot2 = _mm256_i32gather_epi32(lower2, at, 1);
    const __m256i red =
        pixel_bytes(blend8(fx, fy, channel<0>(top), channel<8>(top2), channel<0>(bot), channel<8>(bot2)));
    const __m256i green =
        pixel_bytes(blend8(fx, fy, channel<8>(top), channel<16>(top2), channel<8>(bot), channel<16>(bot2)));
    const __m256i blue =
        pixel_bytes(blend8(fx, fy, channel<0>(top2), channel<24>(top2), channel<0>(bot2), channel<24>(bot2)));
    store_interleaved(red, green, blue, out);
    return true;
}
#endif

}  // namespace

SimilarityTransform estimate_similarity(const std::array<Point, 5>& src, const std::array<Point, 5>& dst) noexcept {
    float src_sum_x = 0.0f;
    float src_sum_y = 0.0f;
    float dst_sum_x = 0.0f;
    float dst_sum_y = 0.0f;
    for (std::size_t i = 0; i < 5; ++i) {
        src_sum_x += src[i].x;
        src_sum_y += src[i].y;
        dst_sum_x += dst[i].x;
        dst_sum_y += dst[i].y;
    }
    const float ms_x = src_sum_x / 5.0f;
    const float ms_y = src_sum_y / 5.0f;
    const float md_x = dst_sum_x / 5.0f;
    const float md_y = dst_sum_y / 5.0f;

    float den = 0.0f;
    float num_a = 0.0f;
    float num_b = 0.0f;
    for (std::size_t i = 0; i < 5; ++i) {
        const float sx = src[i].x - ms_x;
        const float sy = src[i].y - ms_y;
        const float dx = dst[i].x - md_x;
        const float dy = dst[i].y - md_y;
        den += sx * sx + sy * sy;
        num_a += sx * dx + sy * dy;
        num_b += sx * dy - sy * dx;
    }
    den = floored(den);

    SimilarityTransform t;
    t.a = num_a / den;
    t.b = num_b / den;
    t.tx = md_x - (t.a * ms_x - t.b * ms_y);
    t.ty = md_y - (t.b * ms_x + t.a * ms_y);
    return t;
}

std::vector<std::uint8_t> align_face(const Frame& frame, const std::array<Point, 5>& landmarks, std::uint32_t size) {
    const float scale = static_cast<float>(size) / 112.0f;
    std::array<Point, 5> dst{};
    for (std::size_t i = 0; i < 5; ++i) {
        dst[i] = {reference_landmarks[i].x * scale, reference_landmarks[i].y * scale};
    }
    const SimilarityTransform t = estimate_similarity(landmarks, dst);
    const float n = floored(t.a * t.a + t.b * t.b);

    prefetch_source(frame, t, n, size);

    const auto side = static_cast<std::size_t>(size);
    std::vector<std::uint8_t> crop(side * side * 3);
    std::uint8_t* out = crop.data();
#if KORVO_ALIGN_AVX2
    static const bool avx2 = __builtin_cpu_supports("avx2");
    const bool eight = avx2 && eight_fit(frame, size);
#else
    const bool eight = false;
#endif
    for (std::uint32_t j = 0; j < size; ++j) {
        const float v = static_cast<float>(j) - t.ty;
        std::uint32_t k = 0;
#if KORVO_ALIGN_AVX2
        // Eight pixels at a time; a group that reaches the frame's edge goes pixel by pixel.
        for (; eight && k + 8 <= size; k += 8) {
            if (align_eight(frame, t, n, v, k, out)) {
                out += 24;
            } else {
                for (std::uint32_t i = k; i < k + 8; ++i) out = align_pixel(frame, t, n, v, i, out);
            }
        }
#endif
        for (; k < size; ++k) out = align_pixel(frame, t, n, v, k, out);
    }
    return crop;
}

}  // namespace korvo
