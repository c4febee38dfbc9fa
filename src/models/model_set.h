#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>

#include "detector/detector.h"
#include "embedder/embedder.h"
#include "frame/frame.h"
#include "liveness/liveness.h"
#include "models/analysis.h"

namespace korvo {

// The three models of one model directory and the thresholds of the gate. The front end owns it
// for the whole command and replaces min_liveness before the first frame.
struct ModelSet {
    Detector detector;
    Embedder embedder;
    LivenessModel liveness_model;
    float min_eye_distance = 36.0f;
    float min_sharpness = 60.0f;
    float max_abs_yaw = 0.25f;
    float min_liveness = 0.8f;

    // Opens yunet.onnx, auraface.onnx and minifasnet_v2.onnx from dir, in this order; the first
    // failure ends the load and the sessions opened before it are released.
    static ModelSet load(const std::filesystem::path& dir, std::size_t threads);

    // The largest face of the frame through detection, alignment, the gate, liveness and
    // embedding; nullopt when the frame holds no face.
    std::optional<Analysis> analyze(const Frame& frame) const;
};

// Index of the detection with the largest box (w * h under the total order of floats); of equal
// areas the later one. The list must not be empty.
std::size_t largest_face(std::span<const Detection> detections) noexcept;

// Milliseconds of a monotonic interval as a 32-bit float; a negative interval counts as 0.
float elapsed_ms(std::chrono::steady_clock::duration elapsed) noexcept;

}  // namespace korvo
