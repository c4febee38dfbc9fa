#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "camera_run.h"
#include "face_cli.h"

namespace korvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::CameraRun;
using test::faces_path;
using test::korvo;

// identify and camera enrolment through the binary. The camera is the stand-in ffmpeg showing
// photos at the test's pace; one case plays a real video through the real ffmpeg. The gallery
// holds obama, enrolled from other photos than the one the camera shows.
class VideoCommands : public ::testing::Test {
protected:
    void enroll_obama() {
        const auto r = korvo(gallery, {"enroll", "--user", "obama", "--image", faces_path("obama/obama.jpg").string(),
                                       "--image", faces_path("obama/obama2.jpg").string()});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    struct Run {
        int status = -1;
        std::vector<std::string> lines;
        std::string err;
    };
    // identify --verbose, shown one frame at a time, each once the frame line of the one before has
    // come: every frame is analysed, in order, none dropped. Then the stream ends.
    Run identify_frame_by_frame(const std::vector<std::string>& shown, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args{"identify", "--verbose"};
        args.insert(args.end(), extra.begin(), extra.end());
        CameraRun camera(gallery, args, pictures);
        Run run;
        for (const auto& key : shown) {
            camera.show(key);
            for (bool frame_line = false; !frame_line;) {
                const auto line = camera.next_line();
                if (!line) {
                    ADD_FAILURE() << "standard output ended early\n" << camera.err();
                    return run;
                }
                run.lines.push_back(*line);
                frame_line = line->find(R"("event":"frame")") != std::string::npos;
            }
        }
        camera.end_stream();
        while (const auto line = camera.next_line()) run.lines.push_back(*line);
        run.status = camera.wait();
        run.err = camera.err();
        EXPECT_FALSE(camera.ffmpeg_left());
        return run;
    }

    test::TempDir dir;
    fs::path gallery = dir / "gallery.json";
    // Photos whose faces stay large and frontal enough in a 640x480 frame.
    fs::path obama = faces_path("obama/obama_small.jpg");
    CameraRun::Pictures pictures{{"obama", obama},
                                 {"stranger", faces_path("nicolas_cage/img3.jpeg")},
                                 {"nobody", faces_path("noface/view.jpg")}};
};

const std::string identified_obama = R"({"event":"identified","liveness":#,"score":#,"user_id":"obama"})";

std::size_t count_with(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(text) != std::string::npos;
    }));
}

TEST_F(VideoCommands, RealFfmpegPlaysAVideoInWhichAnEnrolledPersonIsReportedOnce) {
    enroll_obama();
    const fs::path clip = dir / "obama.mp4";
    test::make_video(clip, {{obama, 3.0}});
    const auto r = korvo(gallery, {"identify", "--source", clip.string(), "--width", "640", "--height", "480"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = test::lines_of(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_EQ(test::json_shape(lines[0]), identified_obama);
}

TEST_F(VideoCommands, AStrangerIsMatchedButNeverReported) {
    enroll_obama();
    const Run r = identify_frame_by_frame(std::vector<std::string>(5, "stranger"));
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.lines.size(), 5u);
    for (const auto& line : r.lines) {
        EXPECT_EQ(test::json_shape(line).rfind(R"({"best":{"score":#,"user_id":"obama"},"event":"frame",)", 0), 0u)
            << line;
    }
}

TEST_F(VideoCommands, VerboseFrameLinesComeBeforeTheReport) {
    enroll_obama();
    const Run r = identify_frame_by_frame(std::vector<std::string>(4, "obama"));
    ASSERT_EQ(r.status, 0) << r.err;
    const auto& lines = r.lines;
    ASSERT_GE(lines.size(), 4u);
    const std::string head = R"({"best":{"score":#,"user_id":"obama"},"event":"frame","main":{"bbox":[#,#,#,#],)";
    const std::string tail = R"(}},"total_ms":#})";
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string shape = test::json_shape(lines[i]);
        EXPECT_EQ(shape.substr(0, head.size()), head) << lines[i];
        ASSERT_GT(shape.size(), tail.size());
        EXPECT_EQ(shape.substr(shape.size() - tail.size()), tail) << lines[i];
    }
    EXPECT_EQ(test::json_shape(lines[3]), identified_obama);
    EXPECT_EQ(count_with(lines, "identified"), 1u);
}

TEST_F(VideoCommands, ConfirmAndCooldownDecideHowOftenAUserIsReported) {
    enroll_obama();
    // Two streaks of obama, broken by a frame without a face.
    std::vector<std::string> twice(5, "obama");
    twice.push_back("nobody");
    twice.insert(twice.end(), 5, "obama");
    const struct {
        std::vector<std::string> options;
        std::size_t reports;
    } cases[] = {
        {{"--confirm", "0"}, 0},
        {{"--confirm", "1", "--cooldown-secs", "60"}, 1},
        {{"--cooldown-secs", "0"}, 2},
    };
    for (const auto& c : cases) {
        const Run r = identify_frame_by_frame(twice, c.options);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(count_with(r.lines, R"("event":"frame")"), twice.size());
        EXPECT_EQ(count_with(r.lines, R"("event":"identified")"), c.reports) << c.options[1];
        EXPECT_EQ(r.lines.size(), twice.size() + c.reports) << "a line that is neither";
    }
}

TEST_F(VideoCommands, EmptyGalleryWarnsAndNeverReports) {
    const Run r = identify_frame_by_frame(std::vector<std::string>(3, "obama"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::lines_with(r.err, "WARN korvo_face: gallery is empty; every face will be unknown").size(), 1u)
        << r.err;
    EXPECT_EQ(r.lines.size(), 3u);
    for (const auto& line : r.lines) EXPECT_EQ(line.rfind(R"({"best":null,"event":"frame",)", 0), 0u) << line;
}

// The reader takes the first line and goes while the face stays in view at 30 frames per second:
// without --verbose the next line would not come for a long while (the same user, the cooldown).
TEST_F(VideoCommands, StopsQuietlyWhenTheReaderOfItsOutputGoesAway) {
    enroll_obama();
    for (const bool verbose : {true, false}) {
        SCOPED_TRACE(verbose ? "--verbose" : "reports only");
        std::vector<std::string> args{"identify"};
        if (verbose) args.push_back("--verbose");
        CameraRun camera(gallery, args, pictures);
        camera.keep_showing("obama", 33ms);
        ASSERT_TRUE(camera.next_line().has_value()) << camera.err();
        camera.close_output();
        EXPECT_EQ(camera.wait(10s), 0) << camera.err();
        EXPECT_FALSE(camera.ffmpeg_left());
        for (const auto& line : test::lines_of(camera.err())) EXPECT_NE(line.rfind("error: ", 0), 0u) << camera.err();
    }
}

TEST_F(VideoCommands, TerminationSignalStopsFfmpegAndLeavesTheGalleryAsItWas) {
    enroll_obama();
    const std::string before = test::read_file(gallery);
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* under_way;  // on standard error, or the first line of standard output if empty
        int signal;
        test::ToolStart start = {};
    } cases[] = {
        {"identify", {"identify"}, "", SIGTERM},
        // Finished, this enrolment would add barack to the gallery.
        {"enroll", {"enroll", "--user", "barack", "--force", "--samples", "5"}, "sample 1/5", SIGINT},
        // The terminal closed, or the ssh session dropped.
        {"identify", {"identify"}, "", SIGHUP},
        // SIGQUIT's default action dumps core: not of the tool, here.
        {"identify", {"identify"}, "", SIGQUIT, {.core_files = false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.signal));
        CameraRun camera(gallery, c.args, pictures, c.start);
        camera.keep_showing("obama", 33ms);
        if (*c.under_way) {
            camera.wait_for_err(c.under_way);
        } else {
            ASSERT_TRUE(camera.next_line().has_value()) << camera.err();
        }
        camera.signal(c.signal);
        // Killed by the signal itself, not exited with 128 + N: only then does a shell loop or make
        // that runs the tool stop too.
        EXPECT_EQ(camera.wait(10s), -c.signal) << camera.err();
        EXPECT_FALSE(camera.ffmpeg_left());
        EXPECT_EQ(test::read_file(gallery), before);
        EXPECT_TRUE(test::lines_with(camera.err(), "korvo_face: enrolled").empty()) << camera.err();
    }
}

// A signal ignored when the tool starts (SIGHUP under nohup, SIGINT of a background job of a
// script) stays ignored: frames go on being analysed after it, while the other signals still stop
// the tool and its ffmpeg.
TEST_F(VideoCommands, ASignalIgnoredAtStartStaysIgnored) {
    enroll_obama();
    const struct {
        const char* ignored;
        int signal;
    } cases[] = {{"HUP", SIGHUP}, {"INT", SIGINT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ignored);
        CameraRun camera(gallery, {"identify", "--verbose"}, pictures, {.ignored = {c.ignored}});
        camera.show("obama");
        ASSERT_TRUE(camera.next_line().has_value()) << camera.err();
        camera.signal(c.signal);
        for (int frame = 0; frame < 2; ++frame) {
            camera.show("obama");
            ASSERT_TRUE(camera.next_line().has_value()) << camera.err();
        }
        camera.signal(SIGTERM);
        EXPECT_EQ(camera.wait(10s), -SIGTERM) << camera.err();
        EXPECT_FALSE(camera.ffmpeg_left());
    }
}

// A frame of no bytes is never read from ffmpeg's pipe: without the refusal identify would spin on
// empty frames forever, and enrol until its time limit.
TEST_F(VideoCommands, ZeroWidthOrHeightIsRefusedAndEndsTheRun) {
    const struct {
        std::vector<std::string> args;
        const char* size;
    } cases[] = {
        {{"identify", "--source", "clip.mp4", "--width", "0", "--height", "360"}, "0x360"},
        {{"enroll", "--user", "obama", "--height", "0"}, "640x0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        CameraRun camera(gallery, c.args, {});
        EXPECT_EQ(camera.wait(10s), 1) << camera.err();
        EXPECT_EQ(test::lines_with(camera.err(), std::string("error: capture: frame size ") + c.size +
                                                     " is empty: width and height must be at least 1")
                      .size(),
                  1u)
            << camera.err();
        EXPECT_FALSE(camera.ffmpeg_left());
        EXPECT_FALSE(fs::exists(gallery));
    }
}

TEST_F(VideoCommands, CameraEnrolmentGuidesAndCollectsSamples) {
    CameraRun camera(gallery, {"enroll", "--user", "obama", "--samples", "3"}, pictures);
    camera.keep_showing("nobody", 100ms);
    camera.wait_for_err("no face in view");
    camera.keep_showing("obama", 100ms);
    ASSERT_EQ(camera.wait(), 0) << camera.err();
    EXPECT_FALSE(camera.ffmpeg_left());
    std::vector<std::string> guidance;
    for (const auto& line : test::lines_of(camera.err())) {
        if (line.find("korvo_face:") == std::string::npos) guidance.push_back(line);
    }
    EXPECT_EQ(guidance, (std::vector<std::string>{"look at the camera; move your head slightly between samples",
                                                  "no face in view", "sample 1/3", "sample 2/3", "sample 3/3"}))
        << camera.err();
    EXPECT_EQ(test::lines_with(camera.err(), "enrolled user=obama templates=3").size(), 1u) << camera.err();
}

// A camera that stalls: ffmpeg runs on and sends nothing more. The time limit ends the collection,
// and ffmpeg is stopped although the reader thread is still waiting for its next frame.
TEST_F(VideoCommands, CameraThatStallsAfterTwoSamplesEnrolsThemAndLeavesNoFfmpeg) {
    // The time limit ends the run on the stalled camera; it leaves room for two analyses under load.
    CameraRun camera(gallery, {"enroll", "--user", "obama", "--samples", "5", "--timeout-secs", "6"}, pictures);
    camera.show("obama");
    camera.wait_for_err("sample 1/5");
    std::this_thread::sleep_for(400ms);  // past the least gap between two samples
    camera.show("obama");
    camera.wait_for_err("sample 2/5");
    ASSERT_EQ(camera.wait(), 0) << camera.err();
    EXPECT_FALSE(camera.ffmpeg_left());
    EXPECT_EQ(test::lines_with(camera.err(), "enrolled user=obama templates=2").size(), 1u) << camera.err();
}

TEST_F(VideoCommands, CameraEnrolmentWithNothingToCollectFails) {
    const struct {
        std::vector<std::string> options;
        bool face_in_view;
    } cases[] = {
        {{"--samples", "0"}, true},
        {{"--timeout-secs", "0"}, true},
        {{"--timeout-secs", "1"}, false},  // a camera that never sends a frame
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options[0] + " " + c.options[1]);
        std::vector<std::string> args{"enroll", "--user", "obama"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        CameraRun camera(gallery, args, pictures);
        if (c.face_in_view) camera.keep_showing("obama", 33ms);
        EXPECT_EQ(camera.wait(), 2) << camera.err();
        EXPECT_FALSE(camera.ffmpeg_left());
        EXPECT_EQ(test::lines_with(camera.err(), "enrollment failed: no usable samples").size(), 1u) << camera.err();
        EXPECT_TRUE(test::lines_with(camera.err(), "sample ").empty()) << camera.err();
        EXPECT_FALSE(fs::exists(gallery));
    }
}

}  // namespace
}  // namespace korvo
