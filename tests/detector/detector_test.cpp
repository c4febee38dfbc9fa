#include "detector/detector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "models/model_test_data.h"
#include "support/test_support.h"

namespace korvo {
namespace {

using ::testing::ElementsAre;

const float NaN = std::numeric_limits<float>::quiet_NaN();
const float NEG_NaN = std::bit_cast<float>(0xFFC00000u);

// A frame whose channel c at (x, y) is (x * 7 + y * 13 + c * 50) mod 256: neighbours differ, and
// the three channels differ from each other.
Frame pattern_frame(std::uint32_t cols, std::uint32_t rows) {
    Frame f;
    f.cols = cols;
    f.rows = rows;
    f.data.resize(std::size_t{cols} * rows * 3);
    for (std::uint32_t y = 0; y < rows; ++y)
        for (std::uint32_t x = 0; x < cols; ++x)
            for (std::uint32_t c = 0; c < 3; ++c)
                f.data[(std::size_t{y} * cols + x) * 3 + c] = static_cast<std::uint8_t>((x * 7 + y * 13 + c * 50) % 256);
    return f;
}

float pixel(const Frame& f, std::uint32_t x, std::uint32_t y, std::uint32_t c) {
    return f.data[(std::size_t{y} * f.cols + x) * 3 + c];
}

// The letterbox of a frame, written over NaNs so that a value it leaves out shows.
struct Letterbox {
    std::vector<float> tensor = std::vector<float>(DETECTOR_INPUT_VALUES, NaN);
    float scale = 0.0f;
};
Letterbox letterbox(const Frame& frame) {
    Letterbox lb;
    lb.scale = letterbox_into(frame, lb.tensor);
    return lb;
}

// Tensor value of plane p (0 blue, 1 green, 2 red) at row r, column c.
float at(const Letterbox& lb, std::size_t p, std::size_t r, std::size_t c) {
    return lb.tensor[p * 640 * 640 + r * 640 + c];
}

Detection with_score(float score, BBox box = {}) {
    Detection d;
    d.bbox = box;
    d.score = score;
    return d;
}

std::vector<float> scores_of(const std::vector<Detection>& ds) {
    std::vector<float> out;
    for (const Detection& d : ds) out.push_back(d.score);
    return out;
}

std::vector<float> bbox_x_of(const std::vector<Detection>& ds) {
    std::vector<float> out;
    for (const Detection& d : ds) out.push_back(d.bbox.x);
    return out;
}

// --- letterbox -----------------------------------------------------------------------------------

TEST(Letterbox, ScaleOneCopiesThePixelsBlueFirstAndZeroFillsBelow) {
    const Frame f = pattern_frame(640, 480);
    const Letterbox lb = letterbox(f);
    EXPECT_EQ(lb.scale, 1.0f);
    for (std::uint32_t r : {0u, 1u, 240u, 479u})
        for (std::uint32_t c : {0u, 5u, 333u, 639u}) {
            EXPECT_EQ(at(lb, 0, r, c), pixel(f, c, r, 2)) << r << "," << c;
            EXPECT_EQ(at(lb, 1, r, c), pixel(f, c, r, 1)) << r << "," << c;
            EXPECT_EQ(at(lb, 2, r, c), pixel(f, c, r, 0)) << r << "," << c;
        }
    for (std::size_t p = 0; p < 3; ++p)
        for (std::size_t r = 480; r < 640; ++r)
            for (std::size_t c = 0; c < 640; ++c) ASSERT_EQ(at(lb, p, r, c), 0.0f) << p << "," << r << "," << c;
}

TEST(Letterbox, HalfScaleAveragesTwoByTwoBlocks) {
    const Frame f = pattern_frame(1280, 720);
    const Letterbox lb = letterbox(f);
    EXPECT_EQ(lb.scale, 0.5f);
    for (std::uint32_t r : {0u, 100u, 359u})
        for (std::uint32_t c : {0u, 77u, 639u}) {
            const float mean = (pixel(f, 2 * c, 2 * r, 0) + pixel(f, 2 * c + 1, 2 * r, 0) +
                                pixel(f, 2 * c, 2 * r + 1, 0) + pixel(f, 2 * c + 1, 2 * r + 1, 0)) /
                               4.0f;
            EXPECT_EQ(at(lb, 2, r, c), mean) << r << "," << c;
        }
    EXPECT_EQ(at(lb, 0, 360, 0), 0.0f);
    EXPECT_EQ(at(lb, 1, 360, 320), 0.0f);
}

TEST(Letterbox, TruncatedWidthLeavesTheLastColumnEmpty) {
    Frame f;
    f.cols = 1064;
    f.rows = 600;
    f.data.assign(std::size_t{1064} * 600 * 3, 200);
    const Letterbox lb = letterbox(f);
    EXPECT_EQ(lb.scale, 640.0f / 1064.0f);
    EXPECT_GT(at(lb, 0, 0, 638), 0.0f);
    EXPECT_GT(at(lb, 0, 359, 100), 0.0f);
    for (std::size_t p = 0; p < 3; ++p) {
        EXPECT_EQ(at(lb, p, 0, 639), 0.0f);
        EXPECT_EQ(at(lb, p, 200, 639), 0.0f);
        EXPECT_EQ(at(lb, p, 360, 100), 0.0f);
    }
}

TEST(Letterbox, EnlargingReadsZerosBeyondTheTopLeftCorner) {
    Frame f;
    f.cols = 320;
    f.rows = 240;
    f.data.assign(std::size_t{320} * 240 * 3, 0);
    f.data[0] = 160;  // red
    f.data[1] = 80;   // green
    f.data[2] = 16;   // blue
    const Letterbox lb = letterbox(f);
    EXPECT_EQ(lb.scale, 2.0f);
    EXPECT_EQ(at(lb, 0, 0, 0), 0.5625f * 16);
    EXPECT_EQ(at(lb, 1, 0, 0), 0.5625f * 80);
    EXPECT_EQ(at(lb, 2, 0, 0), 0.5625f * 160);
}

// Values of `tensor` (3 x 640 x 640) that differ in any bit from Frame::sample at
// ((c + 0.5) / s - 0.5, (r + 0.5) / s - 0.5) inside the filled region and from +0 outside it; the
// first few are reported.
std::size_t mismatches_with_sample(const Frame& f, std::span<const float> tensor, float s) {
    std::size_t mismatches = 0;
    for (std::size_t r = 0; r < 640; ++r) {
        const float y = (static_cast<float>(r) + 0.5f) / s - 0.5f;
        const bool row_filled = static_cast<float>(r) < std::trunc(static_cast<float>(f.rows) * s);
        for (std::size_t c = 0; c < 640; ++c) {
            const float x = (static_cast<float>(c) + 0.5f) / s - 0.5f;
            const bool filled = row_filled && static_cast<float>(c) < std::trunc(static_cast<float>(f.cols) * s);
            for (std::size_t p = 0; p < 3; ++p) {
                const float want = filled ? f.sample(static_cast<unsigned>(2 - p), x, y) : 0.0f;
                const float got = tensor[p * 640 * 640 + r * 640 + c];
                if (std::bit_cast<std::uint32_t>(got) != std::bit_cast<std::uint32_t>(want) && mismatches++ < 5) {
                    ADD_FAILURE() << f.cols << "x" << f.rows << " plane " << p << " at " << r << "," << c << ": "
                                  << got << " != " << want;
                }
            }
        }
    }
    return mismatches;
}

TEST(Letterbox, EveryValueIsTheBilinearSampleOfItsPositionOrZero) {
    // The letterbox works out positions and weights once per row and column; every value must
    // still be exactly Frame::sample at ((c + 0.5) / s - 0.5, (r + 0.5) / s - 0.5), edges included,
    // and every value outside the frame +0, whatever the buffer held. The fill writes the sampled
    // region and the zeros around it separately, in groups of four columns with a per-column tail,
    // sharing blended source rows between output rows when enlarging: halving, thirds, scale 1,
    // enlarging by 2 and by odd factors, widths that leave 1 to 3 columns after the groups, and
    // frames of one to three pixels across.
    for (const auto& [cols, rows] :
         {std::pair{1280u, 720u}, std::pair{1920u, 1080u}, std::pair{640u, 480u}, std::pair{320u, 240u},
          std::pair{213u, 97u}, std::pair{1064u, 600u}, std::pair{641u, 479u}, std::pair{643u, 2u},
          std::pair{2u, 3u}, std::pair{3u, 700u}, std::pair{645u, 645u}, std::pair{0u, 10u}, std::pair{7u, 5u},
          std::pair{1u, 900u}, std::pair{1280u, 886u}}) {
        const Frame f = pattern_frame(cols, rows);
        const Letterbox lb = letterbox(f);
        EXPECT_EQ(lb.scale, std::min(640.0f / static_cast<float>(cols), 640.0f / static_cast<float>(rows)))
            << cols << "x" << rows;
        EXPECT_EQ(mismatches_with_sample(f, lb.tensor, lb.scale), 0u) << cols << "x" << rows;
    }
}

TEST(Letterbox, EmptyFrameGivesAnAllZeroTensor) {
    for (const auto& [cols, rows] : {std::pair{0u, 0u}, std::pair{0u, 10u}, std::pair{10u, 0u}}) {
        Frame f;
        f.cols = cols;
        f.rows = rows;
        const Letterbox lb = letterbox(f);
        ASSERT_EQ(lb.tensor.size(), 3u * 640 * 640);
        for (const float v : lb.tensor) ASSERT_EQ(v, 0.0f) << cols << "x" << rows;
    }
}

// --- decoding one stride -------------------------------------------------------------------------

// Outputs for `anchors` anchors of a stride: every anchor fails the score test unless set.
struct Tensors {
    std::vector<float> cls, obj, bbox, kps;
    explicit Tensors(std::size_t anchors)
        : cls(anchors, 0.0f), obj(anchors, 1.0f), bbox(4 * anchors, 0.0f), kps(10 * anchors, 0.0f) {}
    StrideOutputs view() const { return {cls, obj, bbox, kps}; }
};

TEST(DecodeStride, AnchorPointIsTheCellCornerInFramePixels) {
    struct Case {
        float scale;
        BBox box;
        Point landmark;
    };
    for (const Case& c : {Case{1.0f, {36, 4, 8, 8}, {40, 8}}, Case{0.5f, {72, 8, 16, 16}, {80, 16}}}) {
        Tensors t(6400);
        t.cls[85] = 1.0f;  // row 1, column 5 of the 80 x 80 grid
        std::vector<Detection> out;
        decode_stride(8, t.view(), c.scale, 0.7f, out);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].bbox.x, c.box.x);
        EXPECT_EQ(out[0].bbox.y, c.box.y);
        EXPECT_EQ(out[0].bbox.w, c.box.w);
        EXPECT_EQ(out[0].bbox.h, c.box.h);
        for (const Point& p : out[0].landmarks) {
            EXPECT_EQ(p.x, c.landmark.x);
            EXPECT_EQ(p.y, c.landmark.y);
        }
        EXPECT_EQ(out[0].score, 1.0f);
    }
}

TEST(DecodeStride, ThirdScaleDividesEachValueByTheScaleLast) {
    // A 1920x1080 frame: s = 640 / 1920 = 0.33333334, whose reciprocal rounds to 3, so dividing by
    // s and multiplying by 1 / s (or by S / s) part ways in the last bit. Expected values worked
    // out in 32-bit floats: w = exp(dw) * S, x = (dx + col) * S - w / 2, then each of x, y, w, h
    // divided by s; landmark ((v + col) * S) / s.
    Tensors t(1600);
    t.cls[1234] = 1.0f;  // stride 16: row 30, column 34
    const float box[] = {0.45f, -0.35f, 0.2f, -0.45f};
    std::copy(std::begin(box), std::end(box), t.bbox.begin() + 4 * 1234);
    const float kps[] = {-0.3f, 0.35f, 0.95f, 0.45f, 0.2f, 1.1f, -0.55f, 1.95f, 1.2f, 1.7f};
    std::copy(std::begin(kps), std::end(kps), t.kps.begin() + 10 * 1234);
    std::vector<Detection> out;
    decode_stride(16, t.view(), 640.0f / 1920.0f, 0.7f, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bbox.x, 1624.2863f);
    EXPECT_EQ(out[0].bbox.y, 1407.8969f);
    EXPECT_EQ(out[0].bbox.w, 58.62733f);
    EXPECT_EQ(out[0].bbox.h, 30.60615f);
    const Point landmarks[] = {{1617.6f, 1456.7999f}, {1677.6f, 1461.6f}, {1641.6f, 1492.7999f},
                               {1605.6f, 1533.6f},    {1689.6f, 1521.6f}};
    for (std::size_t k = 0; k < 5; ++k) {
        EXPECT_EQ(out[0].landmarks[k].x, landmarks[k].x) << k;
        EXPECT_EQ(out[0].landmarks[k].y, landmarks[k].y) << k;
    }
}

TEST(DecodeStride, OffsetsAreInCellsAndSizesAreLogarithmic) {
    Tensors t(400);
    t.cls[21] = 1.0f;  // stride 32: row 1, column 1
    t.bbox[84] = 0.5f;
    t.bbox[85] = -0.25f;
    t.bbox[86] = std::log(2.0f);
    t.bbox[87] = 0.0f;
    t.kps[210 + 8] = 1.0f;  // mouth corner on the right: one cell to the right
    t.kps[210 + 9] = 2.0f;
    std::vector<Detection> out;
    decode_stride(32, t.view(), 1.0f, 0.7f, out);
    ASSERT_EQ(out.size(), 1u);
    const float w = std::exp(std::log(2.0f)) * 32.0f;
    EXPECT_EQ(out[0].bbox.x, (0.5f + 1.0f) * 32.0f - w / 2.0f);
    EXPECT_EQ(out[0].bbox.y, (-0.25f + 1.0f) * 32.0f - 16.0f);
    EXPECT_EQ(out[0].bbox.w, w);
    EXPECT_EQ(out[0].bbox.h, 32.0f);
    EXPECT_EQ(out[0].landmarks[4].x, 64.0f);
    EXPECT_EQ(out[0].landmarks[4].y, 96.0f);
    EXPECT_EQ(out[0].landmarks[0].x, 32.0f);
}

TEST(DecodeStride, ScoreIsTheGeometricMeanOfClampedValues) {
    struct Case {
        float cls, obj;
        bool passes;
        float score;
    };
    const Case cases[] = {
        {1.0f, 0.49f, true, 0.7f},   // exactly at min_score
        {2.0f, 0.81f, true, 0.9f},   // cls clamped to 1
        {0.8f, 0.6f, false, 0.0f},   // product 0.48 < 0.49
        {-3.0f, 1.0f, false, 0.0f},  // clamped to 0
        {NaN, 1.0f, true, NaN},      // a NaN score passes
        {1.0f, NaN, true, NaN},
    };
    for (const Case& c : cases) {
        Tensors t(1);
        t.cls[0] = c.cls;
        t.obj[0] = c.obj;
        std::vector<Detection> out;
        decode_stride(8, t.view(), 1.0f, 0.7f, out);
        ASSERT_EQ(out.size(), c.passes ? 1u : 0u) << c.cls << " " << c.obj;
        if (!c.passes) continue;
        if (std::isnan(c.score)) {
            EXPECT_TRUE(std::isnan(out[0].score));
        } else {
            EXPECT_EQ(out[0].score, c.score) << c.cls << " " << c.obj;
        }
    }
}

TEST(DecodeStride, AnchorCountIsTheShorterOfClassAndObjectness) {
    Tensors t(6000);
    t.cls.assign(6400, 1.0f);  // 400 surplus class values, ignored
    std::vector<Detection> out;
    decode_stride(8, t.view(), 1.0f, 0.7f, out);
    ASSERT_EQ(out.size(), 6000u);
    EXPECT_EQ(out.back().bbox.x, 79 * 8 - 4.0f);  // anchor 5999: row 74, column 79
    EXPECT_EQ(out.back().bbox.y, 74 * 8 - 4.0f);
}

TEST(DecodeStride, ShortBoxOrLandmarkOutputFailsOnlyForAPassingAnchor) {
    struct Case {
        std::size_t bbox_values, kps_values, passing_anchor;
        const char* error;  // nullptr: no error
    };
    const Case cases[] = {
        {8, 30, 2, "bbox_16"},   // anchor 2 needs 12 box values
        {8, 20, 2, "bbox_16"},   // both short: the box output is tested first
        {12, 20, 2, "kps_16"},   // anchor 2 needs 30 landmark values
        {12, 30, 2, nullptr},    // exactly long enough
        {4, 10, 0, nullptr},     // anchors 1 and 2 fail the score test and need nothing
    };
    for (const Case& c : cases) {
        const std::vector<float> cls = [&] {
            std::vector<float> v(3, 0.0f);
            v[c.passing_anchor] = 1.0f;
            return v;
        }();
        const std::vector<float> obj(3, 1.0f), bbox(c.bbox_values, 0.0f), kps(c.kps_values, 0.0f);
        std::vector<Detection> out;
        if (c.error == nullptr) {
            EXPECT_NO_THROW(decode_stride(16, {cls, obj, bbox, kps}, 1.0f, 0.7f, out));
            EXPECT_EQ(out.size(), 1u);
            continue;
        }
        try {
            decode_stride(16, {cls, obj, bbox, kps}, 1.0f, 0.7f, out);
            ADD_FAILURE() << "no error for " << c.error;
        } catch (const FaceError& e) {
            EXPECT_EQ(e.kind(), FaceError::Kind::ModelOutput);
            EXPECT_EQ(e.value(), c.error);
        }
    }
}

// --- ordering and suppression --------------------------------------------------------------------

TEST(SortByScore, DescendingTotalOrderKeepsTiesInCandidateOrder) {
    std::vector<Detection> ds = {with_score(0.8f, {1}), with_score(NEG_NaN, {2}), with_score(0.9f, {3}),
                                 with_score(NaN, {4}),  with_score(0.8f, {5}),    with_score(-0.0f, {6}),
                                 with_score(0.0f, {7})};
    sort_by_score(ds);
    // +NaN first, -NaN last, -0 after +0, equal scores in their original order.
    EXPECT_THAT(bbox_x_of(ds), ElementsAre(4, 3, 1, 5, 7, 6, 2));
}

TEST(Iou, Table) {
    struct Case {
        BBox a, b;
        float iou;
    };
    const Case cases[] = {
        {{0, 0, 6, 1}, {3, 0, 7, 1}, 0.3f},      // intersection 3, union 10
        {{5, 5, 10, 10}, {5, 5, 10, 10}, 1.0f},  // identical
        {{0, 0, 4, 4}, {4, 0, 4, 4}, 0.0f},      // touching edges
        {{0, 0, 4, 4}, {10, 10, 4, 4}, 0.0f},    // apart
        {{2, 2, 0, 0}, {2, 2, 0, 0}, 0.0f},      // zero areas: union floored, no division by zero
        {{NaN, 0, 4, 4}, {0, 0, 4, 4}, 1.0f},    // a NaN corner yields to the other box's
    };
    for (const Case& c : cases) {
        EXPECT_EQ(iou(c.a, c.b), c.iou) << c.a.x << "," << c.a.y << "," << c.a.w << "," << c.a.h;
        EXPECT_EQ(iou(c.b, c.a), c.iou);
    }
}

TEST(Suppress, Table) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        std::vector<BBox> boxes;  // already in score order
        std::vector<float> kept_x;
    };
    const std::vector<Case> cases = {
        {"IoU exactly 0.3 drops", {{0, 0, 6, 1}, {3, 0, 7, 1}}, {0}},
        {"a copy of a kept box drops", {{1, 1, 5, 5}, {1, 1, 5, 5}}, {1}},
        {"a dropped box drops nothing", {{0, 0, 10, 1}, {4, 0, 10, 1}, {8, 0, 10, 1}}, {0, 8}},
        {"zero areas at one place are both kept", {{2, 2, 0, 0}, {2, 2, 0, 0}}, {2, 2}},
        {"a NaN IoU drops", {{0, 0, 0, inf}, {0, 0, 0, inf}}, {0}},
        {"disjoint boxes are all kept", {{0, 0, 1, 1}, {5, 0, 1, 1}, {10, 0, 1, 1}}, {0, 5, 10}},
    };
    for (const Case& c : cases) {
        std::vector<Detection> sorted;
        for (const BBox& b : c.boxes) sorted.push_back(with_score(0.9f, b));
        EXPECT_EQ(bbox_x_of(suppress(sorted, 0.3f)), c.kept_x) << c.what;
    }
}

// --- whole runs ----------------------------------------------------------------------------------

Frame grey_frame(std::uint32_t cols, std::uint32_t rows) {
    Frame f;
    f.cols = cols;
    f.rows = rows;
    f.data.assign(std::size_t{cols} * rows * 3, 128);
    return f;
}

TEST(DetectorRun, MalformedOutputsFailWithTheFullOutputName) {
    struct Case {
        const char* model;
        const char* name;
    };
    for (const Case& c : {Case{"det_no_kps32.onnx", "kps_32"}, Case{"det_short_kps16.onnx", "kps_16"}}) {
        const Detector detector{open_session(test::synthetic_model(c.model), 1)};
        try {
            detector.detect(grey_frame(64, 48));
            ADD_FAILURE() << c.model << " gave no error";
        } catch (const FaceError& e) {
            EXPECT_EQ(e.kind(), FaceError::Kind::ModelOutput) << c.model;
            EXPECT_EQ(e.display(), std::string("model output `") + c.name + "` missing or malformed");
        }
    }
}

TEST(DetectorRun, NaNScoresOrderBySignBit) {
    const Detector detector{open_session(test::synthetic_model("det_nan_scores.onnx"), 1)};
    const Frame frame = grey_frame(640, 480);
    const std::vector<Detection> ds = detector.detect(frame);
    // Anchors 0..3 of stride 8 scored 0.9, +NaN, 0.8, -NaN; their boxes touch without overlapping.
    ASSERT_EQ(ds.size(), 4u);
    EXPECT_THAT(bbox_x_of(ds), ElementsAre(4, -4, 12, 20));
    EXPECT_TRUE(std::isnan(ds[0].score));
    EXPECT_THAT(scores_of({ds.begin() + 1, ds.begin() + 3}), ElementsAre(0.9f, 0.8f));
    EXPECT_TRUE(std::isnan(ds[3].score) && std::signbit(ds[3].score));
}

TEST(DetectorRun, AFrameLeavesNothingBehindForTheNext) {
    // The detector keeps its input buffer across frames. A tall frame fills only the left 281
    // columns of the tensor; left over from the wide frame before it, a face would lie in the
    // columns beyond. The tall frame must give exactly what a fresh detector finds.
    const Detector used{open_session(test::models_dir() / "yunet.onnx", 4)};
    const Detector fresh{open_session(test::models_dir() / "yunet.onnx", 4)};
    const Frame wide = Frame::open(test::faces_path("kit_harington/john1.jpeg"));  // 1200 x 599, face at x 689
    const Frame tall = Frame::open(test::faces_path("biden/biden.jpg"));            // 970 x 2204
    ASSERT_FALSE(used.detect(wide).empty());
    const std::vector<Detection> after = used.detect(tall);
    const std::vector<Detection> alone = fresh.detect(tall);
    ASSERT_EQ(after.size(), alone.size());
    ASSERT_FALSE(alone.empty());
    const auto bits = [](const Detection& d) { return std::bit_cast<std::array<std::uint32_t, 15>>(d); };
    for (std::size_t i = 0; i < alone.size(); ++i) EXPECT_EQ(bits(after[i]), bits(alone[i])) << i;
}

TEST(DetectorRun, RealPhotos) {
    const Detector detector{open_session(test::models_dir() / "yunet.onnx", 4)};
    struct Case {
        const char* photo;
        std::size_t faces;
    };
    const Case cases[] = {
        {"alex_lacamoire/alex-lacamoire.png", 1}, {"alex_lacamoire/img1.jpg", 1}, {"biden/biden.jpg", 1},
        {"kit_harington/john1.jpeg", 1},          {"kit_harington/john2.jpeg", 1}, {"nicolas_cage/img3.jpeg", 1},
        {"obama/obama.jpg", 1},                   {"obama/obama2.jpg", 1},         {"obama/obama3.jpg", 1},
        {"obama/obama_small.jpg", 1},             {"multi/t1.jpg", 6},             {"noface/view.jpg", 0},
        {"noface/no_face.png", 0},                {"liveness/image_F1.jpg", 1},    {"liveness/image_F2.jpg", 1},
        {"liveness/image_T1.jpg", 1},
    };
    for (const Case& c : cases) {
        const std::string photo = c.photo;
        const Frame frame = photo.starts_with("liveness/") ? test::open_upright_liveness_photo(photo.substr(9))
                                                           : Frame::open(test::faces_path(photo));
        const std::vector<Detection> ds = detector.detect(frame);
        EXPECT_EQ(ds.size(), c.faces) << c.photo;
        for (std::size_t i = 0; i < ds.size(); ++i) {
            EXPECT_GE(ds[i].score, 0.7f) << c.photo;
            if (i > 0) {
                EXPECT_GE(ds[i - 1].score, ds[i].score) << c.photo;
            }
            // Boxes come back in frame pixels: the eyes lie inside their box.
            const Detection& d = ds[i];
            for (int k = 0; k < 2; ++k) {
                EXPECT_GT(d.landmarks[k].x, d.bbox.x) << c.photo;
                EXPECT_LT(d.landmarks[k].x, d.bbox.x + d.bbox.w) << c.photo;
                EXPECT_GT(d.landmarks[k].y, d.bbox.y) << c.photo;
                EXPECT_LT(d.landmarks[k].y, d.bbox.y + d.bbox.h) << c.photo;
            }
            EXPECT_LT(d.landmarks[0].x, d.landmarks[1].x) << c.photo;  // image-left eye first
        }
    }
}

TEST(DetectorRun, WeakEdgeBoxesBesideTheMainFace) {
    // biden2.jpg also holds two weak boxes near the left edge, scored around the threshold; the
    // real face is the strongest and the largest.
    const Detector detector{open_session(test::models_dir() / "yunet.onnx", 4)};
    const std::vector<Detection> ds = detector.detect(Frame::open(test::faces_path("biden/biden2.jpg")));
    ASSERT_GE(ds.size(), 1u);
    ASSERT_LE(ds.size(), 3u);
    for (std::size_t i = 1; i < ds.size(); ++i) {
        EXPECT_LT(ds[i].bbox.w * ds[i].bbox.h, ds[0].bbox.w * ds[0].bbox.h);
    }
}

}  // namespace
}  // namespace korvo
