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

namespace {

// Where the crop's rows (or columns) sample the region along one axis.
std::array<float, LIVENESS_INPUT_SIZE> sample_positions(float start, float extent) {
    const float size = static_cast<float>(LIVENESS_INPUT_SIZE);
    std::array<float, LIVENESS_INPUT_SIZE> at{};
    for (std::uint32_t i = 0; i < LIVENESS_INPUT_SIZE; ++i) {
        at[i] = ((static_cast<float>(i) + 0.5f) * extent) / size + start - 0.5f;
    }
    return at;
}

}  // namespace

std::vector<std::uint8_t> liveness_crop(const Frame& frame, const CropRegion& region) {
    const std::array<float, LIVENESS_INPUT_SIZE> rows = sample_positions(region.y0, region.height);
    const std::array<float, LIVENESS_INPUT_SIZE> cols = sample_positions(region.x0, region.width);
    // Only the row pairs the crop reads: the region spans several times as many rows.
    for (const float sy : rows) prefetch_pixels(frame, cols.front(), sy, cols.back(), sy);

    std::vector<std::uint8_t> crop(std::size_t{LIVENESS_INPUT_SIZE} * LIVENESS_INPUT_SIZE * 3);
    std::uint8_t* out = crop.data();
    for (const float sy : rows) {
        for (const float sx : cols) {
            const std::array<float, 3> rgb = frame.sample_rgb(sx, sy);
            *out++ = to_pixel_byte(rgb[0]);
            *out++ = to_pixel_byte(rgb[1]);
            *out++ = to_pixel_byte(rgb[2]);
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
