#include "embedder/embedder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "align/align.h"
#include "core/error.h"
#include "detector/detector.h"
#include "models/model_test_data.h"
#include "support/test_support.h"

namespace korvo {
namespace {

constexpr float FLOOR = 1.1920929e-7f;
const std::vector<std::uint8_t> GREY_CROP(112 * 112 * 3, 128);

Embedding embed_with(const char* model, std::span<const std::uint8_t> crop = GREY_CROP) {
    return Embedder::load(test::synthetic_model(model), 1).embed(crop);
}

float dot(const Embedding& a, const Embedding& b) {
    float s = 0.0f;
    for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
    return s;
}

TEST(Embed, ScalesTheFirstOutputToUnitLength) {
    // The model's second output holds 300 values; only the first output counts.
    const Embedding e = embed_with("emb_ones.onnx");
    ASSERT_EQ(e.size(), 512u);
    for (const float v : e) ASSERT_EQ(v, 1.0f / std::sqrt(512.0f));
    EXPECT_NEAR(e[0], 0.0441942f, 1e-7f);
    EXPECT_NEAR(dot(e, e), 1.0f, 1e-6f);
}

TEST(Embed, NormIsFlooredAtTheEpsilon) {
    const Embedding zeros = embed_with("emb_zeros.onnx");
    ASSERT_EQ(zeros.size(), 512u);
    for (const float v : zeros) ASSERT_EQ(v, 0.0f);

    // Norm 1e-9 is below the floor: the result is shorter than unit length.
    const Embedding tiny = embed_with("emb_tiny.onnx");
    ASSERT_EQ(tiny.size(), 512u);
    EXPECT_EQ(tiny[3], 1e-9f / FLOOR);
    EXPECT_EQ(tiny[0], 0.0f);

    // A NaN makes the norm NaN, which takes the floor: the NaN stays, the rest is divided by it.
    const Embedding nan = embed_with("emb_nan.onnx");
    ASSERT_EQ(nan.size(), 512u);
    EXPECT_TRUE(std::isnan(nan[7]));
    EXPECT_EQ(nan[0], 1.0f / FLOOR);
    EXPECT_EQ(nan[511], 1.0f / FLOOR);
}

TEST(NormalizeEmbedding, SumOfSquaresInFloatOneValueAfterTheOther) {
    // Values (i mod 13) / 7 - 0.5, whose squares do not add up exactly in float: summed one after
    // the other in a 32-bit float they give the norm 14.489954 (worked out in 32-bit floats); a
    // 64-bit sum gives 14.489968, which would change every value of the result.
    std::vector<float> values(512);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 13) / 7.0f - 0.5f;
    const Embedding e = normalize_embedding(values);
    ASSERT_EQ(e.size(), 512u);
    for (std::size_t i = 0; i < e.size(); ++i) ASSERT_EQ(e[i], values[i] / 14.489954f) << i;
}

TEST(Embed, AnyShapeOf512ValuesInStorageOrder) {
    const Embedding e = embed_with("emb_2x256.onnx");  // values 0, 1, ..., 511 in a [2, 256] tensor
    ASSERT_EQ(e.size(), 512u);
    EXPECT_EQ(e[0], 0.0f);
    for (std::size_t i : {2u, 255u, 256u, 511u}) EXPECT_NEAR(e[i] / e[1], static_cast<float>(i), 1e-3f * i);
    EXPECT_NEAR(dot(e, e), 1.0f, 1e-5f);
}

TEST(Embed, FedUnderTheModelsOwnInputNameRedPlaneFirst) {
    // The model answers the first 512 values of its input "data": the red plane's first pixels.
    const Embedder embedder = Embedder::load(test::synthetic_model("emb_named_data.onnx"), 1);
    EXPECT_EQ(embedder.input_name, "data");
    std::vector<std::uint8_t> crop(112 * 112 * 3, 0);
    for (std::size_t i = 0; i < crop.size(); i += 3) crop[i] = 255;  // red 255 -> 1.0, green and blue -> -1.0
    const Embedding e = embedder.embed(crop);
    ASSERT_EQ(e.size(), 512u);
    for (const float v : e) ASSERT_EQ(v, 1.0f / std::sqrt(512.0f));
}

TEST(Embed, Failures) {
    struct Case {
        const char* what;
        std::function<void()> call;
        FaceError::Kind kind;
        std::string display;
    };
    const std::vector<Case> cases = {
        {"300 values", [] { embed_with("emb_300.onnx"); }, FaceError::Kind::ModelOutput,
         "model output `embedding has 300 values, expected 512` missing or malformed"},
        {"no inputs", [] { Embedder::load(test::synthetic_model("emb_no_inputs.onnx"), 1); },
         FaceError::Kind::ModelOutput, "model output `input` missing or malformed"},
        {"short crop", [] { embed_with("emb_ones.onnx", std::vector<std::uint8_t>(100)); },
         FaceError::Kind::OnnxRuntime, "onnx runtime: embedder input holds 100 bytes, expected 37632"},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.what << ": no error";
        } catch (const FaceError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.what;
            EXPECT_EQ(e.display(), c.display) << c.what;
        }
    }
}

TEST(Embed, AFailedRunLeavesTheEmbedderUsable) {
    const Embedder embedder = Embedder::load(test::synthetic_model("emb_300.onnx"), 1);
    EXPECT_THROW(embedder.embed(GREY_CROP), FaceError);
    EXPECT_THROW(embedder.embed(GREY_CROP), FaceError);  // same error again, no crash, no stale state
}

// --- real photos ---------------------------------------------------------------------------------

class RealFaces : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        detector_ = new Detector{open_session(test::models_dir() / "yunet.onnx", 4)};
        embedder_ = new Embedder(Embedder::load(test::models_dir() / "auraface.onnx", 4));
    }
    static void TearDownTestSuite() {
        delete detector_;
        delete embedder_;
    }

    // The embedding of the largest face of a photo.
    static const Embedding& of(const std::string& photo) {
        static std::map<std::string, Embedding> cache;
        auto it = cache.find(photo);
        if (it != cache.end()) return it->second;
        const Frame frame = Frame::open(test::faces_path(photo));
        const std::vector<Detection> faces = detector_->detect(frame);
        if (faces.empty()) throw std::runtime_error("no face in " + photo);
        const Detection* largest = &faces[0];
        for (const Detection& d : faces)
            if (d.bbox.w * d.bbox.h >= largest->bbox.w * largest->bbox.h) largest = &d;
        const std::vector<std::uint8_t> crop = align_face(frame, largest->landmarks, 112);
        return cache.emplace(photo, embedder_->embed(crop)).first->second;
    }

    static inline Detector* detector_ = nullptr;
    static inline Embedder* embedder_ = nullptr;
};

TEST_F(RealFaces, SamePersonAboveAndDifferentPeopleBelowPointFour) {
    const std::pair<const char*, const char*> same[] = {
        {"obama/obama.jpg", "obama/obama2.jpg"},           {"obama/obama.jpg", "obama/obama_small.jpg"},
        {"obama/obama2.jpg", "obama/obama3.jpg"},          {"biden/biden.jpg", "biden/biden2.jpg"},
        {"kit_harington/john1.jpeg", "kit_harington/john2.jpeg"},
        {"alex_lacamoire/alex-lacamoire.png", "alex_lacamoire/img1.jpg"},
    };
    const std::pair<const char*, const char*> different[] = {
        {"obama/obama.jpg", "biden/biden.jpg"},           {"obama/obama2.jpg", "nicolas_cage/img3.jpeg"},
        {"kit_harington/john1.jpeg", "alex_lacamoire/img1.jpg"},
        {"biden/biden2.jpg", "kit_harington/john2.jpeg"}, {"alex_lacamoire/alex-lacamoire.png", "obama/obama3.jpg"},
    };
    for (const auto& [a, b] : same) EXPECT_GT(dot(of(a), of(b)), 0.4f) << a << " / " << b;
    for (const auto& [a, b] : different) EXPECT_LT(dot(of(a), of(b)), 0.4f) << a << " / " << b;
    EXPECT_NEAR(dot(of("obama/obama.jpg"), of("obama/obama.jpg")), 1.0f, 1e-5f);
}

// The embedder that users run has its weights below 1e-10 in magnitude set to zero (for speed,
// scripts/prepare-embedder.py); on every face of every photo it must give what the published model
// gives: embeddings closer than 0.99999, and similarities that agree to four decimals.
TEST_F(RealFaces, PreparedEmbedderGivesWhatThePublishedOneGives) {
    const Embedder published = Embedder::load(test::shared_path("models/auraface.onnx"), 4);
    std::vector<std::string> photos;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(test::shared_path("faces"))) {
        const std::string ext = entry.path().extension().string();
        if (ext == ".jpg" || ext == ".jpeg" || ext == ".png") photos.push_back(entry.path().string());
    }
    std::sort(photos.begin(), photos.end());

    std::vector<Embedding> prepared_faces, published_faces;
    for (const std::string& photo : photos) {
        const Frame frame = Frame::open(photo);
        for (const Detection& face : detector_->detect(frame)) {
            const std::vector<std::uint8_t> crop = align_face(frame, face.landmarks, 112);
            prepared_faces.push_back(embedder_->embed(crop));
            published_faces.push_back(published.embed(crop));
            EXPECT_GE(dot(prepared_faces.back(), published_faces.back()), 0.99999f) << photo;
        }
    }
    ASSERT_GE(prepared_faces.size(), 25u) << "the photos gave fewer faces than they hold";
    for (std::size_t a = 0; a < prepared_faces.size(); ++a) {
        for (std::size_t b = a + 1; b < prepared_faces.size(); ++b) {
            EXPECT_NEAR(dot(prepared_faces[a], prepared_faces[b]), dot(published_faces[a], published_faces[b]), 5e-5f)
                << "faces " << a << " and " << b;
        }
    }
}

}  // namespace
}  // namespace korvo
