// The capture against the real ffmpeg program: these tests need it on PATH and fail without it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "capture/ffmpeg_source.h"
#include "stand_in_ffmpeg.h"

namespace korvo {
namespace {

constexpr std::uint32_t W = 32;
constexpr std::uint32_t H = 16;
constexpr int FRAMES = 5;

// Five 64x48 frames, red above blue, stored losslessly; the capture scales them to 32x16.
class RealFfmpegTest : public ::testing::Test {
protected:
    void SetUp() override {
        video_ = (dir_ / "red-over-blue.nut").string();
        const test::RunResult made = test::run_program(
            {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
             "color=c=red:s=64x24:r=10:d=0.5[a];color=c=blue:s=64x24:r=10:d=0.5[b];[a][b]vstack[out0]", "-c:v",
             "rawvideo", "-pix_fmt", "rgb24", video_});
        ASSERT_EQ(made.status, 0) << "cannot make the test video with ffmpeg: " << made.err;
        fds_before_ = test::open_fds();
    }
    void TearDown() override {
        EXPECT_TRUE(test::no_children()) << "ffmpeg left running or unreaped";
        // A reader thread on its way out may hold a sanitizer's descriptor for a moment.
        EXPECT_TRUE(test::eventually([&] { return test::open_fds() == fds_before_; })) << "descriptor leaked";
    }

    // Row-major, three interleaved bytes per pixel in red, green, blue order: the top half is red
    // and the bottom half blue (rows next to the seam may be blended by the scaler).
    static void expect_red_over_blue(const Frame& frame) {
        ASSERT_EQ(frame.cols, W);
        ASSERT_EQ(frame.rows, H);
        ASSERT_EQ(frame.data.size(), std::size_t{W} * H * 3);
        for (std::uint32_t y : {0u, 5u, 10u, 15u}) {
            for (std::uint32_t x : {0u, 17u, 31u}) {
                const std::uint8_t* px = &frame.data[(std::size_t{y} * W + x) * 3];
                const bool top = y < H / 2;
                EXPECT_NEAR(px[0], top ? 255 : 0, 4) << x << "," << y;
                EXPECT_NEAR(px[1], 0, 4) << x << "," << y;
                EXPECT_NEAR(px[2], top ? 0 : 255, 4) << x << "," << y;
            }
        }
    }

    test::TempDir dir_;
    std::string video_;
    std::set<int> fds_before_;
};

TEST_F(RealFfmpegTest, ReadsEveryFrameAtTheRequestedSizeThenEnds) {
    FfmpegSource source = FfmpegSource::open(video_, W, H, 30);
    for (int i = 0; i < FRAMES; ++i) {
        std::optional<Frame> frame = source.read_frame();
        ASSERT_TRUE(frame.has_value()) << "frame " << i;
        expect_red_over_blue(*frame);
    }
    EXPECT_FALSE(source.read_frame().has_value());
}

TEST_F(RealFfmpegTest, ReaderThreadDeliversFramesThenClosesAfterReapingFfmpeg) {
    FrameReceiver receiver = FfmpegSource::spawn_reader(FfmpegSource::open(video_, W, H, 30));
    Frame frame;
    int received = 0;
    while (receiver.receive(frame) == ReceiveStatus::Received) {
        ++received;
        expect_red_over_blue(frame);
    }
    // A consumer that is always waiting can still lose a frame to the slot, never gain one.
    EXPECT_GE(received, 1);
    EXPECT_LE(received, FRAMES);
    EXPECT_TRUE(test::no_children());
}

TEST_F(RealFfmpegTest, InputFfmpegCannotOpenIsAnEmptyStreamWithItsOwnMessage) {
    const std::string missing = (dir_ / "no-such-clip.mp4").string();
    testing::internal::CaptureStderr();
    {
        FfmpegSource source = FfmpegSource::open(missing, W, H, 30);
        EXPECT_FALSE(source.read_frame().has_value());
    }
    EXPECT_NE(testing::internal::GetCapturedStderr().find("no-such-clip.mp4"), std::string::npos)
        << "ffmpeg's standard error does not reach ours";
}

}  // namespace
}  // namespace korvo
