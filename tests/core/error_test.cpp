/*
 * Checks that each FaceError factory sets the matching kind and builds the display text that
 * what() returns. It also checks that a model path holding bytes that are not valid UTF-8 is
 * stored in a printable form. Both tests run plain tables of cases.
 */
#include <gtest/gtest.h>

#include "core/error.h"

namespace korvo {
namespace {

TEST(FaceError, DisplayTextOfEachKind) {
    // Each case holds an error already built by a factory, beside the kind and the full text it
    // must report. A factory that sets the wrong kind therefore fails even when its text is right.
    struct Case {
        FaceError error;
        FaceError::Kind kind;
        const char* display;
    };
    const Case cases[] = {
        {FaceError::onnx_runtime("bad model"), FaceError::Kind::OnnxRuntime, "onnx runtime: bad model"},
        {FaceError::model_not_found("models/yunet.onnx"), FaceError::Kind::ModelNotFound,
         "model not found: models/yunet.onnx (install selvaran-face-models, or run scripts/fetch-models.sh in a "
         "checkout)"},
        {FaceError::model_output("input"), FaceError::Kind::ModelOutput, "model output `input` missing or malformed"},
        {FaceError::model_output("embedding has 300 values, expected 512"), FaceError::Kind::ModelOutput,
         "model output `embedding has 300 values, expected 512` missing or malformed"},
        {FaceError::io_errno(13), FaceError::Kind::Io, "io: Permission denied (os error 13)"},
        {FaceError::image_errno(2), FaceError::Kind::Image, "image: No such file or directory (os error 2)"},
        {FaceError::json("trailing characters at line 1 column 13"), FaceError::Kind::Json,
         "json: trailing characters at line 1 column 13"},
        {FaceError::capture("ffmpeg stdout"), FaceError::Kind::Capture, "capture: ffmpeg stdout"},
    };
    // The errno factories put the system message for the number first, then the number itself, so
    // 13 ends in "(os error 13)".
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_STREQ(c.error.what(), c.display);
    }
}

TEST(FaceError, ModelPathThatIsNotUtf8IsShownWithReplacementCharacters) {
    // value() holds the path after lossy conversion: the one invalid byte becomes the three-byte
    // replacement sequence, and the bytes around it pass through unchanged.
    const auto e = FaceError::model_not_found(std::string("m\xff/yunet.onnx"));
    EXPECT_EQ(e.value(), "m\xEF\xBF\xBD/yunet.onnx");
}

}  // namespace
}  // namespace korvo
