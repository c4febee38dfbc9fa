/*
 * Tests the liveness crop geometry, the crop's resampling, the softmax that gives the live
 * probability, and the model run. The region and crop tests use a deterministic byte pattern and
 * expect exact floats and bytes, so they fix the arithmetic order and the rounding. The
 * probability cases cover short, overflowing and non-finite score vectors. The run tests feed
 * synthetic models with degenerate outputs, then real detector and liveness models on sample
 * photos.
 */
#include "liveness/liveness.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/error.h"
#include "detector/detector.h"
#include "models/model_test_data.h"
#include "support/test_support.h"

namespace korvo {
namespace {

const float NaN = std::numeric_limits<float>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();

Frame pattern_frame(std::uint32_t cols, std::uint32_t rows) {
    Frame f;
    f.cols = cols;
    f.rows = rows;
    f.data.resize(std::size_t{cols} * rows * 3);
    // Each byte is (i * 37 + i / 7) mod 256, so neighbouring bytes differ and any shift in
    // sampling position shows up in the result.
    for (std::size_t i = 0; i < f.data.size(); ++i) f.data[i] = static_cast<std::uint8_t>((i * 37 + i / 7) % 256);
    return f;
}

std::uint8_t byte_at(const Frame& f, std::uint32_t x, std::uint32_t y, std::uint32_t c) {
    // Pixels are interleaved RGB, three bytes each, stored row by row.
    return f.data[(std::size_t{y} * f.cols + x) * 3 + c];
}

TEST(LivenessRegion, EnlargedBoxKeptInsideTheFrame) {
    struct Case {
        BBox box;
        CropRegion region;
    };
    // The region is the box scaled 2.7 times about its centre, and its far edge is kept within
    // cols - 1 and rows - 1. In the third case the centre y is 240, which gives y0 = 0.5, but 0.5
    // + 479 passes 479, so y0 is lowered to 0.
    const Case cases[] = {
        {{200, 150, 100, 100}, {115, 65, 270, 270}},     // 2.7 times, fits
        {{10, 150, 100, 100}, {0, 65, 270, 270}},        // -75 raised to 0
        {{100, 40, 400, 400}, {60.5f, 0, 479, 479}},     // k = 479 / 400: the frame height limits it
        {{300, 200, 80, 120}, {232, 98, 216, 324}},      // not square: keeps the box's aspect
        {{-50, -50, 1000, 1000}, {160, 0, 479, 479}},    // too far right: lowered to 639 - 479
    };
    for (const Case& c : cases) {
        const CropRegion r = liveness_region(c.box, 640, 480);
        EXPECT_EQ(r.x0, c.region.x0) << c.box.x << "," << c.box.y;
        EXPECT_EQ(r.y0, c.region.y0) << c.box.x << "," << c.box.y;
        EXPECT_EQ(r.width, c.region.width) << c.box.x << "," << c.box.y;
        EXPECT_EQ(r.height, c.region.height) << c.box.x << "," << c.box.y;
    }
}

TEST(LivenessRegion, NaNBoxCornerStaysNaN) {
    // A NaN corner passes through the clamping unchanged, while the other fields are still
    // computed: 150 + 50 - 135 = 65.
    const CropRegion r = liveness_region({NaN, 150, 100, 100}, 640, 480);
    EXPECT_TRUE(std::isnan(r.x0));
    EXPECT_EQ(r.y0, 65.0f);
    EXPECT_EQ(r.width, 270.0f);
}

TEST(LivenessCrop, PixelCentresMapToPixelCentres) {
    // An 80 x 80 region at whole coordinates samples whole pixels: a plain copy.
    const Frame f = pattern_frame(100, 90);
    // The region matches the 80 x 80 output, so the scale is 1 and every sample lands on a pixel
    // centre.
    const std::vector<std::uint8_t> crop = liveness_crop(f, {5, 7, 80, 80});
    ASSERT_EQ(crop.size(), 80u * 80 * 3);
    for (std::uint32_t r = 0; r < 80; ++r)
        for (std::uint32_t c = 0; c < 80; ++c)
            for (std::uint32_t ch = 0; ch < 3; ++ch)
                ASSERT_EQ(crop[(r * 80 + c) * 3 + ch], byte_at(f, c + 5, r + 7, ch)) << r << "," << c << "," << ch;
}

TEST(LivenessCrop, TwiceAsLargeRegionAveragesAndRoundsHalfAway) {
    const Frame f = pattern_frame(160, 160);
    // Halving the size puts each sample midway between four pixels, each weighted 1/4. (2 * sum +
    // 4) / 8 is sum / 4 rounded half up, so a sum of 6 gives 2.
    const std::vector<std::uint8_t> crop = liveness_crop(f, {0, 0, 160, 160});
    for (std::uint32_t r : {0u, 33u, 79u})
        for (std::uint32_t c : {0u, 50u, 79u})
            for (std::uint32_t ch = 0; ch < 3; ++ch) {
                const int sum = byte_at(f, 2 * c, 2 * r, ch) + byte_at(f, 2 * c + 1, 2 * r, ch) +
                                byte_at(f, 2 * c, 2 * r + 1, ch) + byte_at(f, 2 * c + 1, 2 * r + 1, ch);
                EXPECT_EQ(crop[(r * 80 + c) * 3 + ch], (2 * sum + 4) / 8) << r << "," << c << "," << ch;
            }
}

TEST(LivenessCrop, PositionsScaleBeforeTheyDivide) {
    // The region of box (300, 200, 80, 120) in a 640x480 frame, stretched to 80x80: row r samples
    // at sy = ((r + 0.5) * 324) / 80 + 98 - 0.5, column c at sx = ((c + 0.5) * 216) / 80 + 232 - 0.5.
    // At these pixels the sample lies on a byte's rounding boundary, so the one bit by which
    // (r + 0.5) * (324 / 80), or (c + 0.5) * (216 / 80), moves the position changes the byte.
    // Expected bytes worked out in 32-bit floats through the bilinear sample.
    const Frame f = pattern_frame(640, 480);
    // This is the region from the fourth case of the region test.
    const std::vector<std::uint8_t> crop = liveness_crop(f, {232, 98, 216, 324});
    struct Case {
        std::uint32_t r, c;
        std::array<std::uint8_t, 3> rgb;
    };
    const Case cases[] = {
        {21, 12, {90, 99, 136}},   // sy 184.575
        {30, 47, {221, 70, 107}},  // sy 221.025
        {17, 74, {73, 111, 148}},  // sx 432.65
        {42, 59, {171, 72, 94}},   // sx 392.15
    };
    for (const Case& c : cases) {
        const std::size_t at = (std::size_t{c.r} * 80 + c.c) * 3;
        EXPECT_EQ((std::array<std::uint8_t, 3>{crop[at], crop[at + 1], crop[at + 2]}), c.rgb) << c.r << "," << c.c;
    }
}

TEST(LiveClassProbability, SoftmaxOfTheSecondClass) {
    struct Case {
        std::vector<float> scores;
        float p;  // NaN: expect NaN
    };
    // These cases expect fewer than two scores to give 0, and any NaN or infinite input to give
    // NaN. With {-inf, -inf}, shifting by the maximum turns the scores into NaN.
    const Case cases[] = {
        {{0, 0, 0}, 1.0f / 3.0f},
        {{0, 0}, 0.5f},
        {{5}, 0.0f},
        {{}, 0.0f},
        {{1000, 1000}, 0.5f},  // shifted by the maximum: no overflow
        {{NaN, 1, 2}, NaN},
        {{-inf, -inf}, NaN},
        {{1, inf, 0}, NaN},
    };
    for (const Case& c : cases) {
        const float p = live_class_probability(c.scores);
        if (std::isnan(c.p)) {
            EXPECT_TRUE(std::isnan(p)) << c.scores.size();
        } else {
            EXPECT_EQ(p, c.p) << c.scores.size();
        }
    }
    // For {1, 3, 2}, e^3 / (e + e^3 + e^2) is about 20.09 / 30.19, or 0.665. For {-7.5, -5.5}, the
    // result is 1 / (1 + e^-2), about 0.881.
    EXPECT_NEAR(live_class_probability(std::vector<float>{1, 3, 2}), 0.66524096, 1e-6);
    EXPECT_NEAR(live_class_probability(std::vector<float>{-7.5f, -5.5f}), 0.88079708, 1e-6);
}

TEST(LivenessRun, DegenerateOutputs) {
    const Frame frame = pattern_frame(64, 48);
    const Detection face{{10, 10, 20, 20}, {}, 0.9f};
    // A model that outputs one value or none gives probability 0, in line with the rule for fewer
    // than two scores.
    for (const char* model : {"live_one_value.onnx", "live_no_values.onnx"}) {
        const LivenessModel live{open_session(test::synthetic_model(model), 1)};
        EXPECT_EQ(live.live_probability(frame, face), 0.0f) << model;
    }
    // An integer output must raise an OnnxRuntime error whose message names the type, rather than
    // having its bytes read as floats.
    const LivenessModel ints{open_session(test::synthetic_model("live_int_output.onnx"), 1)};
    try {
        ints.live_probability(frame, face);
        ADD_FAILURE() << "an integer output was read as floats";
    } catch (const FaceError& e) {
        EXPECT_EQ(e.kind(), FaceError::Kind::OnnxRuntime);
        EXPECT_NE(e.display().find("not 32-bit floats"), std::string::npos) << e.display();
    }
}

TEST(LivenessRun, LivePhotoPassesAndPhotoSpoofsFail) {
    const Detector detector{open_session(test::models_dir() / "yunet.onnx", 4)};
    const LivenessModel live{open_session(test::models_dir() / "minifasnet_v2.onnx", 4)};
    struct Case {
        const char* photo;
        bool live;
    };
    // There is one live photo and two spoofs, separated by the 0.8 threshold.
    for (const Case& c : {Case{"image_T1.jpg", true}, Case{"image_F1.jpg", false}, Case{"image_F2.jpg", false}}) {
        const Frame frame = test::open_upright_liveness_photo(c.photo);
        const std::vector<Detection> faces = detector.detect(frame);
        // Each photo must yield exactly one face, so faces[0] is the subject being judged.
        ASSERT_EQ(faces.size(), 1u) << c.photo;
        const float p = live.live_probability(frame, faces[0]);
        EXPECT_GE(p, 0.0f) << c.photo;
        EXPECT_LE(p, 1.0f) << c.photo;
        if (c.live) {
            EXPECT_GE(p, 0.8f) << c.photo;
        } else {
            EXPECT_LT(p, 0.8f) << c.photo;
        }
    }
}

}  // namespace
}  // namespace korvo
