/*
 * Tests collect_samples by feeding it scripted frames through a real frame channel. A feeder
 * thread offers the frames one at a time, and a fake analyser maps each frame to a scripted
 * outcome. The tests then check the samples returned, the prompt and hint lines on standard error,
 * and how many frames were analysed. They cover hints printed only on change, the minimum gap
 * between samples, zero limits, and the timeout on a camera that sends nothing.
 */
#include "commands/camera_enrollment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace korvo {
namespace {

using namespace std::chrono_literals;

// What the fake pipeline sees in one frame.
enum class Seen { NoFace, Accepted, OutOfFrame, TooFar, Blurry, NotFrontal, Spoof };

// Accepted frames get the embedding {tag, 1}, where tag is the frame index, so a returned sample
// shows which frame it came from. A spoof also gets a low liveness value, as the real pipeline
// would have measured one.
std::optional<Analysis> analysis_of(Seen seen, float tag) {
    if (seen == Seen::NoFace) return std::nullopt;
    Analysis a;
    switch (seen) {
    case Seen::Accepted: a.embedding = Embedding{tag, 1.0f}; break;
    case Seen::OutOfFrame: a.reject = RejectReason::OutOfFrame; break;
    case Seen::TooFar: a.reject = RejectReason::TooFar; break;
    case Seen::Blurry: a.reject = RejectReason::Blurry; break;
    case Seen::NotFrontal: a.reject = RejectReason::NotFrontal; break;
    case Seen::Spoof: a.reject = RejectReason::Spoof; a.liveness = 0.1f; break;
    case Seen::NoFace: break;
    }
    return a;
}

// Runs collect_samples on scripted frames: frame i (cols = i) is analysed as script[i]; the
// feeder offers each frame once the previous one was taken, waiting `gap` in between, then
// closes the stream.
struct Collection {
    std::vector<Embedding> samples;
    std::string err;
    int analysed = 0;
};

// The channel receiver stays in this thread, and the sender moves into the feeder thread. The
// sender is released when the feeder returns, which ends the stream once every scripted frame has
// been offered.
Collection collect(const std::vector<Seen>& script, std::size_t wanted, std::uint64_t timeout_secs = 20,
                   std::chrono::milliseconds gap = 0ms) {
    auto [sender, receiver] = make_frame_channel();
    std::thread feeder([&script, gap, sender = std::move(sender)]() mutable {
        // Offers are retried every 1 ms while the channel is full, so each scripted frame is
        // delivered exactly once and in order. The loop stops early if the receiver closes.
        for (std::uint32_t i = 0; i < script.size(); ++i) {
            if (i > 0) std::this_thread::sleep_for(gap);
            OfferResult r;
            do {
                Frame f;
                f.cols = i;
                r = sender.offer(std::move(f));
                if (r == OfferResult::Full) std::this_thread::sleep_for(1ms);
            } while (r == OfferResult::Full);
            if (r == OfferResult::Closed) return;
        }
    });
    Collection c;
    // The prompt and hints go to standard error, so it is captured around collect_samples only.
    testing::internal::CaptureStderr();
    c.samples = collect_samples(
        receiver,
        [&](const Frame& frame) {
            ++c.analysed;
            // The frame's cols field carries its script index. at() throws if a frame arrives that
            // was never scripted.
            return analysis_of(script.at(frame.cols), static_cast<float>(frame.cols));
        },
        wanted, timeout_secs);
    c.err = testing::internal::GetCapturedStderr();
    { FrameReceiver dropped = std::move(receiver); }  // lets a feeder still offering see Closed
    feeder.join();
    return c;
}

// collect_samples prints this first on every run, even when it reads no frame.
const std::string prompt = "look at the camera; move your head slightly between samples\n";

TEST(CameraEnrollment, HintsArePrintedOnlyWhenTheyChange) {
    using S = Seen;
    const struct {
        const char* name;
        std::vector<Seen> script;
        std::string hints;
    } cases[] = {
        {"same reason five times", {S::TooFar, S::TooFar, S::TooFar, S::TooFar, S::TooFar}, "come closer\n"},
        {"alternating reasons", {S::TooFar, S::Blurry, S::TooFar}, "come closer\nhold still\ncome closer\n"},
        {"a sample does not reset the last hint", {S::NoFace, S::Accepted, S::NoFace}, "no face in view\nsample 1/5\n"},
        {"every hint text",
         {S::NoFace, S::OutOfFrame, S::TooFar, S::Blurry, S::NotFrontal, S::Spoof},
         "no face in view\ncenter your face in the camera\ncome closer\nhold still\nlook straight at the camera\n"
         "liveness check failed\n"},
    };
    for (const auto& c : cases) {
        const Collection got = collect(c.script, 5);
        EXPECT_EQ(got.err, prompt + c.hints) << c.name;
        // Five samples are never reached in these scripts, so every frame is analysed before the
        // closed stream ends the call.
        EXPECT_EQ(got.analysed, static_cast<int>(c.script.size())) << c.name << ": the stream end stops it";
    }
}

TEST(CameraEnrollment, SamplesAreAtLeastTheGapApart) {
    const std::vector<Seen> accepted(3, Seen::Accepted);
    // The frames come with no delay, so frames 1 and 2 fall inside MIN_SAMPLE_GAP after frame 0
    // and are dropped.
    const Collection quick = collect(accepted, 5);
    ASSERT_EQ(quick.samples.size(), 1u) << "faces right after an acceptance are dropped silently";
    EXPECT_EQ(quick.samples[0], (Embedding{0.0f, 1.0f})) << "the first acceptable face is taken at once";
    EXPECT_EQ(quick.err, prompt + "sample 1/5\n");

    // Frames spaced by more than the gap are all eligible. With two wanted, the call returns after
    // frames 0 and 1. Frame 2 then meets the dropped receiver and is never analysed.
    const Collection spaced = collect(accepted, 2, 20, MIN_SAMPLE_GAP + 50ms);
    EXPECT_EQ(spaced.samples, (std::vector<Embedding>{{0.0f, 1.0f}, {1.0f, 1.0f}}));
    EXPECT_EQ(spaced.err, prompt + "sample 1/2\nsample 2/2\n");
    EXPECT_EQ(spaced.analysed, 2) << "no frame is read once enough samples are held";

    // Good frames about 200 ms apart: only every other one may become a sample (3 of 5), every one
    // with half the gap. Counted, not timed; frames held up by load may let neighbours in twice,
    // which the count allows.
    const Collection steady = collect(std::vector<Seen>(5, Seen::Accepted), 5, 20, 200ms);
    EXPECT_EQ(steady.analysed, 5);
    EXPECT_GE(steady.samples.size(), 2u);
    EXPECT_LE(steady.samples.size(), 4u) << steady.err;
}

TEST(CameraEnrollment, ZeroSamplesOrZeroTimeoutReadsNoFrame) {
    const std::vector<Seen> accepted(2, Seen::Accepted);
    // Both a zero sample count and a zero timeout return before reading the channel, leaving only
    // the prompt on standard error.
    for (const auto& [wanted, timeout] : {std::pair<std::size_t, std::uint64_t>{0, 20}, {5, 0}}) {
        const Collection got = collect(accepted, wanted, timeout);
        EXPECT_TRUE(got.samples.empty());
        EXPECT_EQ(got.analysed, 0);
        EXPECT_EQ(got.err, prompt);
    }
}

TEST(CameraEnrollment, TimeLimitEndsTheWaitOnAStalledCamera) {
    auto [sender, receiver] = make_frame_channel();  // the sender stays open and never offers
    std::atomic<int> analysed{0};
    testing::internal::CaptureStderr();
    const auto samples = collect_samples(
        receiver, [&](const Frame&) { ++analysed; return std::optional<Analysis>(); }, 5, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), prompt);
    EXPECT_TRUE(samples.empty());
    EXPECT_EQ(analysed, 0);
}

}  // namespace
}  // namespace korvo
