// The order of float operations here is fixed (sums from 0 over the points in order, each product
// and sum rounded to float on its own, no fused multiply-add); keep it.
#include "align/align.h"

#include <cmath>
#include <cstddef>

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
    for (std::uint32_t j = 0; j < size; ++j) {
        const float v = static_cast<float>(j) - t.ty;
        for (std::uint32_t k = 0; k < size; ++k) {
            const float u = static_cast<float>(k) - t.tx;
            const float x = (t.a * u + t.b * v) / n;
            const float y = (t.a * v - t.b * u) / n;
            const std::array<float, 3> rgb = frame.sample_rgb(x, y);
            *out++ = to_pixel_byte(rgb[0]);
            *out++ = to_pixel_byte(rgb[1]);
            *out++ = to_pixel_byte(rgb[2]);
        }
    }
    return crop;
}

}  // namespace korvo
