#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "detector/detection.h"
#include "frame/frame.h"
#include "onnx/session.h"

namespace korvo {

inline constexpr std::uint32_t LIVENESS_INPUT_SIZE = 80;

// The anti-spoofing model (minifasnet_v2.onnx), fed an 80x80 crop around the face box.
struct LivenessModel {
    Session session;

    // Probability that the face is live: 0..1, or NaN for degenerate model outputs.
    float live_probability(const Frame& frame, const Detection& face) const;
};

// The region of the frame that the model sees: the face box enlarged 2.7 times (less where that
// would not fit), kept inside the frame; not rounded.
struct CropRegion {
    float x0 = 0.0f;
    float y0 = 0.0f;
    float width = 0.0f;
    float height = 0.0f;
};
CropRegion liveness_region(const BBox& box, std::uint32_t cols, std::uint32_t rows) noexcept;

// The region resampled (stretched) to 80x80 RGB bytes, rows top to bottom.
std::vector<std::uint8_t> liveness_crop(const Frame& frame, const CropRegion& region);

// Softmax over the class scores, returning the live class (index 1); 0 for fewer than two values.
float live_class_probability(std::span<const float> scores);

}  // namespace korvo
