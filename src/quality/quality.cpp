// The order of float operations here is fixed (left-to-right sums, each product and sum rounded to
// float on its own, no fused multiply-add); keep it.
#include "quality/quality.h"

#include <cmath>
#include <cstddef>
#include <vector>

#include "frame/frame.h"

namespace korvo {

namespace {

constexpr std::size_t kCropSide = 112;
constexpr std::size_t kCropBytes = kCropSide * kCropSide * 3;
constexpr float kInteriorCount = 12100.0f;  // 110 x 110 Laplacian values

float sharpness_of(std::span<const std::uint8_t> crop) {
    std::vector<float> grey(kCropSide * kCropSide);
    for (std::size_t i = 0; i < grey.size(); ++i) {
        const std::uint8_t* px = crop.data() + 3 * i;
        grey[i] = (0.299f * detail::kByteToFloat[px[0]] + 0.587f * detail::kByteToFloat[px[1]]) +
                  0.114f * detail::kByteToFloat[px[2]];
    }

    // Sized once and written through a plain pointer: the running sum then stays in a register
    // instead of being spilled around a growth check, which doubled the time of this loop.
    std::vector<float> laplacian(kCropSide * kCropSide);
    float* values = laplacian.data();
    std::size_t count = 0;
    float sum = 0.0f;
    for (std::size_t r = 1; r + 1 < kCropSide; ++r) {
        const float* above = grey.data() + (r - 1) * kCropSide;
        const float* row = grey.data() + r * kCropSide;
        const float* below = grey.data() + (r + 1) * kCropSide;
        for (std::size_t c = 1; c + 1 < kCropSide; ++c) {
            const float l = (((row[c - 1] + row[c + 1]) + above[c]) + below[c]) + -4.0f * row[c];
            values[count++] = l;
            sum += l;
        }
    }
    const float mean = sum / kInteriorCount;
    float squares = 0.0f;
    for (std::size_t i = 0; i < count; ++i) {
        const float d = values[i] - mean;
        squares += d * d;
    }
    return squares / kInteriorCount;
}

}  // namespace

const char* reject_reason_name(RejectReason reason) noexcept {
    switch (reason) {
    case RejectReason::OutOfFrame:
        return "OutOfFrame";
    case RejectReason::TooFar:
        return "TooFar";
    case RejectReason::Blurry:
        return "Blurry";
    case RejectReason::NotFrontal:
        return "NotFrontal";
    case RejectReason::Spoof:
        return "Spoof";
    }
    return "?";
}

const char* reject_reason_json(RejectReason reason) noexcept {
    switch (reason) {
    case RejectReason::OutOfFrame:
        return "out_of_frame";
    case RejectReason::TooFar:
        return "too_far";
    case RejectReason::Blurry:
        return "blurry";
    case RejectReason::NotFrontal:
        return "not_frontal";
    case RejectReason::Spoof:
        return "spoof";
    }
    return "?";
}

std::string format_optional_reject(std::optional<RejectReason> reason) {
    if (!reason) {
        return "None";
    }
    return std::string("Some(") + reject_reason_name(*reason) + ")";
}

QualityMetrics assess_quality(const Detection& face, std::span<const std::uint8_t> crop, std::uint32_t cols,
                              std::uint32_t rows) {
    const BBox& box = face.bbox;
    const Point& l0 = face.landmarks[0];
    const Point& l1 = face.landmarks[1];
    const Point& l2 = face.landmarks[2];

    QualityMetrics m;
    m.in_frame = box.x > 3.0f && box.y > 3.0f && box.x + box.w < static_cast<float>(cols) - 3.0f &&
                 box.y + box.h < static_cast<float>(rows) - 3.0f;
    m.eye_distance = std::hypot(l1.x - l0.x, l1.y - l0.y);
    const auto mid = static_cast<float>((static_cast<double>(l0.x) + static_cast<double>(l1.x)) / 2.0);
    const float divisor = m.eye_distance >= 1.0f ? m.eye_distance : 1.0f;
    m.yaw = (l2.x - mid) / divisor;
    // A crop of the wrong size cannot be measured; reading past its end is no option, and a
    // sharpness of 0 keeps such a face out (Blurry) rather than letting it through.
    m.sharpness = crop.size() == kCropBytes ? sharpness_of(crop) : 0.0f;
    return m;
}

std::optional<RejectReason> quality_gate(const QualityMetrics& metrics, float min_eye_distance, float max_abs_yaw,
                                         float min_sharpness) noexcept {
    if (!metrics.in_frame) {
        return RejectReason::OutOfFrame;
    }
    if (min_eye_distance > metrics.eye_distance) {
        return RejectReason::TooFar;
    }
    if (std::abs(metrics.yaw) > max_abs_yaw) {
        return RejectReason::NotFrontal;
    }
    if (min_sharpness > metrics.sharpness) {
        return RejectReason::Blurry;
    }
    return std::nullopt;
}

}  // namespace korvo
