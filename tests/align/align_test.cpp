#include "align/align.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace korvo {
namespace {

// A frame with distinct, non-smooth bytes so a crop taken from the wrong place shows.
Frame noise_frame(std::uint32_t cols, std::uint32_t rows) {
    Frame f;
    f.cols = cols;
    f.rows = rows;
    f.data.resize(static_cast<std::size_t>(cols) * rows * 3);
    std::uint32_t state = 12345;
    for (auto& byte : f.data) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return f;
}

std::array<std::uint8_t, 3> pixel(const Frame& f, std::uint32_t x, std::uint32_t y) {
    if (x >= f.cols || y >= f.rows) {
        return {0, 0, 0};
    }
    const std::uint8_t* p = f.data.data() + (static_cast<std::size_t>(y) * f.cols + x) * 3;
    return {p[0], p[1], p[2]};
}

std::array<Point, 5> scaled_reference(float factor) {
    std::array<Point, 5> pts = reference_landmarks;
    for (Point& p : pts) {
        p = {p.x * factor, p.y * factor};
    }
    return pts;
}

TEST(EstimateSimilarity, RecoversScaleRotationAndTranslation) {
    const SimilarityTransform identity = estimate_similarity(reference_landmarks, reference_landmarks);
    EXPECT_EQ(identity.a, 1.0f);
    EXPECT_EQ(identity.b, 0.0f);
    EXPECT_EQ(identity.tx, 0.0f);
    EXPECT_EQ(identity.ty, 0.0f);

    // dst = 2 * R(30 degrees) * src + (5, -7): a = 2 cos 30, b = 2 sin 30.
    const float a = 2.0f * std::cos(0.5235988f);
    const float b = 2.0f * std::sin(0.5235988f);
    std::array<Point, 5> dst{};
    for (std::size_t i = 0; i < 5; ++i) {
        const Point s = reference_landmarks[i];
        dst[i] = {a * s.x - b * s.y + 5.0f, b * s.x + a * s.y - 7.0f};
    }
    const SimilarityTransform t = estimate_similarity(reference_landmarks, dst);
    EXPECT_NEAR(t.a, a, 1e-5f);
    EXPECT_NEAR(t.b, b, 1e-5f);
    EXPECT_NEAR(t.tx, 5.0f, 1e-3f);
    EXPECT_NEAR(t.ty, -7.0f, 1e-3f);
}

TEST(EstimateSimilarity, TurnedFaceExactToTheBit) {
    // A face turned by about 19 degrees onto the reference points. Expected values worked out in
    // 32-bit floats: sums over the points in order, a and b from the centred sums, then
    // tx = md_x - (a * ms_x - b * ms_y) and ty = md_y - (b * ms_x + a * ms_y); regrouping either
    // translation changes its last bits here.
    const std::array<Point, 5> landmarks{
        Point{310.5f, 227.25f}, Point{372.75f, 258.5f}, Point{330.125f, 287.0f}, Point{290.0f, 325.5f},
        Point{345.5f, 352.75f}};
    const SimilarityTransform t = estimate_similarity(landmarks, reference_landmarks);
    EXPECT_EQ(t.a, 0.40978897f);
    EXPECT_EQ(t.b, -0.13761428f);
    EXPECT_EQ(t.tx, -119.04766f);
    EXPECT_EQ(t.ty, -1.638237f);
}

TEST(EstimateSimilarity, DegenerateSourceTakesTheFloor) {
    std::array<Point, 5> same{};
    same.fill({50.0f, 60.0f});
    const SimilarityTransform t = estimate_similarity(same, reference_landmarks);
    EXPECT_EQ(t.a, 0.0f);
    EXPECT_EQ(t.b, 0.0f);
    // The translation lands everything on the reference mean.
    EXPECT_NEAR(t.tx, 56.02616f, 1e-4f);
    EXPECT_NEAR(t.ty, 71.90078f, 1e-4f);
}

// Landmarks on the reference points scaled by `landmark_factor`, a crop of `size`: crop pixel
// (k, j) is frame pixel (step * k, step * j) byte for byte, black beyond the frame's edges.
TEST(AlignFace, AxisAlignedCropsCopyFramePixels) {
    const struct {
        float landmark_factor;
        std::uint32_t size;
        std::uint32_t step;
        std::uint32_t cols, rows;
    } cases[] = {
        {1.0f, 112, 1, 130, 120},  // identity: the top-left block
        {1.0f, 112, 1, 100, 90},   // identity on a frame smaller than the crop
        {2.0f, 112, 2, 230, 226},  // landmarks twice as far apart: every second pixel
        {0.5f, 56, 1, 60, 60},     // a smaller crop scales the reference points
        {1.0f, 56, 2, 112, 112},
    };
    for (const auto& c : cases) {
        const Frame frame = noise_frame(c.cols, c.rows);
        const std::vector<std::uint8_t> crop = align_face(frame, scaled_reference(c.landmark_factor), c.size);
        ASSERT_EQ(crop.size(), static_cast<std::size_t>(c.size) * c.size * 3);
        std::size_t mismatches = 0;
        for (std::uint32_t j = 0; j < c.size; ++j) {
            for (std::uint32_t k = 0; k < c.size; ++k) {
                const auto want = pixel(frame, c.step * k, c.step * j);
                const std::uint8_t* got = crop.data() + (static_cast<std::size_t>(j) * c.size + k) * 3;
                mismatches += (got[0] != want[0] || got[1] != want[1] || got[2] != want[2]) ? 1 : 0;
            }
        }
        EXPECT_EQ(mismatches, 0u) << "factor " << c.landmark_factor << " size " << c.size << " frame " << c.cols
                                  << "x" << c.rows;
    }
}

// A frame turned a quarter turn with its landmarks turned alike gives the same crop: catches a
// wrong sign of the rotation term in the inverse mapping.
TEST(AlignFace, QuarterTurnGivesTheSameCrop) {
    const Frame upright = noise_frame(120, 116);
    Frame turned;
    turned.cols = upright.rows;
    turned.rows = upright.cols;
    turned.data.resize(upright.data.size());
    // turned(x', y') = upright(y', rows - 1 - x')
    for (std::uint32_t yt = 0; yt < turned.rows; ++yt) {
        for (std::uint32_t xt = 0; xt < turned.cols; ++xt) {
            const auto p = pixel(upright, yt, upright.rows - 1 - xt);
            std::uint8_t* q = turned.data.data() + (static_cast<std::size_t>(yt) * turned.cols + xt) * 3;
            q[0] = p[0];
            q[1] = p[1];
            q[2] = p[2];
        }
    }
    std::array<Point, 5> turned_landmarks{};
    for (std::size_t i = 0; i < 5; ++i) {
        const Point p = reference_landmarks[i];
        turned_landmarks[i] = {static_cast<float>(upright.rows - 1) - p.y, p.x};
    }
    EXPECT_EQ(align_face(turned, turned_landmarks, 112), align_face(upright, reference_landmarks, 112));
}

// Every crop pixel is Frame::sample at its mapped position, rounded: whatever path makes it (eight
// pixels at once inside the frame, one by one where a neighbourhood crosses the frame's edge).
// Turned and scaled landmarks give fractional positions; the offsets push the crop over each edge.
TEST(AlignFace, EveryPixelIsTheSampleAtItsMappedPosition) {
    const Frame frame = noise_frame(203, 157);
    const struct {
        float angle, factor, dx, dy;
        std::uint32_t size;
    } cases[] = {
        {0.3f, 1.37f, 20.0f, 10.0f, 112},  {-0.2f, 0.83f, -30.0f, 25.0f, 112}, {0.05f, 1.1f, 120.0f, 70.0f, 112},
        {1.9f, 0.61f, 90.0f, 40.0f, 112},  {0.7f, 1.6f, 5.0f, -40.0f, 13},     {0.0f, 0.999f, 2.5f, 3.25f, 61},
    };
    for (const auto& c : cases) {
        std::array<Point, 5> landmarks{};
        for (std::size_t i = 0; i < 5; ++i) {
            const Point p = reference_landmarks[i];
            landmarks[i] = {c.factor * (std::cos(c.angle) * p.x - std::sin(c.angle) * p.y) + c.dx,
                            c.factor * (std::sin(c.angle) * p.x + std::cos(c.angle) * p.y) + c.dy};
        }
        const std::vector<std::uint8_t> crop = align_face(frame, landmarks, c.size);

        const float scale = static_cast<float>(c.size) / 112.0f;
        const SimilarityTransform t = estimate_similarity(landmarks, scaled_reference(scale));
        const float n = t.a * t.a + t.b * t.b;
        std::size_t mismatches = 0;
        for (std::uint32_t j = 0; j < c.size; ++j) {
            const float v = static_cast<float>(j) - t.ty;
            for (std::uint32_t k = 0; k < c.size; ++k) {
                const float u = static_cast<float>(k) - t.tx;
                const float x = (t.a * u + t.b * v) / n;
                const float y = (t.a * v - t.b * u) / n;
                for (unsigned ch = 0; ch < 3; ++ch) {
                    const std::size_t at = (static_cast<std::size_t>(j) * c.size + k) * 3 + ch;
                    mismatches += crop[at] != to_pixel_byte(frame.sample(ch, x, y)) ? 1 : 0;
                }
            }
        }
        EXPECT_EQ(mismatches, 0u) << "angle " << c.angle << " size " << c.size;
    }
}

TEST(AlignFace, DegenerateLandmarks) {
    Frame frame = noise_frame(40, 30);
    frame.data[0] = 200;
    frame.data[1] = 17;
    frame.data[2] = 99;

    std::array<Point, 5> same{};
    same.fill({20.5f, 10.25f});
    const std::vector<std::uint8_t> flat = align_face(frame, same, 112);
    ASSERT_EQ(flat.size(), 37632u);
    for (std::size_t i = 0; i < flat.size(); i += 3) {
        ASSERT_EQ(flat[i], 200) << i;
        ASSERT_EQ(flat[i + 1], 17) << i;
        ASSERT_EQ(flat[i + 2], 99) << i;
    }

    for (std::size_t coord = 0; coord < 10; ++coord) {
        std::array<Point, 5> landmarks = reference_landmarks;
        float& v = coord % 2 == 0 ? landmarks[coord / 2].x : landmarks[coord / 2].y;
        v = std::numeric_limits<float>::quiet_NaN();
        const std::vector<std::uint8_t> black = align_face(frame, landmarks, 112);
        EXPECT_EQ(black, std::vector<std::uint8_t>(37632, 0)) << "NaN in coordinate " << coord;
    }

    EXPECT_TRUE(align_face(frame, reference_landmarks, 0).empty());
}

}  // namespace
}  // namespace korvo
