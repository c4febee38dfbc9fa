// The order of float operations here is fixed; keep it (no reordering, no fused multiply-add).
#include "liveness/liveness.h"

#include <array>
#include <cmath>
#include <limits>

#include "core/error.h"

namespace korvo {

namespace {

constexpr float ENLARGEMENT = 2.7f;

// Start of the crop along one axis: centred on the box, then kept inside the frame. A NaN bound
// counts as 0 and a NaN start stays NaN.
float crop_start(float centre, float extent, float frame_extent) noexcept {
    float start = centre - 0.5f * extent;
    if (start < 0.0f) start = 0.0f;
    const float bound = std::fmax(frame_extent - 1.0f - extent, 0.0f);
    if (start > bound) start = bound;
    return start;
}

}  // namespace

CropRegion liveness_region(const BBox& box, std::uint32_t cols, std::uint32_t rows) noexcept {
    const float W = static_cast<float>(cols);
    const float H = static_cast<float>(rows);
    // fmin ignores a NaN ratio, and 2.7 always takes part.
    const float k = std::fmin(std::fmin(ENLARGEMENT, (W - 1.0f) / box.w), (H - 1.0f) / box.h);
    const float cw = k * box.w;
    const float ch = k * box.h;
    const float cx = box.x + 0.5f * box.w;
    const float cy = box.y + 0.5f * box.h;
    return {crop_start(cx, cw, W), crop_start(cy, ch, H), cw, ch};
}

std::vector<std::uint8_t> liveness_crop(const Frame& frame, const CropRegion& region) {
    constexpr std::uint32_t side = LIVENESS_INPUT_SIZE;
    const float size = static_cast<float>(side);
    std::array<float, side> rows{};
    for (std::uint32_t r = 0; r < side; ++r) {
        rows[r] = ((static_cast<float>(r) + 0.5f) * region.height) / size + region.y0 - 0.5f;
    }
    // Only the row pairs the crop reads: the region spans several times as many rows.
    const float left = region.x0 - 0.5f;
    const float right = region.x0 + region.width;
    for (const float sy : rows) prefetch_pixels(frame, left, sy, right, sy);

    std::vector<std::uint8_t> crop;
    crop.reserve(static_cast<std::size_t>(side) * side * 3);
    for (std::uint32_t r = 0; r < side; ++r) {
        const float sy = rows[r];
        for (std::uint32_t c = 0; c < side; ++c) {
            const float sx = ((static_cast<float>(c) + 0.5f) * region.width) / size + region.x0 - 0.5f;
            for (unsigned channel = 0; channel < 3; ++channel) {
                crop.push_back(to_pixel_byte(frame.sample(channel, sx, sy)));
            }
        }
    }
    return crop;
}

float live_class_probability(std::span<const float> scores) {
    if (scores.size() < 2) return 0.0f;
    float m = -std::numeric_limits<float>::infinity();
    for (const float v : scores) {
        if (v > m) m = v;  // NaN never compares greater, so it is ignored
    }
    std::vector<float> e(scores.size());
    float sum = 0.0f;
    for (std::size_t i = 0; i < scores.size(); ++i) {
        e[i] = std::exp(scores[i] - m);
        sum = sum + e[i];
    }
    return e[1] / sum;
}

float LivenessModel::live_probability(const Frame& frame, const Detection& face) const {
    const std::vector<std::uint8_t> crop = liveness_crop(frame, liveness_region(face.bbox, frame.cols, frame.rows));
    std::vector<float> tensor = to_chw(crop.data(), LIVENESS_INPUT_SIZE, LIVENESS_INPUT_SIZE, true, 0.0f, 1.0f);
    static constexpr std::array<std::int64_t, 4> shape{1, 3, LIVENESS_INPUT_SIZE, LIVENESS_INPUT_SIZE};
    const InputTensor input(tensor, shape);
    const RunOutputs outputs = session.run("input", input);
    if (outputs.size() == 0) throw FaceError::model_output("output");
    return live_class_probability(outputs.floats(0));
}

}  // namespace korvo
