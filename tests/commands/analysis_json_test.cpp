/*
 * Checks the JSON made by analysis_to_json and printed by to_json_text against exact text. The
 * tests expect keys sorted alphabetically, float fields printed as the double value of the float,
 * box edges rounded to whole numbers, later stages shown as null or false after a refusal, and
 * every NaN or infinity printed as null in its usual place.
 */
#include "commands/analysis_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace korvo {
namespace {

// A face that passes every stage: no reject reason, a liveness value and a 512-long embedding. The
// other tests start from it and change only what they check.
Analysis accepted_face() {
    Analysis a;
    a.face.bbox = {120.0f, 80.25f, 200.0f, 240.0f};
    a.face.score = 0.9f;
    a.quality = {48.5f, 150.0f, -0.125f, true};
    a.liveness = 0.8f;
    a.embedding = Embedding(512, 0.0f);
    a.detect_ms = 12.5f;
    a.liveness_ms = 3.0f;
    a.embed_ms = 20.0f;
    return a;
}

// 0.9f and 0.8f print as their widened doubles, while 48.5, -0.125 and 12.5 are exact in binary
// and print short. 80.25 prints as 80.0 because box edges are rounded.
TEST(AnalysisJson, AcceptedFaceHasEveryKeyInOrderAndWidenedNumbers) {
    EXPECT_EQ(to_json_text(analysis_to_json(accepted_face())),
              "{\"bbox\":[120.0,80.0,200.0,240.0],\"embedded\":true,\"liveness\":0.800000011920929,"
              "\"quality\":{\"eye_distance\":48.5,\"in_frame\":true,\"sharpness\":150.0,\"yaw\":-0.125},"
              "\"reject\":null,\"score\":0.8999999761581421,"
              "\"timings\":{\"detect_ms\":12.5,\"embed_ms\":20.0,\"liveness_ms\":3.0}}");
}

// A refused face keeps its detection and quality fields. Stages not reached print as null or
// false, and their timings print as 0.0.
TEST(AnalysisJson, RefusedFacesShowReasonAndMissingStages) {
    Analysis too_far = accepted_face();
    too_far.reject = RejectReason::TooFar;
    too_far.liveness.reset();
    too_far.embedding.reset();
    too_far.liveness_ms = 0.0f;
    too_far.embed_ms = 0.0f;
    const std::string far_text = to_json_text(analysis_to_json(too_far));
    EXPECT_NE(far_text.find("\"embedded\":false,\"liveness\":null,"), std::string::npos) << far_text;
    EXPECT_NE(far_text.find("\"reject\":\"too_far\""), std::string::npos) << far_text;
    EXPECT_NE(far_text.find("\"timings\":{\"detect_ms\":12.5,\"embed_ms\":0.0,\"liveness_ms\":0.0}"),
              std::string::npos)
        << far_text;

    // A spoof refusal comes after liveness, so the score is still printed even though no embedding
    // exists.
    Analysis spoof = accepted_face();
    spoof.reject = RejectReason::Spoof;
    spoof.liveness = 0.25f;
    spoof.embedding.reset();
    const std::string spoof_text = to_json_text(analysis_to_json(spoof));
    EXPECT_NE(spoof_text.find("\"embedded\":false,\"liveness\":0.25,"), std::string::npos) << spoof_text;
    EXPECT_NE(spoof_text.find("\"reject\":\"spoof\""), std::string::npos) << spoof_text;
}

// The substring lengths, 30 and then 31, cut the text right after the bbox array. The second cut
// also keeps the following comma and quote.
TEST(AnalysisJson, BoxValuesRoundHalfAwayWithoutClamping) {
    Analysis a = accepted_face();
    // 10.5 gives 11 and -0.4 gives -0.0, keeping its sign. 99.49999 gives 99, and 640 stays 640
    // with no limit to a frame size.
    a.face.bbox = {10.5f, -0.4f, 99.49999f, 640.0f};
    EXPECT_EQ(to_json_text(analysis_to_json(a)).substr(0, 30), "{\"bbox\":[11.0,-0.0,99.0,640.0]");
    // -2.5 gives -3 and 0.49999997, the float just below one half, gives 0. -700.5 gives -701, and
    // 2.5 gives 3.
    a.face.bbox = {-2.5f, 0.49999997f, -700.5f, 2.5f};
    EXPECT_EQ(to_json_text(analysis_to_json(a)).substr(0, 31), "{\"bbox\":[-3.0,0.0,-701.0,3.0],\"");
}

// Every non-finite float prints as null without removing its key. Booleans stay as they are, and
// embedded stays true because the embedding is still present.
TEST(AnalysisJson, NonFiniteValuesBecomeNullWithoutChangingTheShape) {
    const float nan = std::nanf("");
    const float inf = INFINITY;
    Analysis a = accepted_face();
    a.face.bbox = {nan, inf, 1.0f, -inf};
    a.face.score = nan;
    a.quality = {nan, inf, nan, false};
    a.liveness = inf;
    a.detect_ms = nan;
    a.liveness_ms = inf;
    a.embed_ms = nan;
    EXPECT_EQ(to_json_text(analysis_to_json(a)),
              "{\"bbox\":[null,null,1.0,null],\"embedded\":true,\"liveness\":null,"
              "\"quality\":{\"eye_distance\":null,\"in_frame\":false,\"sharpness\":null,\"yaw\":null},"
              "\"reject\":null,\"score\":null,\"timings\":{\"detect_ms\":null,\"embed_ms\":null,\"liveness_ms\":null}}");
}

}  // namespace
}  // namespace korvo
