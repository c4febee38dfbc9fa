// The order of float operations here is fixed; keep it (timings in seconds first, then to
// milliseconds; box areas as one 32-bit product).
#include "models/model_set.h"

#include <cstdint>
#include <utility>

#include "align/align.h"
#include "core/total_order.h"
#include "quality/quality.h"

namespace korvo {

namespace {

// The aligned crop's side, which both the quality metrics and the embedder expect.
constexpr std::uint32_t ALIGNED_SIZE = 112;

// Runs one model stage and stores its duration; the time of a failed stage is never reported.
template <typename Stage>
auto timed(float& ms, Stage&& stage) {
    const auto start = std::chrono::steady_clock::now();
    auto result = std::forward<Stage>(stage)();
    ms = elapsed_ms(std::chrono::steady_clock::now() - start);
    return result;
}

}  // namespace

ModelSet ModelSet::load(const std::filesystem::path& dir, std::size_t threads) {
    // One statement each, so that the files are opened strictly in this order; a failure releases
    // the sessions already held.
    Detector detector{open_session(dir / "yunet.onnx", threads)};
    Embedder embedder = Embedder::load(dir / "auraface.onnx", threads);
    LivenessModel liveness_model{open_session(dir / "minifasnet_v2.onnx", threads)};
    return ModelSet{std::move(detector), std::move(embedder), std::move(liveness_model)};
}

std::size_t largest_face(std::span<const Detection> detections) noexcept {
    std::size_t chosen = 0;
    std::int32_t chosen_area = total_order_key(detections[0].bbox.w * detections[0].bbox.h);
    for (std::size_t i = 1; i < detections.size(); ++i) {
        const std::int32_t area = total_order_key(detections[i].bbox.w * detections[i].bbox.h);
        if (area >= chosen_area) {
            chosen = i;
            chosen_area = area;
        }
    }
    return chosen;
}

float elapsed_ms(std::chrono::steady_clock::duration elapsed) noexcept {
    if (elapsed < std::chrono::steady_clock::duration::zero()) return 0.0f;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
    const float seconds = static_cast<float>(whole.count()) + static_cast<float>(nanos.count()) / 1e9f;
    return seconds * 1000.0f;
}

std::optional<Analysis> ModelSet::analyze(const Frame& frame) const {
    float detect_ms = 0.0f;
    const std::vector<Detection> faces = timed(detect_ms, [&] { return detector.detect(frame); });
    if (faces.empty()) return std::nullopt;

    Analysis analysis;
    analysis.face = faces[largest_face(faces)];
    analysis.detect_ms = detect_ms;

    const std::vector<std::uint8_t> aligned = align_face(frame, analysis.face.landmarks, ALIGNED_SIZE);
    analysis.quality = assess_quality(analysis.face, aligned, frame.cols, frame.rows);
    analysis.reject = quality_gate(analysis.quality, min_eye_distance, max_abs_yaw, min_sharpness);
    if (analysis.reject) return analysis;

    // Liveness runs for every face that passed the quality checks, even with min_liveness at 0.
    const float live = timed(analysis.liveness_ms, [&] { return liveness_model.live_probability(frame, analysis.face); });
    analysis.liveness = live;
    if (min_liveness > live) {  // strict: a NaN probability passes
        analysis.reject = RejectReason::Spoof;
        return analysis;
    }

    analysis.embedding = timed(analysis.embed_ms, [&] { return embedder.embed(aligned); });
    return analysis;
}

}  // namespace korvo
