/*
 * Tests opening the model directory and its ONNX sessions. ModelSet::load takes yunet, auraface
 * and minifasnet_v2 in that order and throws a FaceError at the first file that fails; the error's
 * kind and value tell which file failed and why. place fills a temporary directory with one kind
 * of entry per file name, and a Real entry is a symlink to the real model. Other tests pin the
 * defaults that load sets, the refusal of thread counts beyond an int, the input and output names
 * in model order, and run-time errors from the runtime when a detector is given a model whose
 * input does not fit.
 */
#include "onnx/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "detector/detector.h"
#include "models/model_set.h"
#include "models/model_test_data.h"
#include "support/test_support.h"

namespace korvo {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// What a model directory holds under one of the three file names.
enum class Entry { Real, Missing, Empty, Corrupt, Directory, Dangling, NoInputs };

// Missing creates nothing. Dangling links to a gone.onnx that is never created. NoInputs copies a
// synthetic model that has no inputs.
void place(const fs::path& dir, const std::string& name, Entry entry) {
    const fs::path at = dir / name;
    switch (entry) {
    case Entry::Real: fs::create_symlink(test::models_dir() / name, at); break;
    case Entry::Missing: break;
    case Entry::Empty: test::write_file(at, ""); break;
    case Entry::Corrupt: test::write_file(at, "this is not an onnx model\n"); break;
    case Entry::Directory: fs::create_directory(at); break;
    case Entry::Dangling: fs::create_symlink(dir / "gone.onnx", at); break;
    case Entry::NoInputs: fs::copy_file(test::synthetic_model("emb_no_inputs.onnx"), at); break;
    }
}

// A dangling link reports ModelNotFound like an absent file, while a directory under the name
// passes that check and then fails in the runtime. When yunet is missing, the broken later files
// are never reached.
TEST(ModelSetLoad, FirstFailureInFileOrderEndsTheLoad) {
    struct Case {
        const char* what;
        Entry yunet, auraface, minifasnet;
        FaceError::Kind kind;
        const char* value;  // the held path's file name, or the held text; nullptr: any message
    };
    using E = Entry;
    using K = FaceError::Kind;
    const Case cases[] = {
        {"empty directory", E::Missing, E::Missing, E::Missing, K::ModelNotFound, "yunet.onnx"},
        {"later files are not looked at", E::Missing, E::Corrupt, E::Directory, K::ModelNotFound, "yunet.onnx"},
        {"dangling link counts as absent", E::Dangling, E::Real, E::Real, K::ModelNotFound, "yunet.onnx"},
        {"no embedder", E::Real, E::Missing, E::Real, K::ModelNotFound, "auraface.onnx"},
        {"no liveness model", E::Real, E::Real, E::Missing, K::ModelNotFound, "minifasnet_v2.onnx"},
        {"a directory exists but is no model", E::Directory, E::Real, E::Real, K::OnnxRuntime, nullptr},
        {"empty embedder, liveness not looked at", E::Real, E::Empty, E::Missing, K::OnnxRuntime, nullptr},
        {"corrupt embedder", E::Real, E::Corrupt, E::Real, K::OnnxRuntime, nullptr},
        {"embedder without inputs", E::Real, E::NoInputs, E::Missing, K::ModelOutput, "input"},
    };
    for (const Case& c : cases) {
        const test::TempDir tmp;
        place(tmp.path(), "yunet.onnx", c.yunet);
        place(tmp.path(), "auraface.onnx", c.auraface);
        place(tmp.path(), "minifasnet_v2.onnx", c.minifasnet);
        try {
            ModelSet::load(tmp.path(), 1);
            ADD_FAILURE() << c.what << ": loaded";
        } catch (const FaceError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.what << ": " << e.display();
            // For ModelNotFound the value is the full joined path, not the bare file name.
            if (c.kind == K::ModelNotFound) {
                EXPECT_EQ(e.value(), (tmp.path() / c.value).string()) << c.what;
            } else if (c.value != nullptr) {
                EXPECT_EQ(e.value(), c.value) << c.what;
            } else {
                EXPECT_FALSE(e.value().empty()) << c.what;
            }
        }
    }
}

// A missing directory is reported as its first file, yunet.onnx, joined to that directory, with
// the install hint in the displayed text.
TEST(ModelSetLoad, MissingDirectoryNamesTheJoinedPathWithTheHint) {
    const test::TempDir tmp;
    const fs::path dir = tmp.path() / "nowhere";
    try {
        ModelSet::load(dir, 4);
        ADD_FAILURE() << "loaded";
    } catch (const FaceError& e) {
        EXPECT_EQ(e.kind(), FaceError::Kind::ModelNotFound);
        EXPECT_EQ(e.display(), "model not found: " + (dir / "yunet.onnx").string() +
                                   " (install selvaran-face-models, or run scripts/fetch-models.sh in a checkout)");
    }
}

TEST(ModelSetLoad, ThreadCountsAndLoadValues) {
    // Thread counts of 0, 1 and 4 all load, with the same default thresholds.
    for (const std::size_t threads : {0u, 1u, 4u}) {
        const ModelSet models = ModelSet::load(test::models_dir(), threads);
        EXPECT_EQ(models.detector.min_score, 0.7f);
        EXPECT_EQ(models.detector.nms_iou, 0.3f);
        EXPECT_EQ(models.embedder.input_name, "input");
        EXPECT_EQ(models.min_eye_distance, 36.0f);
        EXPECT_EQ(models.min_sharpness, 60.0f);
        EXPECT_EQ(models.max_abs_yaw, 0.25f);
        // 0.800000011920929 is the float nearest 0.8 widened to double, so the check proves the
        // field holds exactly 0.8f.
        EXPECT_EQ(static_cast<double>(models.min_liveness), 0.800000011920929);
    }
}

TEST(OpenSession, ThreadCountBeyondAnIntIsRefusedNotWrapped) {
    // The size_t count must be refused with an OnnxRuntime error that says "too large", not
    // opened.
    const std::size_t too_many = static_cast<std::size_t>(INT_MAX) + 2;  // would wrap to a small pool
    try {
        open_session(test::synthetic_model("live_one_value.onnx"), too_many);
        ADD_FAILURE() << "opened";
    } catch (const FaceError& e) {
        EXPECT_EQ(e.kind(), FaceError::Kind::OnnxRuntime);
        EXPECT_THAT(e.display(), HasSubstr("too large"));
    }
}

// Names come in the model's declared order. A model with no inputs still opens with an empty list,
// so the ModelOutput refusal of that model in ModelSetLoad comes after the session is opened.
TEST(OpenSession, NamesInModelOrder) {
    const Session yunet = open_session(test::models_dir() / "yunet.onnx", 1);
    EXPECT_THAT(yunet.input_names(), ElementsAre("input"));
    // Stored in the file in another order than the decoder reads them.
    EXPECT_THAT(yunet.output_names(), ElementsAre("cls_8", "cls_16", "cls_32", "obj_8", "obj_16", "obj_32", "bbox_8",
                                                  "bbox_16", "bbox_32", "kps_8", "kps_16", "kps_32"));
    const Session named = open_session(test::synthetic_model("emb_named_data.onnx"), 1);
    EXPECT_THAT(named.input_names(), ElementsAre("data"));
    EXPECT_THAT(open_session(test::synthetic_model("emb_no_inputs.onnx"), 1).input_names(), ElementsAre());
}

// An 8×8 black frame is enough, because both models are refused by the runtime before any output
// is decoded. The first has an input named "data" while the detector feeds "input"; the second
// expects other dimensions than the detector's input.
TEST(OpenSession, RunRefusals) {
    Frame frame;
    frame.cols = 8;
    frame.rows = 8;
    frame.data.assign(8 * 8 * 3, 0);
    struct Case {
        const char* what;
        const char* model;
        const char* message;  // a part of the runtime's message
    };
    const Case cases[] = {
        {"the detector feeds \"input\", which this model does not have", "emb_named_data.onnx", "input"},
        {"the detector's input does not fit a model that wants [1, 3, 112, 112]", "emb_ones.onnx", "dimensions"},
    };
    for (const Case& c : cases) {
        const Detector detector{open_session(test::synthetic_model(c.model), 1)};
        try {
            detector.detect(frame);
            ADD_FAILURE() << c.what << ": ran";
        } catch (const FaceError& e) {
            // Runtime failures surface as OnnxRuntime, and the runtime's own message is kept in
            // the displayed text.
            EXPECT_EQ(e.kind(), FaceError::Kind::OnnxRuntime) << c.what << ": " << e.display();
            EXPECT_THAT(e.display(), HasSubstr(c.message)) << c.what;
        }
    }
}

}  // namespace
}  // namespace korvo
