#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "detector/detection.h"

namespace korvo {

struct QualityMetrics {
    float eye_distance = 0.0f;
    float sharpness = 0.0f;
    float yaw = 0.0f;
    bool in_frame = false;
};

// Declaration order; the gate checks in another order (see quality_gate).
enum class RejectReason { OutOfFrame, TooFar, Blurry, NotFrontal, Spoof };

// "OutOfFrame", "TooFar", ...: the variant name.
const char* reject_reason_name(RejectReason reason) noexcept;
// "out_of_frame", "too_far", ...: the JSON text.
const char* reject_reason_json(RejectReason reason) noexcept;
// "None" or "Some(TooFar)": the printed form of an optional reason in log fields.
std::string format_optional_reject(std::optional<RejectReason> reason);

// Metrics of a face from its detection and its 112x112 aligned crop (37,632 RGB bytes).
QualityMetrics assess_quality(const Detection& face, std::span<const std::uint8_t> crop, std::uint32_t cols,
                              std::uint32_t rows);

// Checks 1 to 4 of the gate, in their order: out of frame, too far, not frontal, blurry.
// Every comparison is strict and a NaN metric passes.
std::optional<RejectReason> quality_gate(const QualityMetrics& metrics, float min_eye_distance, float max_abs_yaw,
                                         float min_sharpness) noexcept;

}  // namespace korvo
