#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "detector/detection.h"
#include "frame/frame.h"
#include "onnx/session.h"

namespace korvo {

inline constexpr std::uint32_t DETECTOR_INPUT_SIZE = 640;
inline constexpr std::array<std::uint32_t, 3> DETECTOR_STRIDES{8, 16, 32};

// The face detector (yunet.onnx): letterbox, one run, decoding of the three strides, ordering by
// score and greedy suppression.
struct Detector {
    Session session;
    float min_score = 0.7f;
    float nms_iou = 0.3f;

    // The faces of the frame in frame pixels, highest score first.
    std::vector<Detection> detect(const Frame& frame) const;
};

// Storage whose elements start uninitialised: the letterbox writes every value exactly once, and
// zeroing 4.9 MB first only to overwrite most of it costs a pass over memory per frame.
template <typename T>
struct UninitAllocator {
    using value_type = T;
    UninitAllocator() = default;
    template <typename U>
    constexpr UninitAllocator(const UninitAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>{}.deallocate(p, n); }
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    friend bool operator==(const UninitAllocator&, const UninitAllocator&) noexcept { return true; }
};

// The detector's input: 3 x 640 x 640 floats, planes blue, green, red, with the frame scaled by
// `scale` (aspect kept) into the top-left corner and zeros elsewhere.
struct Letterbox {
    std::vector<float, UninitAllocator<float>> tensor;
    float scale = 0.0f;
};
Letterbox letterbox(const Frame& frame);

// The letterbox written into `tensor` (3 x 640 x 640 floats, whatever they held before: every one
// is written); returns the scale.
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
