#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "detector/detection.h"
#include "frame/frame.h"
#include "onnx/session.h"

namespace korvo {

inline constexpr std::uint32_t DETECTOR_INPUT_SIZE = 640;
inline constexpr std::array<std::uint32_t, 3> DETECTOR_STRIDES{8, 16, 32};
// Values of the input tensor: three planes of 640 x 640.
inline constexpr std::size_t DETECTOR_INPUT_VALUES = 3 * std::size_t{DETECTOR_INPUT_SIZE} * DETECTOR_INPUT_SIZE;

// The face detector (yunet.onnx): letterbox, one run, decoding of the three strides, ordering by
// score and greedy suppression.
struct Detector {
    Session session;
    float min_score = 0.7f;
    float nms_iou = 0.3f;
    // The input tensor's storage, allocated on the first frame and refilled for every later one,
    // so that no frame allocates 4.9 MB. It is scratch, not state: every value is set before each
    // run (written, or still zero from before) and none is read after it, so detect stays const
    // for its callers; the price is one call at a time per detector, which the ModelSet that owns
    // it already asks (one thread runs the analysis).
    mutable std::vector<float> input{};
    // The columns and rows of `input` that the last frame filled; every value beyond them is zero.
    mutable std::array<std::uint32_t, 2> input_filled{};

    // The faces of the frame in frame pixels, highest score first.
    std::vector<Detection> detect(const Frame& frame) const;
};

// The detector's input: the frame scaled by s = min(640 / cols, 640 / rows) (aspect kept) into the
// top-left corner of three 640 x 640 planes, blue, green, red, and zeros elsewhere. Written into
// `tensor` (DETECTOR_INPUT_VALUES floats, whatever they held before: every one is written);
// returns s.
float letterbox_into(const Frame& frame, std::span<float> tensor);

// The four outputs of one stride, as flat lists in storage order.
struct StrideOutputs {
    std::span<const float> cls;
    std::span<const float> obj;
    std::span<const float> bbox;
    std::span<const float> kps;
};

// Appends the candidates of one stride (score at least min_score, or NaN) in anchor order, in frame
// pixels. FaceError::ModelOutput with the output's full name when a passing anchor lies beyond the
// end of the stride's bbox_ or kps_ output.
void decode_stride(std::uint32_t stride, const StrideOutputs& outputs, float scale, float min_score,
                   std::vector<Detection>& candidates);

// Stable sort, highest score first under the total order.
void sort_by_score(std::vector<Detection>& candidates);

// Greedy suppression over candidates already sorted: a candidate is dropped when its IoU with a kept
// detection is at least nms_iou, or NaN.
std::vector<Detection> suppress(const std::vector<Detection>& sorted, float nms_iou);

// Intersection over union of two boxes, the union floored at the 32-bit epsilon.
float iou(const BBox& a, const BBox& b) noexcept;

}  // namespace korvo
