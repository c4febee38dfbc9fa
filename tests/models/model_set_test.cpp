/*
 * Tests ModelSet's analysis of one frame: largest_face picking which detection to analyse,
 * elapsed_ms turning durations into float milliseconds, and analyze on real photos and on
 * synthetic models. The Analyze fixture loads the real model set once per suite with four threads
 * and shares it across its tests, so each test and each table row first restores the four
 * thresholds that rows may tune. The cases pin which reject reason wins, which later stages
 * (liveness, embedding) ran, and that a skipped stage leaves its timing at zero. A stage that
 * throws gives a FaceError and no Analysis.
 */
#include "models/model_set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "models/model_test_data.h"
#include "support/test_support.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;
const float NaN = std::numeric_limits<float>::quiet_NaN();

// A box at the origin, so that only its area, width times height, separates the candidates.
Detection box(float w, float h) {
    Detection d;
    d.bbox = {0, 0, w, h};
    return d;
}

// Ties on area go to the later index: in "equal areas three times" the areas are 16, 16 and 16, so
// index 2 wins. A NaN area ranks above every number, and -0 (from -0 × 1) ranks below +0, so index
// 0 keeps the win there despite the later-wins rule.
TEST(LargestFace, LargestAreaWinsTiesGoToTheLaterDetection) {
    struct Case {
        const char* what;
        std::vector<Detection> faces;  // in detector order, highest score first
        std::size_t chosen;
    };
    const std::vector<Case> cases = {
        {"single", {box(10, 10)}, 0},
        {"larger face with a lower score", {box(10, 10), box(30, 30), box(20, 20)}, 1},
        {"equal areas: the later one", {box(20, 20), box(10, 40), box(5, 5)}, 1},
        {"equal areas three times", {box(4, 4), box(2, 8), box(8, 2)}, 2},
        {"NaN area sorts above every number", {box(30, 30), box(NaN, 1), box(40, 40)}, 1},
        {"-0 area is below +0", {box(0, 0), box(-0.0f, 1)}, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(largest_face(c.faces), c.chosen) << c.what;
}

// Zero and negative durations give 0. The expected values are written as float seconds times 1000,
// which pins the exact float rounding of that two-step conversion: 7ms is 7000000 / 1e9 in float,
// then × 1000.
TEST(ElapsedMs, SecondsThenMilliseconds) {
    EXPECT_EQ(elapsed_ms(0ns), 0.0f);
    EXPECT_EQ(elapsed_ms(-5ms), 0.0f);
    EXPECT_EQ(elapsed_ms(1500ms), 1500.0f);
    EXPECT_EQ(elapsed_ms(2s + 250us), (2.0f + 250000.0f / 1e9f) * 1000.0f);
    EXPECT_EQ(elapsed_ms(7ms), (7000000.0f / 1e9f) * 1000.0f);
}

class Analyze : public ::testing::Test {
protected:
    // One load for the whole suite; the static unique_ptr is reset in TearDownTestSuite so the
    // sessions are released when the suite ends.
    static void SetUpTestSuite() { models_ = std::make_unique<ModelSet>(ModelSet::load(test::models_dir(), 4)); }
    static void TearDownTestSuite() { models_.reset(); }
    void SetUp() override {
        models_->min_eye_distance = 36.0f;
        models_->min_sharpness = 60.0f;
        models_->max_abs_yaw = 0.25f;
        models_->min_liveness = 0.8f;
    }

    // substr(9) drops the nine-character "liveness/" prefix, which open_upright_liveness_photo
    // adds back itself.
    static std::optional<Analysis> analyze(const std::string& photo) {
        const Frame frame = photo.starts_with("liveness/") ? test::open_upright_liveness_photo(photo.substr(9))
                                                           : Frame::open(test::faces_path(photo));
        return models_->analyze(frame);
    }

    static inline std::unique_ptr<ModelSet> models_;
};

// Each row tunes one threshold past any real value to force one reject: a max_abs_yaw of -1 fails
// any |yaw|, and a min_liveness of 1.5 is above any probability. Quality rejects stop before
// liveness, while a spoof runs liveness but never the embedder.
TEST_F(Analyze, OutcomeTable) {
    struct Case {
        const char* what;
        const char* photo;
        void (*tune)(ModelSet&);
        std::optional<RejectReason> reject;
        bool liveness;
        bool embedding;
    };
    using R = RejectReason;
    const Case cases[] = {
        {"accepted", "obama/obama.jpg", [](ModelSet&) {}, std::nullopt, true, true},
        {"too far", "obama/obama.jpg", [](ModelSet& m) { m.min_eye_distance = 1e6f; }, R::TooFar, false, false},
        {"not frontal", "obama/obama.jpg", [](ModelSet& m) { m.max_abs_yaw = -1.0f; }, R::NotFrontal, false, false},
        {"blurry", "obama/obama.jpg", [](ModelSet& m) { m.min_sharpness = 1e9f; }, R::Blurry, false, false},
        {"above any probability", "obama/obama.jpg", [](ModelSet& m) { m.min_liveness = 1.5f; }, R::Spoof, true,
         false},
        {"liveness still runs at 0", "liveness/image_F2.jpg", [](ModelSet& m) { m.min_liveness = 0.0f; },
         std::nullopt, true, true},
        {"photo spoof", "liveness/image_F2.jpg", [](ModelSet&) {}, R::Spoof, true, false},
        {"photo turned sideways", "liveness/image_F1.jpg", [](ModelSet&) {}, R::NotFrontal, false, false},
        {"live photo", "liveness/image_T1.jpg", [](ModelSet&) {}, std::nullopt, true, true},
    };
    for (const Case& c : cases) {
        // The fixture runs SetUp once per test, so each row calls it again; otherwise the previous
        // row's tune would carry over into the shared set.
        SetUp();
        c.tune(*models_);
        const std::optional<Analysis> a = analyze(c.photo);
        ASSERT_TRUE(a.has_value()) << c.what;
        EXPECT_EQ(a->reject, c.reject) << c.what;
        EXPECT_EQ(a->liveness.has_value(), c.liveness) << c.what;
        EXPECT_EQ(a->embedding.has_value(), c.embedding) << c.what;
        EXPECT_GT(a->detect_ms, 0.0f) << c.what;
        EXPECT_EQ(a->liveness_ms > 0.0f, c.liveness) << c.what;
        EXPECT_EQ(a->embed_ms > 0.0f, c.embedding) << c.what;
        if (a->embedding) {
            EXPECT_EQ(a->embedding->size(), 512u) << c.what;
        }
        // These hold even in the rejected rows, because tune changes only thresholds, never the
        // face that is found.
        EXPECT_GE(a->face.score, 0.7f) << c.what;
        EXPECT_GT(a->quality.eye_distance, 36.0f) << c.what;
    }
}

// The cut column sits one tenth of the way into the face box: for a box at x 100 with width 200,
// cut is 120, and the new frame keeps columns 120 and up.
TEST_F(Analyze, FaceCutByTheFrameEdgeIsOutOfFrameWhateverElseFails) {
    const Frame whole = Frame::open(test::faces_path("obama/obama.jpg"));
    const std::optional<Analysis> full = models_->analyze(whole);
    ASSERT_TRUE(full.has_value());
    // Cut the frame through the face near its left side: its box now reaches past the frame.
    const auto cut = static_cast<std::uint32_t>(full->face.bbox.x + full->face.bbox.w * 0.1f);
    Frame right;
    right.cols = whole.cols - cut;
    right.rows = whole.rows;
    for (std::uint32_t y = 0; y < whole.rows; ++y) {
        // The source is packed RGB at three bytes a pixel, so a row starts at (y × cols + cut) ×
        // 3; the std::size_t keeps this product from overflowing 32 bits on large frames.
        const auto* row = whole.data.data() + (std::size_t{y} * whole.cols + cut) * 3;
        right.data.insert(right.data.end(), row, row + std::size_t{right.cols} * 3);
    }
    models_->min_eye_distance = 1e6f;  // it is too far as well: the frame edge is reported first
    const std::optional<Analysis> a = models_->analyze(right);
    ASSERT_TRUE(a.has_value());
    // The failed edge check also stops the pipeline before liveness and embedding, so both timings
    // stay 0.
    EXPECT_EQ(a->reject, RejectReason::OutOfFrame);
    EXPECT_FALSE(a->quality.in_frame);
    EXPECT_FALSE(a->liveness.has_value());
    EXPECT_EQ(a->liveness_ms, 0.0f);
    EXPECT_EQ(a->embed_ms, 0.0f);
}

TEST_F(Analyze, SeveralFacesAnalyseTheLargest) {
    const Frame frame = Frame::open(test::faces_path("multi/t1.jpg"));
    const std::vector<Detection> faces = models_->detector.detect(frame);
    ASSERT_EQ(faces.size(), 6u);
    const std::optional<Analysis> a = models_->analyze(frame);
    ASSERT_TRUE(a.has_value());
    // The analysed face's area is at least that of each of the six detections.
    for (const Detection& d : faces) EXPECT_LE(d.bbox.w * d.bbox.h, a->face.bbox.w * a->face.bbox.h);
}

// A frame without a face gives nullopt, not an Analysis that carries a reject reason.
TEST_F(Analyze, NoFaceGivesNoAnalysis) {
    for (const char* photo : {"noface/view.jpg", "noface/no_face.png"}) EXPECT_FALSE(analyze(photo).has_value()) << photo;
}

// The synthetic liveness models answer a constant. A probability equal to the threshold passes,
// and the next float above 0.5 rejects it, so a spoof needs a probability strictly below the
// threshold. A NaN probability is kept in the Analysis and is not rejected.
TEST_F(Analyze, SpoofCheckIsStrictAndLetsNaNPass) {
    struct Case {
        const char* what;
        const char* liveness;  // a model answering a constant probability
        float min_liveness;
        std::optional<RejectReason> reject;
    };
    const Case cases[] = {
        {"probability 0.5 equal to the threshold", "live_half.onnx", 0.5f, std::nullopt},
        {"threshold one bit above 0.5", "live_half.onnx", std::nextafter(0.5f, 1.0f), RejectReason::Spoof},
        {"NaN probability", "live_nan.onnx", 0.8f, std::nullopt},
    };
    const Frame frame = Frame::open(test::faces_path("obama/obama.jpg"));
    // A local set with one thread, so that replacing its liveness model leaves the suite's shared
    // set untouched.
    ModelSet models = ModelSet::load(test::models_dir(), 1);
    for (const Case& c : cases) {
        models.liveness_model = LivenessModel{open_session(test::synthetic_model(c.liveness), 1)};
        models.min_liveness = c.min_liveness;
        const std::optional<Analysis> a = models.analyze(frame);
        ASSERT_TRUE(a.has_value()) << c.what;
        ASSERT_TRUE(a->liveness.has_value()) << c.what;
        EXPECT_EQ(std::isnan(*a->liveness), std::string(c.liveness) == "live_nan.onnx") << c.what;
        EXPECT_EQ(a->reject, c.reject) << c.what;
        // An embedding is present exactly when no reject was given.
        EXPECT_EQ(a->embedding.has_value(), !c.reject) << c.what;
    }
}

// The set is built directly from its three stages, with the real detector and one synthetic stage:
// an embedder that outputs 300 values gives ModelOutput, and a liveness model with integer output
// gives OnnxRuntime.
TEST_F(Analyze, FailingLaterStagesGiveTheErrorAndNoAnalysis) {
    struct Case {
        const char* what;
        const char* embedder;
        const char* liveness;
        FaceError::Kind kind;
    };
    const Case cases[] = {
        {"embedder output of 300 values", "emb_300.onnx", nullptr, FaceError::Kind::ModelOutput},
        {"liveness output of integers", nullptr, "live_int_output.onnx", FaceError::Kind::OnnxRuntime},
    };
    const Frame frame = Frame::open(test::faces_path("obama/obama.jpg"));
    for (const Case& c : cases) {
        // Picks the synthetic file when one is named, otherwise the real model of that stage.
        const auto model = [](const char* synthetic, const char* real) {
            return synthetic != nullptr ? test::synthetic_model(synthetic) : test::models_dir() / real;
        };
        const ModelSet broken{Detector{open_session(test::models_dir() / "yunet.onnx", 1)},
                              Embedder::load(model(c.embedder, "auraface.onnx"), 1),
                              LivenessModel{open_session(model(c.liveness, "minifasnet_v2.onnx"), 1)}};
        try {
            (void)broken.analyze(frame);
            ADD_FAILURE() << c.what << ": analysed";
        } catch (const FaceError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.what << ": " << e.display();
        }
        // The set serves the next frame as usual.
        EXPECT_THROW((void)broken.analyze(frame), FaceError) << c.what;
    }
}

}  // namespace
}  // namespace korvo
