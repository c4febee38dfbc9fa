// The order of float operations here is fixed; keep it (no reordering, no fused multiply-add).
#include "detector/detector.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include "core/error.h"

namespace korvo {

namespace {

constexpr float UNION_FLOOR = 1.1920929e-7f;

// Clamp to 0..1 that leaves NaN as NaN.
float clamp_unit(float v) noexcept {
    if (v < 0.0f) return 0.0f;
    if (v > 1.0f) return 1.0f;
    return v;
}

// trunc toward zero into an unsigned count, NaN giving 0, capped at the input side.
std::uint32_t filled_extent(float product) noexcept {
    if (!(product > 0.0f)) return 0;
    if (product >= static_cast<float>(DETECTOR_INPUT_SIZE)) return DETECTOR_INPUT_SIZE;
    return static_cast<std::uint32_t>(product);
}

// Where one tensor column (or row) samples the frame: the position, its lower neighbour, the
// weights (1 - f) and f of Frame::sample, and whether both neighbours lie inside the frame.
struct Tap {
    float pos = 0.0f;
    std::int64_t first = 0;
    float frac = 0.0f;
    float keep = 0.0f;
    bool interior = false;
};

std::vector<Tap> taps(std::uint32_t count, float s, std::uint32_t extent) {
    std::vector<Tap> out(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        Tap& t = out[i];
        t.pos = (static_cast<float>(i) + 0.5f) / s - 0.5f;
        t.first = floor_to_i64(t.pos);
        t.frac = t.pos - static_cast<float>(t.first);
        t.keep = 1.0f - t.frac;
        t.interior = t.first >= 0 && t.first < static_cast<std::int64_t>(extent) - 1;
    }
    return out;
}

}  // namespace

Letterbox letterbox(const Frame& frame) {
    constexpr std::size_t side = DETECTOR_INPUT_SIZE;
    constexpr std::size_t plane = side * side;
    const float size = static_cast<float>(DETECTOR_INPUT_SIZE);
    const float cols = static_cast<float>(frame.cols);
    const float rows = static_cast<float>(frame.rows);
    const float s = std::min(size / cols, size / rows);
    const std::uint32_t fh = filled_extent(rows * s);
    const std::uint32_t fw = filled_extent(cols * s);

    Letterbox out{std::vector<float>(3 * plane, 0.0f), s};
    float* const blue = out.tensor.data();
    float* const green = blue + plane;
    float* const red = green + plane;

    // Frame::sample per value would repeat the position arithmetic three times per pixel; the
    // positions and weights depend on the column or the row alone, so they are worked out once each,
    // with exactly the operations of Frame::sample, and the interior reads its four neighbours
    // directly. Positions next to the edge go through Frame::sample itself.
    const std::vector<Tap> col_taps = taps(fw, s, frame.cols);
    const std::vector<Tap> row_taps = taps(fh, s, frame.rows);
    const std::size_t stride = std::size_t{frame.cols} * 3;
    for (std::uint32_t r = 0; r < fh; ++r) {
        const Tap& ty = row_taps[r];
        for (std::uint32_t c = 0; c < fw; ++c) {
            const Tap& tx = col_taps[c];
            const std::size_t at = r * side + c;
            if (!(tx.interior && ty.interior)) {
                blue[at] = frame.sample(2, tx.pos, ty.pos);
                green[at] = frame.sample(1, tx.pos, ty.pos);
                red[at] = frame.sample(0, tx.pos, ty.pos);
                continue;
            }
            const std::uint8_t* p = frame.data.data() + static_cast<std::size_t>(ty.first) * stride +
                                    static_cast<std::size_t>(tx.first) * 3;
            const auto bilinear = [&](std::size_t channel) {
                const float p00 = p[channel];
                const float p10 = p[channel + 3];
                const float p01 = p[stride + channel];
                const float p11 = p[stride + channel + 3];
                const float top = tx.keep * p00 + tx.frac * p10;
                const float bottom = tx.keep * p01 + tx.frac * p11;
                return ty.keep * top + ty.frac * bottom;
            };
            blue[at] = bilinear(2);
            green[at] = bilinear(1);
            red[at] = bilinear(0);
        }
    }
    return out;
}

std::vector<float> output_floats(const RunOutputs& outputs, std::string name) {
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        if (outputs.name(i) == name) {
            const std::span<const float> values = outputs.floats(i);
            return {values.begin(), values.end()};
        }
    }
    throw FaceError::model_output(std::move(name));
}

void decode_stride(std::uint32_t stride, const StrideOutputs& outputs, float scale, float min_score,
                   std::vector<Detection>& candidates) {
    const std::uint32_t g = DETECTOR_INPUT_SIZE / stride;
    const float S = static_cast<float>(stride);
    const std::size_t n = std::min(outputs.cls.size(), outputs.obj.size());
    for (std::size_t i = 0; i < n; ++i) {
        const float score = std::sqrt(clamp_unit(outputs.cls[i]) * clamp_unit(outputs.obj[i]));
        if (min_score > score) continue;

        if (outputs.bbox.size() / 4 < i + 1) throw FaceError::model_output("bbox_" + std::to_string(stride));
        if (outputs.kps.size() / 10 < i + 1) throw FaceError::model_output("kps_" + std::to_string(stride));

        const float row = static_cast<float>(i / g);
        const float col = static_cast<float>(i % g);
        const float* box = outputs.bbox.data() + 4 * i;
        const float w = std::exp(box[2]) * S;
        const float h = std::exp(box[3]) * S;
        const float x = (box[0] + col) * S - w / 2.0f;
        const float y = (box[1] + row) * S - h / 2.0f;

        Detection d;
        d.bbox = {x / scale, y / scale, w / scale, h / scale};
        const float* kps = outputs.kps.data() + 10 * i;
        for (std::size_t k = 0; k < d.landmarks.size(); ++k) {
            d.landmarks[k] = {(kps[2 * k] + col) * S / scale, (kps[2 * k + 1] + row) * S / scale};
        }
        d.score = score;
        candidates.push_back(d);
    }
}

std::int32_t total_order_key(float value) noexcept {
    const auto bits = std::bit_cast<std::int32_t>(value);
    // Negative floats order backwards by their bits: flip everything but the sign.
    return bits < 0 ? bits ^ 0x7fffffff : bits;
}

void sort_by_score(std::vector<Detection>& candidates) {
    std::stable_sort(candidates.begin(), candidates.end(), [](const Detection& a, const Detection& b) {
        return total_order_key(a.score) > total_order_key(b.score);
    });
}

float iou(const BBox& a, const BBox& b) noexcept {
    // fmax/fmin return the other operand when one is NaN.
    const float left = std::fmax(a.x, b.x);
    const float top = std::fmax(a.y, b.y);
    const float right = std::fmin(a.x + a.w, b.x + b.w);
    const float bottom = std::fmin(a.y + a.h, b.y + b.h);
    const float iw = std::fmax(right - left, 0.0f);
    const float ih = std::fmax(bottom - top, 0.0f);
    const float inter = iw * ih;
    const float uni = (a.w * a.h + b.w * b.h) - inter;
    return inter / std::fmax(uni, UNION_FLOOR);
}

std::vector<Detection> suppress(const std::vector<Detection>& sorted, float nms_iou) {
    std::vector<Detection> kept;
    for (const Detection& candidate : sorted) {
        const bool dropped = std::any_of(kept.begin(), kept.end(), [&](const Detection& k) {
            const float overlap = iou(k.bbox, candidate.bbox);
            return overlap >= nms_iou || std::isnan(overlap);
        });
        if (!dropped) kept.push_back(candidate);
    }
    return kept;
}

std::vector<Detection> Detector::detect(const Frame& frame) const {
    Letterbox input = letterbox(frame);
    static constexpr std::array<std::int64_t, 4> shape{1, 3, DETECTOR_INPUT_SIZE, DETECTOR_INPUT_SIZE};
    RunOutputs outputs = [&] {
        const InputTensor tensor(input.tensor, shape);
        return session.run("input", tensor);
    }();

    std::vector<Detection> candidates;
    for (const std::uint32_t stride : DETECTOR_STRIDES) {
        const std::string suffix = std::to_string(stride);
        const std::vector<float> cls = output_floats(outputs, "cls_" + suffix);
        const std::vector<float> obj = output_floats(outputs, "obj_" + suffix);
        const std::vector<float> bbox = output_floats(outputs, "bbox_" + suffix);
        const std::vector<float> kps = output_floats(outputs, "kps_" + suffix);
        decode_stride(stride, {cls, obj, bbox, kps}, input.scale, min_score, candidates);
    }
    sort_by_score(candidates);
    return suppress(candidates, nms_iou);
}

}  // namespace korvo
