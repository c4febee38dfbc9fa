#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "capture/ffmpeg_source.h"
#include "stand_in_ffmpeg.h"

namespace korvo {
namespace {

using test::StandInFfmpeg;

constexpr std::uint32_t W = StandInFfmpeg::frame_width;
constexpr std::uint32_t H = StandInFfmpeg::frame_height;

std::string text_of(const Frame& frame) { return std::string(frame.data.begin(), frame.data.end()); }

// Each scenario ends with ffmpeg reaped and its pipe closed, which the reader must have done before
// it closed the channel: the checks run right after the consumer has seen the close.
class ReaderThreadTest : public ::testing::Test {
protected:
    void SetUp() override { fds_before_ = test::open_fds(); }

    FrameReceiver start() {
        FrameReceiver receiver = FfmpegSource::spawn_reader(FfmpegSource::open("x.mp4", W, H, 30));
        note_started();
        return receiver;
    }

    void note_started() {
        pid_ = stand_in_.started();
        // The script's standard output is ffmpeg's pipe, except for the moments in which it
        // redirects a builtin of its own (as it reports its pid).
        ASSERT_TRUE(test::eventually([&] {
            pipe_ = test::fd_target(pid_, STDOUT_FILENO);
            return pipe_.rfind("pipe:", 0) == 0;
        }));
    }

    void expect_closed_and_cleaned_up(FrameReceiver& receiver) {
        Frame out;
        EXPECT_EQ(receiver.receive(out), ReceiveStatus::Closed);
        expect_cleaned_up();
    }

    void expect_cleaned_up() {
        EXPECT_TRUE(test::reaped(pid_));
        EXPECT_TRUE(test::no_children());
        EXPECT_FALSE(test::fd_open_to(pipe_)) << "pipe not closed";
        // The thread itself may still be on its way out, and under UBSan its last steps may hold a
        // descriptor for a moment (the sanitizer probes memory through a pipe of its own).
        EXPECT_TRUE(test::eventually([&] { return test::open_fds() == fds_before_; })) << "descriptor leaked";
    }

    StandInFfmpeg stand_in_;
    std::set<int> fds_before_;
    pid_t pid_ = -1;
    std::string pipe_;  // ffmpeg's standard output, the pipe the reader reads
};

std::string received_text(FrameReceiver& receiver) {
    Frame out;
    if (receiver.receive(out) != ReceiveStatus::Received) return "<closed>";
    EXPECT_EQ(out.cols, W);
    EXPECT_EQ(out.rows, H);
    return text_of(out);
}

TEST_F(ReaderThreadTest, ConsumerBackInTimeSeesEveryFrameInOrder) {
    FrameReceiver receiver = start();
    for (int i = 1; i <= 5; ++i) {
        stand_in_.send("frames " + std::to_string(i));
        EXPECT_EQ(received_text(receiver), test::frame_text(i));
    }
    stand_in_.send("exit");
    expect_closed_and_cleaned_up(receiver);
}

TEST_F(ReaderThreadTest, SlowConsumerGetsTheFirstFrameReadAfterItsLastReceive) {
    FrameReceiver receiver = start();
    stand_in_.send("frames 1");
    EXPECT_EQ(received_text(receiver), test::frame_text(1));
    stand_in_.send("frames 2 3 4");
    stand_in_.send("exit");
    // Once ffmpeg is reaped the reader has offered every frame and closed the channel.
    ASSERT_TRUE(test::eventually([&] { return test::reaped(pid_); }));
    EXPECT_EQ(received_text(receiver), test::frame_text(2));
    expect_closed_and_cleaned_up(receiver);
}

TEST_F(ReaderThreadTest, IdleConsumerFindsOnlyTheFirstFrame) {
    FrameReceiver receiver = start();
    stand_in_.send("frames 1 2 3 4 5");
    stand_in_.send("exit");
    ASSERT_TRUE(test::eventually([&] { return test::reaped(pid_); }));
    EXPECT_EQ(received_text(receiver), test::frame_text(1));
    expect_closed_and_cleaned_up(receiver);
}

TEST_F(ReaderThreadTest, SourceEndingBeforeAnyWholeFrameClosesTheChannel) {
    FrameReceiver receiver = start();
    stand_in_.send("bytes 123");
    stand_in_.send("exit");
    expect_closed_and_cleaned_up(receiver);
}

// The stand-in never exits by itself and, sent nothing more, never writes again: the reader thread
// stays blocked in its read, as on a stalled camera.
TEST_F(ReaderThreadTest, DroppedReceiverKillsAndReapsFfmpegAtOnceThenTheReaderEnds) {
    for (const bool after_a_frame : {false, true}) {
        SCOPED_TRACE(after_a_frame ? "after a frame" : "before any frame");
        FrameReceiver receiver = start();
        if (after_a_frame) {
            stand_in_.send("frames 1");
            EXPECT_EQ(received_text(receiver), test::frame_text(1));
        }
        { FrameReceiver gone = std::move(receiver); }
        EXPECT_TRUE(test::reaped(pid_)) << "still running after the drop";
        // Its read now sees the end of the stream; it closes the pipe on its way out.
        EXPECT_TRUE(test::eventually([&] { return !test::fd_open_to(pipe_); }));
        EXPECT_TRUE(test::eventually([&] { return test::open_fds() == fds_before_; }));
        EXPECT_TRUE(test::no_children());
    }
}

TEST_F(ReaderThreadTest, ReadFailureEndsTheStreamSilently) {
    const std::set<int> before = test::open_fds();
    FfmpegSource source = FfmpegSource::open("x.mp4", W, H, 30);
    const int read_end = test::new_fd(before, test::open_fds());
    note_started();
    stand_in_.send("frames 1");
    pollfd readable{read_end, POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 30000), 1);
    // Frame 1 is read whole; the read after it fails with EAGAIN instead of waiting.
    ASSERT_EQ(::fcntl(read_end, F_SETFL, O_NONBLOCK), 0);
    testing::internal::CaptureStderr();
    FrameReceiver receiver = FfmpegSource::spawn_reader(std::move(source));
    EXPECT_EQ(received_text(receiver), test::frame_text(1));
    Frame out;
    EXPECT_EQ(receiver.receive(out), ReceiveStatus::Closed);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    expect_cleaned_up();
}

TEST_F(ReaderThreadTest, ThreadThatCannotStartKillsFfmpegThenEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "fast");
    const std::filesystem::path pid_file = stand_in_.dir() / "child-pid";
    EXPECT_DEATH(
        {
            FfmpegSource source = FfmpegSource::open("x.mp4", W, H, 30);
            std::ofstream(pid_file) << stand_in_.started();
            // No thread can get a stack this large.
            pthread_attr_t huge;
            pthread_attr_init(&huge);
            pthread_attr_setstacksize(&huge, std::size_t{1} << 62);
            pthread_setattr_default_np(&huge);
            FfmpegSource::spawn_reader(std::move(source));
        },
        "failed to spawn thread: Resource temporarily unavailable \\(os error 11\\)");
    const pid_t pid = std::stoi(test::read_file(pid_file));
    // Reaped by the dying process itself; left alive, it would wait for commands forever.
    EXPECT_TRUE(test::reaped(pid));
}

}  // namespace
}  // namespace korvo
