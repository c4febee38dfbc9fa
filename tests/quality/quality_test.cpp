#include "quality/quality.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace korvo {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr std::size_t kCropBytes = 112 * 112 * 3;

Detection face_with(Point left_eye, Point right_eye, Point nose, BBox box = {10.0f, 10.0f, 100.0f, 100.0f}) {
    Detection d;
    d.bbox = box;
    d.landmarks = {left_eye, right_eye, nose, Point{45.0f, 90.0f}, Point{75.0f, 90.0f}};
    return d;
}

const std::vector<std::uint8_t> kFlatCrop(kCropBytes, 128);

TEST(AssessQuality, EyeDistanceAndYaw) {
    const struct {
        Point left_eye, right_eye, nose;
        float eye_distance, yaw;
    } cases[] = {
        {{40, 50}, {76, 50}, {58, 70}, 36.0f, 0.0f},
        {{0, 0}, {3, 4}, {1.5f, 9}, 5.0f, 0.0f},
        {{40, 50}, {80, 50}, {65, 70}, 40.0f, 0.125f},
        {{40, 50}, {80, 50}, {71, 70}, 40.0f, 0.275f},
        {{40, 50}, {80, 50}, {60, 70}, 40.0f, 0.0f},
        {{40, 50}, {80, 50}, {50, 70}, 40.0f, -0.25f},
        {{80, 50}, {40, 50}, {50, 70}, 40.0f, -0.25f},  // eyes swapped: the sign follows image x
        {{40, 50}, {40, 50}, {47, 70}, 0.0f, 7.0f},     // divisor floored at one pixel
        {{40, 50}, {40.5f, 50}, {40.75f, 70}, 0.5f, 0.5f},
    };
    for (const auto& c : cases) {
        const QualityMetrics m = assess_quality(face_with(c.left_eye, c.right_eye, c.nose), kFlatCrop, 640, 480);
        EXPECT_EQ(m.eye_distance, c.eye_distance) << c.right_eye.x;
        EXPECT_FLOAT_EQ(m.yaw, c.yaw) << c.nose.x;
    }
    // A NaN eye gives a NaN distance; the yaw divisor then falls back to 1.
    const QualityMetrics m =
        assess_quality(face_with({kNaN, 50}, {80, 50}, {60, 70}), kFlatCrop, 640, 480);
    EXPECT_TRUE(std::isnan(m.eye_distance));
    EXPECT_TRUE(std::isnan(m.yaw));
    const QualityMetrics far = assess_quality(face_with({40, kNaN}, {80, 50}, {47, 70}), kFlatCrop, 640, 480);
    EXPECT_TRUE(std::isnan(far.eye_distance));
    EXPECT_EQ(far.yaw, -13.0f);
}

// The eye midpoint is summed in double: eyes near the top of the float range still give a finite
// midpoint (a float sum would overflow to infinity and the yaw to -infinity).
TEST(AssessQuality, EyeMidpointSummedInDouble) {
    const float big = 3.0e38f;
    const QualityMetrics m = assess_quality(face_with({big, 0}, {big, 0}, {big, 0}), kFlatCrop, 640, 480);
    EXPECT_EQ(m.yaw, 0.0f);
}

TEST(AssessQuality, InFrameNeedsMoreThanThreePixelsOnEverySide) {
    const struct {
        BBox box;
        bool in_frame;
    } cases[] = {
        {{3.5f, 3.5f, 100, 100}, true},
        {{3.0f, 10, 100, 100}, false},
        {{10, 3.0f, 100, 100}, false},
        {{10, 10, 627.0f, 100}, false},     // x + w == cols - 3
        {{10, 10, 626.9f, 100}, true},
        {{10, 10, 100, 467.0f}, false},     // y + h == rows - 3
        {{10, 10, 100, 466.9f}, true},
        {{-20, 10, 100, 100}, false},
        {{kNaN, 10, 100, 100}, false},
        {{10, 10, 100, kNaN}, false},
    };
    for (const auto& c : cases) {
        const QualityMetrics m = assess_quality(face_with({40, 50}, {80, 50}, {60, 70}, c.box), kFlatCrop, 640, 480);
        EXPECT_EQ(m.in_frame, c.in_frame) << c.box.x << "," << c.box.y << "," << c.box.w << "," << c.box.h;
    }
}

TEST(AssessQuality, Sharpness) {
    const Detection face = face_with({40, 50}, {80, 50}, {60, 70});
    // One white pixel on black, two pixels from the edge: Laplacian values 255 four times and -1020
    // once, mean exactly 0, population variance 1,300,500 / 12,100.
    for (const auto& [x, y] : {std::pair{2, 2}, std::pair{109, 109}, std::pair{55, 31}}) {
        std::vector<std::uint8_t> crop(kCropBytes, 0);
        const std::size_t at = (static_cast<std::size_t>(y) * 112 + x) * 3;
        crop[at] = crop[at + 1] = crop[at + 2] = 255;
        EXPECT_EQ(assess_quality(face, crop, 640, 480).sharpness, 1300500.0f / 12100.0f) << x << "," << y;
    }
    // A white pixel in the outer ring only ever serves as a neighbour: one value of 255.
    {
        std::vector<std::uint8_t> crop(kCropBytes, 0);
        crop[(0 * 112 + 50) * 3] = crop[(0 * 112 + 50) * 3 + 1] = crop[(0 * 112 + 50) * 3 + 2] = 255;
        const float mean = 255.0f / 12100.0f;
        const float expected = ((255.0f - mean) * (255.0f - mean) + 12099.0f * (mean * mean)) / 12100.0f;
        EXPECT_NEAR(assess_quality(face, crop, 640, 480).sharpness, expected, 1e-3f);
    }
    // Channels weigh in as 0.299 R + 0.587 G + 0.114 B: a pure red dot scales the variance by 0.299^2.
    {
        std::vector<std::uint8_t> crop(kCropBytes, 0);
        crop[(40 * 112 + 40) * 3] = 255;
        EXPECT_NEAR(assess_quality(face, crop, 640, 480).sharpness, 0.299f * 0.299f * 1300500.0f / 12100.0f, 1e-3f);
    }
    // Noise whose sums are inexact in float: the mean and the sum of squares are each accumulated
    // one value after the other in a 32-bit float (a 64-bit sum of either changes the last bits).
    // Bytes: the top 8 bits of x = x * 1103515245 + 12345 from x = 9, masked to 0..15. Expected
    // value worked out in 32-bit floats in the order of the metric.
    {
        std::vector<std::uint8_t> crop(kCropBytes);
        std::uint32_t x = 9;
        for (std::uint8_t& byte : crop) {
            x = x * 1103515245u + 12345u;
            byte = static_cast<std::uint8_t>((x >> 24) & 15u);
        }
        EXPECT_EQ(assess_quality(face, crop, 640, 480).sharpness, 188.415f);
    }
    for (const std::uint8_t grey : {0, 15, 128, 255}) {
        EXPECT_EQ(assess_quality(face, std::vector<std::uint8_t>(kCropBytes, grey), 640, 480).sharpness, 0.0f)
            << int(grey);
    }
    // A crop of the wrong size is never read past its end and never passes as sharp.
    std::vector<std::uint8_t> short_crop(100, 255);
    EXPECT_EQ(assess_quality(face, short_crop, 640, 480).sharpness, 0.0f);
}

TEST(QualityGate, ChecksInOrderStrictlyAndLetNaNPass) {
    const auto gate = [](QualityMetrics m) { return quality_gate(m, 36.0f, 0.25f, 60.0f); };
    using R = RejectReason;
    const struct {
        QualityMetrics m;
        std::optional<RejectReason> expected;
    } cases[] = {
        {{40.0f, 100.0f, 0.0f, true}, std::nullopt},
        {{36.0f, 60.0f, 0.25f, true}, std::nullopt},  // equal to each threshold passes
        {{36.0f, 60.0f, -0.25f, true}, std::nullopt},
        {{kNaN, kNaN, kNaN, true}, std::nullopt},
        {{40.0f, 100.0f, 0.0f, false}, R::OutOfFrame},
        {{5.0f, 0.0f, 1.0f, false}, R::OutOfFrame},  // out of frame wins over everything
        {{35.9f, 100.0f, 0.0f, true}, R::TooFar},
        {{35.9f, 0.0f, 0.9f, true}, R::TooFar},  // too far wins over sideways and blurred
        {{40.0f, 100.0f, 0.26f, true}, R::NotFrontal},
        {{40.0f, 100.0f, -0.26f, true}, R::NotFrontal},
        {{40.0f, 0.0f, 0.3f, true}, R::NotFrontal},  // sideways is tested before blurred
        {{40.0f, 59.9f, 0.0f, true}, R::Blurry},
        {{kNaN, 59.9f, kNaN, true}, R::Blurry},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gate(c.m), c.expected) << c.m.eye_distance << " " << c.m.sharpness << " " << c.m.yaw << " "
                                         << c.m.in_frame;
    }
}

TEST(RejectReasonText, NamesJsonAndOptionalForm) {
    const struct {
        RejectReason reason;
        const char* name;
        const char* json;
    } cases[] = {
        {RejectReason::OutOfFrame, "OutOfFrame", "out_of_frame"}, {RejectReason::TooFar, "TooFar", "too_far"},
        {RejectReason::Blurry, "Blurry", "blurry"},               {RejectReason::NotFrontal, "NotFrontal", "not_frontal"},
        {RejectReason::Spoof, "Spoof", "spoof"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(reject_reason_name(c.reason), c.name);
        EXPECT_STREQ(reject_reason_json(c.reason), c.json);
        EXPECT_EQ(format_optional_reject(c.reason), std::string("Some(") + c.name + ")");
    }
    EXPECT_EQ(format_optional_reject(std::nullopt), "None");
}

}  // namespace
}  // namespace korvo
