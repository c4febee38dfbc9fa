/*
 * Tests the ffmpeg capture source in two layers: the pure ffmpeg_arguments builder, whose command
 * lines are compared whole or at fixed positions, and FfmpegSource itself run against a
 * StandInFfmpeg script that the test drives with text commands ("frames", "bytes", "exit") and
 * that reports its pid and the arguments it received. The fixture snapshots the open descriptors
 * in SetUp, and TearDown expects the same set and no live or unreaped child, so every FfmpegSource
 * must be destroyed before its test ends. Failures are checked by FaceError kind and by value or
 * full display text.
 */
#include "capture/ffmpeg_source.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/error.h"
#include "stand_in_ffmpeg.h"

namespace korvo {
namespace {

using test::StandInFfmpeg;
using Args = std::vector<std::string>;

// Taken from StandInFfmpeg so that every frame read has exactly the byte count of
// test::frame_text(i).
constexpr std::uint32_t W = StandInFfmpeg::frame_width;
constexpr std::uint32_t H = StandInFfmpeg::frame_height;

TEST(FfmpegArguments, CameraAndFileCommandLines) {
    // The camera form has 19 items: it adds "-f v4l2", the frame rate and "-video_size" before the
    // input.
    EXPECT_EQ(ffmpeg_arguments("/dev/video0", 640, 480, 30),
              (Args{"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "v4l2", "-framerate", "30",
                    "-video_size", "640x480", "-i", "/dev/video0", "-vf", "scale=640:480", "-pix_fmt", "rgb24",
                    "-f", "rawvideo", "-"}));
    // The file form has 14 items, with "-re" in place of the camera options and no frame rate. The
    // width and height go into the scale filter as plain decimals: the largest uint32 and a zero
    // height pass through unchecked, and the space in the source stays inside one item.
    EXPECT_EQ(ffmpeg_arguments("clip one.mp4", 4294967295u, 0, 30),
              (Args{"-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-i", "clip one.mp4", "-vf",
                    "scale=4294967295:0", "-pix_fmt", "rgb24", "-f", "rawvideo", "-"}));
}

// The choice of form is a case-sensitive byte-prefix test on "/dev/video", not a path check:
// "/dev/video" alone counts, while "./dev/video0" and other v4l paths do not.
TEST(FfmpegArguments, OnlyTheExactByteOfPrefixDevVideoMakesACamera) {
    struct Case {
        std::string source;
        bool camera;
    };
    const Case cases[] = {
        {"/dev/video0", true},
        {"/dev/video", true},  // exactly the 10 bytes of the prefix
        {"/dev/videoanything/else", true},
        {"/dev/vide", false},
        {"/DEV/VIDEO0", false},
        {"video0", false},
        {"/dev/v4l/by-id/usb-cam-video-index0", false},
        {"./dev/video0", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        const Args args = ffmpeg_arguments(c.source, 320, 240, 15);
        // Index 4 is the first item where the two forms differ, and the source sits at index 11
        // (camera) or 6 (file), so the size and these two positions together pin down which form
        // was built.
        ASSERT_EQ(args.size(), c.camera ? 19u : 14u);
        EXPECT_EQ(args[4], c.camera ? "-f" : "-re");
        EXPECT_EQ(args[c.camera ? 11 : 6], c.source);
    }
}

TEST(FfmpegArguments, FrameRateReachesOnlyTheCameraCommandLine) {
    EXPECT_EQ(ffmpeg_arguments("rtsp://host/stream", 64, 48, 1), ffmpeg_arguments("rtsp://host/stream", 64, 48, 60));
    Args one = ffmpeg_arguments("/dev/video2", 64, 48, 1);
    Args sixty = ffmpeg_arguments("/dev/video2", 64, 48, 60);
    EXPECT_EQ(one[7], "1");
    EXPECT_EQ(sixty[7], "60");
    // Index 7 is the value after "-framerate"; after overwriting it the whole vectors must match,
    // so no other item depends on the rate.
    one[7] = sixty[7];
    EXPECT_EQ(one, sixty);
}

// Every scenario with a real child ends with the child reaped and our pipe end closed.
class FfmpegSourceTest : public ::testing::Test {
protected:
    void SetUp() override { fds_before_ = test::open_fds(); }
    // Both checks run after the test body, once each FfmpegSource in it has been destroyed.
    void TearDown() override {
        EXPECT_TRUE(test::no_children()) << "ffmpeg left running or unreaped";
        EXPECT_EQ(test::open_fds(), fds_before_) << "descriptor leaked";
    }
    std::set<int> fds_before_;
};

TEST_F(FfmpegSourceTest, ChildGetsTheArgumentVectorUnchangedWithoutAShell) {
    StandInFfmpeg stand_in;
    // The second source holds a semicolon, "$HOME" and quotes, which a shell would split or
    // expand; matching ffmpeg_arguments item for item shows each one arrived as a single argv
    // entry. Each pass's src is destroyed before the next open.
    for (const std::string source : {"/dev/video0", "my clip; echo $HOME 'x'.mp4"}) {
        SCOPED_TRACE(source);
        FfmpegSource src = FfmpegSource::open(source, 640, 480, 25);
        stand_in.started();
        EXPECT_EQ(stand_in.arguments(), ffmpeg_arguments(source, 640, 480, 25));
    }
}

TEST_F(FfmpegSourceTest, ChildStartsWithDefaultSigpipeAndOnlyItsEndOfThePipe) {
    StandInFfmpeg stand_in;
    // What cli_main does, plus a blocked signal that must not reach ffmpeg either.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_pipe {};
    // The parent ignores SIGPIPE and blocks SIGUSR1 only around open, so anything the child shows
    // of these came from the parent at spawn time and open must reset it.
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
    sigset_t usr1, old_mask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask), 0);

    // Taken just before open so that test::new_fd can single out the pipe's read end.
    const std::set<int> before = test::open_fds();
    FfmpegSource src = FfmpegSource::open("x.mp4", W, H, 30);
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    const int read_end = test::new_fd(before, test::open_fds());
    const pid_t pid = stand_in.started();
    struct stat ours {};
    ASSERT_EQ(::fstat(read_end, &ours), 0);
    // Both ends of a pipe share one inode, and /proc shows them as "pipe:[inode]", so this name
    // also matches any copy of our read end in the child.
    const std::string pipe_name = "pipe:[" + std::to_string(ours.st_ino) + "]";
    const std::string child_fds = "/proc/" + std::to_string(pid) + "/fd";
    auto fd_target = [&](const std::string& fd) {
        std::error_code ec;
        return std::filesystem::read_symlink(child_fds + "/" + fd, ec).string();
    };
    auto pipe_ends = [&] {
        int count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(child_fds)) {
            if (fd_target(entry.path().filename().string()) == pipe_name) ++count;
        }
        return count;
    };
    // The script reports its pid through a brief redirection of its standard output; once that is
    // undone it waits for commands and stays put. A copy of our read end in the child would never
    // go away.
    EXPECT_TRUE(test::eventually([&] { return fd_target("1") == pipe_name && pipe_ends() == 1; }))
        << "standard output " << fd_target("1") << ", " << pipe_ends() << " descriptors on the pipe";

    // bash ignores a few signals of its own; SIGPIPE is not one of them.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    int seen = 0;
    while (std::getline(status, line)) {
        if (line.rfind("SigIgn:", 0) == 0) {
            ++seen;
            // SigIgn is a hex mask in which bit SIGPIPE-1 marks an ignored SIGPIPE.
            EXPECT_EQ(std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << line;
        } else if (line.rfind("SigBlk:", 0) == 0) {
            ++seen;
            // Any blocked signal, including the SIGUSR1 blocked above, would show as a nonzero
            // SigBlk.
            EXPECT_EQ(std::stoull(line.substr(7), nullptr, 16), 0u) << line;
        }
    }
    // Both lines must be found, or the checks above would have passed by never running.
    EXPECT_EQ(seen, 2);
    // Standard input and error must point where ours do.
    for (const char* fd : {"0", "2"}) {
        EXPECT_EQ(fd_target(fd), std::filesystem::read_symlink(std::string("/proc/self/fd/") + fd).string())
            << "standard stream " << fd << " is not inherited";
    }
}

TEST_F(FfmpegSourceTest, WholeFramesThenEndOfStreamWhateverTrails) {
    struct Case {
        int frames;
        std::string trailing;
    };
    // Trailing bytes shorter than a frame, with or without whole frames before them, end the
    // stream quietly rather than raising an error.
    const Case cases[] = {{0, ""}, {3, ""}, {3, "12345"}, {0, "1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.frames) + " frames + '" + c.trailing + "'");
        StandInFfmpeg stand_in;
        FfmpegSource src = FfmpegSource::open("x.mp4", W, H, 30);
        std::string line = "frames";
        for (int i = 1; i <= c.frames; ++i) line += " " + std::to_string(i);
        stand_in.send(line);
        if (!c.trailing.empty()) stand_in.send("bytes " + c.trailing);
        stand_in.send("exit");
        for (int i = 1; i <= c.frames; ++i) {
            std::optional<Frame> frame = src.read_frame();
            ASSERT_TRUE(frame.has_value()) << "frame " << i;
            EXPECT_EQ(frame->cols, W);
            EXPECT_EQ(frame->rows, H);
            EXPECT_EQ(std::string(frame->data.begin(), frame->data.end()), test::frame_text(i));
        }
        EXPECT_FALSE(src.read_frame().has_value());
        EXPECT_FALSE(src.read_frame().has_value()) << "an ended stream stays ended";
    }
}

TEST_F(FfmpegSourceTest, ReadFailureIsAnIoError) {
    StandInFfmpeg stand_in;
    const std::set<int> before = test::open_fds();
    FfmpegSource src = FfmpegSource::open("x.mp4", W, H, 30);
    // A non-blocking pipe with nothing in it is the one read failure a test can provoke.
    const int read_end = test::new_fd(before, test::open_fds());
    // The script has written nothing yet, so a non-blocking read fails at once with EAGAIN, which
    // read_frame must report as FaceError::Kind::Io carrying os_error_text(EAGAIN).
    ASSERT_EQ(::fcntl(read_end, F_SETFL, O_NONBLOCK), 0);
    try {
        src.read_frame();
        ADD_FAILURE() << "no error";
    } catch (const FaceError& e) {
        EXPECT_EQ(e.kind(), FaceError::Kind::Io);
        EXPECT_EQ(e.value(), os_error_text(EAGAIN));
    }
}

TEST_F(FfmpegSourceTest, ReleasingKillsARunningChildAndReapsAnEndedOne) {
    for (bool ended : {false, true}) {
        StandInFfmpeg stand_in;
        FfmpegSource src = FfmpegSource::open("x.mp4", W, H, 30);
        const pid_t pid = stand_in.started();
        if (ended) {
            stand_in.send("exit");
            EXPECT_FALSE(src.read_frame().has_value());
        }
        // Moving twice leaves src and moved empty; only the destruction of `released` may kill and
        // reap the child, and exactly once. With ended false the child still runs and must be
        // killed; with ended true it has exited and must only be reaped.
        FfmpegSource moved = std::move(src);
        { FfmpegSource released = std::move(moved); }
        EXPECT_TRUE(test::reaped(pid));  // the stand-in never exits on its own unless told
    }
}

TEST_F(FfmpegSourceTest, MissingOrUnusableFfmpegIsACaptureError) {
    struct Case {
        bool script_present;
        const char* display;
    };
    const Case cases[] = {
        {false, "capture: spawn ffmpeg: No such file or directory (os error 2)"},
        {true, "capture: spawn ffmpeg: Permission denied (os error 13)"},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        // A file without execute permission fails the spawn with EACCES; no file at all gives
        // ENOENT.
        if (c.script_present) test::write_file(dir / "ffmpeg", "#!/bin/sh\n");  // not executable
        test::ScopedPath path(dir.path().string());
        try {
            FfmpegSource::open("/dev/video0", 640, 480, 30);
            ADD_FAILURE() << "no error";
        } catch (const FaceError& e) {
            EXPECT_EQ(e.kind(), FaceError::Kind::Capture);
            // The display text is "capture: spawn ffmpeg: " followed by the system message and
            // "(os error N)".
            EXPECT_STREQ(e.what(), c.display);
        }
    }
}

TEST_F(FfmpegSourceTest, EmptyOrUnallocatableFrameSizeIsRefusedBeforeFfmpegStarts) {
    StandInFfmpeg stand_in;
    const std::string empty = " is empty: width and height must be at least 1";
    // The bound is width * height * 3 bytes per frame.
    const std::string too_large = " is too large: one frame may hold at most 536870912 bytes";
    const struct {
        std::uint32_t width;
        std::uint32_t height;
        const std::string& why;
    } refused[] = {
        // A frame without bytes would never be read from the pipe: an endless stream of them.
        {0, 360, empty},
        {640, 0, empty},
        {0, 0, empty},
        {4294967295u, 4294967295u, too_large},
        {2854344542u, 2154230017u, too_large},  // x 3 wraps around 64 bits to 26 bytes
        {65536, 65536, too_large},
        {178956971, 1, too_large},  // 3 bytes over the bound
    };
    for (const auto& c : refused) {
        const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
        SCOPED_TRACE(size);
        try {
            FfmpegSource::open("/dev/video0", c.width, c.height, 30);
            ADD_FAILURE() << "no error";
        } catch (const FaceError& e) {
            EXPECT_EQ(e.kind(), FaceError::Kind::Capture);
            EXPECT_EQ(e.value(), "frame size " + size + c.why);
        }
        // No child after each refusal shows the size check runs before spawning.
        EXPECT_TRUE(test::no_children()) << "ffmpeg was started";
    }
    // The largest frame that fits the bound still starts.
    FfmpegSource src = FfmpegSource::open("x.mp4", 178956970, 1, 30);
    stand_in.started();
}

}  // namespace
}  // namespace korvo
