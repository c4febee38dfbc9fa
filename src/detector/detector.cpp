// The order of float operations here is fixed; keep it (no reordering, no fused multiply-add).
#include "detector/detector.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#define KORVO_DETECTOR_AVX2 1
#else
#define KORVO_DETECTOR_AVX2 0
#endif

#include "core/error.h"
#include "core/total_order.h"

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

// The positions grow with the index, so the interior taps form one run [begin, end).
struct Run {
    std::uint32_t begin = 0;
    std::uint32_t end = 0;

    bool holds(std::uint32_t i) const noexcept { return i >= begin && i < end; }
};

Run interior_run(const std::vector<Tap>& t) {
    Run run;
    while (run.begin < t.size() && !t[run.begin].interior) ++run.begin;
    run.end = run.begin;
    while (run.end < t.size() && t[run.end].interior) ++run.end;
    return run;
}

// The interior columns' taps as plain arrays, so the horizontal pass can load several at a time.
struct ColumnTaps {
    Run inner;
    std::uint32_t simd_end = 0;       // the four-column loads stay inside the frame's data below this
    std::vector<std::size_t> offset;  // byte offset of the left neighbour within a frame row
    std::vector<float> keep;
    std::vector<float> frac;
};

ColumnTaps column_taps(const std::vector<Tap>& taps, std::uint32_t frame_cols) {
    ColumnTaps ct;
    ct.inner = interior_run(taps);
    ct.offset.resize(taps.size());
    ct.keep.resize(taps.size());
    ct.frac.resize(taps.size());
    // The 8-byte loads read two bytes past the right neighbour; they stay inside the frame's data
    // whenever a third pixel follows in the row.
    ct.simd_end = ct.inner.begin;
    for (std::uint32_t c = ct.inner.begin; c < ct.inner.end; ++c) {
        const Tap& t = taps[c];
        ct.offset[c] = static_cast<std::size_t>(t.first) * 3;
        ct.keep[c] = t.keep;
        ct.frac[c] = t.frac;
        if (t.first + 2 < static_cast<std::int64_t>(frame_cols)) ct.simd_end = c + 1;
    }
    return ct;
}

// One source row blended horizontally, top = keep * p00 + frac * p10 (the first half of
// Frame::sample, the same operations in the same order), per channel, for the interior columns.
// An output row needs two such rows; when enlarging, consecutive output rows share them.
struct HorizontalRow {
    std::int64_t source = -1;
    std::array<std::vector<float>, 3> channel;  // red, green, blue, indexed by column
};

#if defined(__SSE2__)
// The 8 bytes at each of four left neighbours hold both neighbours' channels; interleaving the
// four loads leaves r0 g0 b0 r1 in `lo` and g1 b1 at the start of `hi`, four columns each.
struct NeighbourBytes {
    __m128i lo;
    __m128i hi;
};

inline NeighbourBytes neighbour_bytes(const std::uint8_t* row, const std::size_t* off) {
    const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + off[0]));
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + off[1]));
    const __m128i d = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + off[2]));
    const __m128i e = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + off[3]));
    const __m128i ab = _mm_unpacklo_epi8(a, b);
    const __m128i de = _mm_unpacklo_epi8(d, e);
    return {_mm_unpacklo_epi16(ab, de), _mm_unpackhi_epi16(ab, de)};
}
#endif

#if KORVO_DETECTOR_AVX2
// Bytes First..First + 3 of each 128-bit half as eight floats, one shuffle for what the SSE path
// widens in two steps.
template <int First>
__attribute__((target("avx2"), always_inline)) inline __m256 floats_of_bytes(__m256i v) {
    constexpr char z = -1;  // a shuffle index with the top bit set writes a zero byte
    const __m256i pick = _mm256_setr_epi8(First, z, z, z, First + 1, z, z, z, First + 2, z, z, z, First + 3, z, z, z,
                                          First, z, z, z, First + 1, z, z, z, First + 2, z, z, z, First + 3, z, z, z);
    return _mm256_cvtepi32_ps(_mm256_shuffle_epi8(v, pick));
}

// Eight columns at once from c on, with the same operations per value as the other paths;
// returns the first column not done.
__attribute__((target("avx2"))) std::uint32_t blend_eight(const std::uint8_t* row, const ColumnTaps& ct,
                                                          std::uint32_t c, HorizontalRow& out) {
    for (; c + 8 <= ct.simd_end; c += 8) {
        const NeighbourBytes first = neighbour_bytes(row, ct.offset.data() + c);
        const NeighbourBytes second = neighbour_bytes(row, ct.offset.data() + c + 4);
        const __m256i lo = _mm256_inserti128_si256(_mm256_castsi128_si256(first.lo), second.lo, 1);
        const __m256i hi = _mm256_inserti128_si256(_mm256_castsi128_si256(first.hi), second.hi, 1);
        const __m256 keep = _mm256_loadu_ps(ct.keep.data() + c);
        const __m256 frac = _mm256_loadu_ps(ct.frac.data() + c);
        const __m256 r0 = floats_of_bytes<0>(lo), g0 = floats_of_bytes<4>(lo), b0 = floats_of_bytes<8>(lo);
        const __m256 r1 = floats_of_bytes<12>(lo), g1 = floats_of_bytes<0>(hi), b1 = floats_of_bytes<4>(hi);
        _mm256_storeu_ps(out.channel[0].data() + c, _mm256_add_ps(_mm256_mul_ps(keep, r0), _mm256_mul_ps(frac, r1)));
        _mm256_storeu_ps(out.channel[1].data() + c, _mm256_add_ps(_mm256_mul_ps(keep, g0), _mm256_mul_ps(frac, g1)));
        _mm256_storeu_ps(out.channel[2].data() + c, _mm256_add_ps(_mm256_mul_ps(keep, b0), _mm256_mul_ps(frac, b1)));
    }
    return c;
}
#endif

void blend_row(const std::uint8_t* row, const ColumnTaps& ct, HorizontalRow& out) {
    float* const red = out.channel[0].data();
    float* const green = out.channel[1].data();
    float* const blue = out.channel[2].data();
    std::uint32_t c = ct.inner.begin;
#if KORVO_DETECTOR_AVX2
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) c = blend_eight(row, ct, c, out);
#endif
#if defined(__SSE2__)
    // Four columns at once, each channel of each neighbour widened to its own lane group.
    const __m128i zero = _mm_setzero_si128();
    for (; c + 4 <= ct.simd_end; c += 4) {
        const NeighbourBytes n = neighbour_bytes(row, ct.offset.data() + c);
        const __m128i rg0 = _mm_unpacklo_epi8(n.lo, zero);
        const __m128i br0 = _mm_unpackhi_epi8(n.lo, zero);
        const __m128i gb1 = _mm_unpacklo_epi8(n.hi, zero);
        const __m128 r0 = _mm_cvtepi32_ps(_mm_unpacklo_epi16(rg0, zero));
        const __m128 g0 = _mm_cvtepi32_ps(_mm_unpackhi_epi16(rg0, zero));
        const __m128 b0 = _mm_cvtepi32_ps(_mm_unpacklo_epi16(br0, zero));
        const __m128 r1 = _mm_cvtepi32_ps(_mm_unpackhi_epi16(br0, zero));
        const __m128 g1 = _mm_cvtepi32_ps(_mm_unpacklo_epi16(gb1, zero));
        const __m128 b1 = _mm_cvtepi32_ps(_mm_unpackhi_epi16(gb1, zero));
        const __m128 keep = _mm_loadu_ps(ct.keep.data() + c);
        const __m128 frac = _mm_loadu_ps(ct.frac.data() + c);
        _mm_storeu_ps(red + c, _mm_add_ps(_mm_mul_ps(keep, r0), _mm_mul_ps(frac, r1)));
        _mm_storeu_ps(green + c, _mm_add_ps(_mm_mul_ps(keep, g0), _mm_mul_ps(frac, g1)));
        _mm_storeu_ps(blue + c, _mm_add_ps(_mm_mul_ps(keep, b0), _mm_mul_ps(frac, b1)));
    }
#endif
    for (; c < ct.inner.end; ++c) {
        const std::uint8_t* p = row + ct.offset[c];
        const float keep = ct.keep[c];
        const float frac = ct.frac[c];
        red[c] = keep * detail::kByteToFloat[p[0]] + frac * detail::kByteToFloat[p[3]];
        green[c] = keep * detail::kByteToFloat[p[1]] + frac * detail::kByteToFloat[p[4]];
        blue[c] = keep * detail::kByteToFloat[p[2]] + frac * detail::kByteToFloat[p[5]];
    }
}

// o = ky * t + fy * b over columns begin..end, a loop the compiler widens to the vector registers
// it may use: eight lanes where the processor has AVX2, four otherwise.
void mix_rows_baseline(const float* t, const float* b, float* o, std::uint32_t begin, std::uint32_t end, float ky,
                       float fy) {
    for (std::uint32_t c = begin; c < end; ++c) o[c] = ky * t[c] + fy * b[c];
}

#if KORVO_DETECTOR_AVX2
__attribute__((target("avx2"))) void mix_rows_avx2(const float* t, const float* b, float* o, std::uint32_t begin,
                                                   std::uint32_t end, float ky, float fy) {
    for (std::uint32_t c = begin; c < end; ++c) o[c] = ky * t[c] + fy * b[c];
}
#endif

void mix_rows(const float* t, const float* b, float* o, std::uint32_t begin, std::uint32_t end, float ky, float fy) {
#if KORVO_DETECTOR_AVX2
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) return mix_rows_avx2(t, b, o, begin, end, ky, fy);
#endif
    mix_rows_baseline(t, b, o, begin, end, ky, fy);
}

constexpr std::size_t SIDE = DETECTOR_INPUT_SIZE;
constexpr std::size_t PLANE = SIDE * SIDE;

// The tensor's planes in its order blue, green, red: plane p holds channel 2 - p.
using Planes = std::array<float*, 3>;

// What one letterbox filled: the scale s, and the columns and rows of the planes the frame reaches.
struct Fill {
    float scale = 0.0f;
    std::uint32_t cols = 0;
    std::uint32_t rows = 0;
};

// The row loop over the filled rows. Bilinear sampling is separable with exactly the operations
// of Frame::sample: each output value is ky * top + fy * bottom, where top and bottom are
// horizontal blends of two source rows that depend on the row alone. So the horizontal blends are
// made once per source row, four or eight columns at a time, and the vertical one runs over
// contiguous arrays. Positions whose neighbourhood reaches past the frame go through Frame::sample
// itself.
class RowFill {
public:
    RowFill(const Frame& frame, const std::vector<Tap>& col_taps, Planes planes)
        : frame_(frame), col_taps_(col_taps), ct_(column_taps(col_taps, frame.cols)), planes_(planes) {
        for (HorizontalRow& h : buffers_)
            for (std::vector<float>& v : h.channel) v.resize(col_taps.size());
    }
    // top_ and bottom_ point into the object itself.
    RowFill(const RowFill&) = delete;
    RowFill& operator=(const RowFill&) = delete;

    // Row r, whose source rows both lie inside the frame.
    void inner_row(std::uint32_t r, const Tap& ty) {
        load_source_rows(ty);
        for (std::uint32_t c = 0; c < ct_.inner.begin; ++c) edge_pixel(r, c, ty);
        blend_vertically(r, ty);
        for (std::uint32_t c = ct_.inner.end; c < col_taps_.size(); ++c) edge_pixel(r, c, ty);
    }

    // Row r, whose neighbourhood reaches past the top or the bottom of the frame.
    void edge_row(std::uint32_t r, const Tap& ty) {
        for (std::uint32_t c = 0; c < col_taps_.size(); ++c) edge_pixel(r, c, ty);
    }

private:
    // The interior columns of row r: (1 - fy) * top + fy * bottom, the second half of
    // Frame::sample.
    void blend_vertically(std::uint32_t r, const Tap& ty) {
        const std::uint32_t begin = ct_.inner.begin;
        const std::uint32_t end = ct_.inner.end;
        const float ky = ty.keep;
        const float fy = ty.frac;
        for (std::size_t p = 0; p < 3; ++p) {
            const float* const t = top_->channel[2 - p].data();
            const float* const b = bottom_->channel[2 - p].data();
            float* const o = planes_[p] + r * SIDE;
            mix_rows(t, b, o, begin, end, ky, fy);
        }
    }

    void edge_pixel(std::uint32_t r, std::uint32_t c, const Tap& ty) {
        const float x = col_taps_[c].pos;
        const std::size_t at = r * SIDE + c;
        for (std::size_t p = 0; p < 3; ++p) {
            planes_[p][at] = frame_.sample(static_cast<unsigned>(2 - p), x, ty.pos);
        }
    }

    // Brings the blends of source rows ty.first and ty.first + 1 into top and bottom, reusing
    // what the previous output row blended.
    void load_source_rows(const Tap& ty) {
        if (top_->source != ty.first) {
            if (bottom_->source == ty.first) {
                std::swap(top_, bottom_);
            } else {
                blend(*top_, ty.first);
            }
        }
        if (bottom_->source != ty.first + 1) blend(*bottom_, ty.first + 1);
    }

    void blend(HorizontalRow& h, std::int64_t source) {
        h.source = source;
        const std::size_t stride = std::size_t{frame_.cols} * 3;
        blend_row(frame_.data.data() + static_cast<std::size_t>(source) * stride, ct_, h);
    }

    const Frame& frame_;
    const std::vector<Tap>& col_taps_;
    const ColumnTaps ct_;
    const Planes planes_;
    std::array<HorizontalRow, 2> buffers_;
    HorizontalRow* top_ = &buffers_[0];
    HorizontalRow* bottom_ = &buffers_[1];
};

// Every value the frame does not reach: the columns from fw on in the filled rows, and all rows
// from fh on.
void zero_outside(const Planes& planes, std::uint32_t fw, std::uint32_t fh) {
    for (float* const p : planes) {
        if (fw < SIDE) {
            for (std::size_t r = 0; r < fh; ++r) std::fill(p + r * SIDE + fw, p + (r + 1) * SIDE, 0.0f);
        }
        std::fill(p + std::size_t{fh} * SIDE, p + PLANE, 0.0f);
    }
}

// The scale s and the columns and rows of the planes the frame reaches.
Fill fill_of(const Frame& frame) {
    const float size = static_cast<float>(DETECTOR_INPUT_SIZE);
    const float cols = static_cast<float>(frame.cols);
    const float rows = static_cast<float>(frame.rows);
    Fill fill;
    fill.scale = std::min(size / cols, size / rows);
    fill.cols = filled_extent(cols * fill.scale);
    fill.rows = filled_extent(rows * fill.scale);
    return fill;
}

// The frame scaled into the top-left corner of the planes: the part of the letterbox that depends
// on the frame.
void fill_frame(const Frame& frame, const Fill& fill, const Planes& planes) {
    const std::vector<Tap> col_taps = taps(fill.cols, fill.scale, frame.cols);
    const std::vector<Tap> row_taps = taps(fill.rows, fill.scale, frame.rows);
    const Run inner_rows = interior_run(row_taps);
    RowFill rows_out(frame, col_taps, planes);
    for (std::uint32_t r = 0; r < fill.rows; ++r) {
        if (inner_rows.holds(r)) {
            rows_out.inner_row(r, row_taps[r]);
        } else {
            rows_out.edge_row(r, row_taps[r]);
        }
    }
}

Planes planes_of(std::span<float> tensor) {
    return {tensor.data(), tensor.data() + PLANE, tensor.data() + 2 * PLANE};
}

}  // namespace

float letterbox_into(const Frame& frame, std::span<float> tensor) {
    const Planes planes = planes_of(tensor);
    const Fill fill = fill_of(frame);
    fill_frame(frame, fill, planes);
    zero_outside(planes, fill.cols, fill.rows);
    return fill.scale;
}

namespace {

// letterbox_into(frame, input) for the buffer a detector keeps, zeroing only what the previous
// frame may have left: zeroing is a third of the letterbox's writes.
float letterbox_kept(const Frame& frame, std::vector<float>& input, std::array<std::uint32_t, 2>& filled) {
    if (input.empty()) {
        input.resize(DETECTOR_INPUT_VALUES);  // allocates, all zero, on the first frame only
        filled = {};
    }
    const Planes planes = planes_of(input);
    const Fill fill = fill_of(frame);
    // Everything beyond the previous frame's extent is still zero (the runs only read the input),
    // so when that extent lies within this frame's, so does everything beyond this one. The
    // extent is recorded before the filling, which writes only within it and may throw.
    if (filled[0] > fill.cols || filled[1] > fill.rows) zero_outside(planes, fill.cols, fill.rows);
    filled = {fill.cols, fill.rows};
    fill_frame(frame, fill, planes);
    return fill.scale;
}

// Output `name` read in place; the decoding only reads it, so a copy would be wasted work.
std::span<const float> output_view(const RunOutputs& outputs, std::string name) {
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        if (outputs.name(i) == name) return outputs.floats(i);
    }
    throw FaceError::model_output(std::move(name));
}

}  // namespace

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
    const float scale = letterbox_kept(frame, input, input_filled);
    static constexpr std::array<std::int64_t, 4> shape{1, 3, DETECTOR_INPUT_SIZE, DETECTOR_INPUT_SIZE};
    RunOutputs outputs = [&] {
        const InputTensor tensor(input, shape);
        return session.run("input", tensor);
    }();

    std::vector<Detection> candidates;
    for (const std::uint32_t stride : DETECTOR_STRIDES) {
        const std::string suffix = std::to_string(stride);
        const std::span<const float> cls = output_view(outputs, "cls_" + suffix);
        const std::span<const float> obj = output_view(outputs, "obj_" + suffix);
        const std::span<const float> bbox = output_view(outputs, "bbox_" + suffix);
        const std::span<const float> kps = output_view(outputs, "kps_" + suffix);
        decode_stride(stride, {cls, obj, bbox, kps}, scale, min_score, candidates);
    }
    sort_by_score(candidates);
    return suppress(candidates, nms_iou);
}

}  // namespace korvo
