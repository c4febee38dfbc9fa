#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "face_cli.h"

namespace korvo {
namespace {

namespace fs = std::filesystem;
using test::faces_path;
using test::korvo;

// Videos made from still photos; the gallery holds obama, enrolled from other photos than the video's.
class VideoCommands : public ::testing::Test {
protected:
    void enroll_obama() {
        const auto r = korvo(gallery, {"enroll", "--user", "obama", "--image", faces_path("obama/obama.jpg").string(),
                                       "--image", faces_path("obama/obama2.jpg").string()});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    fs::path video(const std::string& name, const std::vector<test::Still>& stills) {
        const fs::path out = dir / (name + ".mp4");
        test::make_video(out, stills);
        return out;
    }
    test::RunResult identify(const fs::path& source, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"identify", "--source", source.string(), "--width", "640", "--height", "480"};
        args.insert(args.end(), extra.begin(), extra.end());
        return korvo(gallery, args);
    }

    test::TempDir dir;
    fs::path gallery = dir / "gallery.json";
    // Photos whose faces stay large and frontal enough in a 640x480 frame.
    fs::path obama = faces_path("obama/obama_small.jpg");
    fs::path stranger = faces_path("nicolas_cage/img3.jpeg");
    fs::path nobody = faces_path("noface/view.jpg");
};

const std::string identified_obama = R"({"event":"identified","liveness":#,"score":#,"user_id":"obama"})";

TEST_F(VideoCommands, IdentifiesAnEnrolledPersonOnceAndNoStranger) {
    enroll_obama();
    const auto known = identify(video("obama", {{obama, 3.0}}));
    ASSERT_EQ(known.status, 0) << known.err;
    const auto lines = test::lines_of(known.out);
    ASSERT_EQ(lines.size(), 1u) << known.out;
    EXPECT_EQ(test::json_shape(lines[0]), identified_obama);

    const auto other = identify(video("stranger", {{stranger, 3.0}}));
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(other.out, "");
}

TEST_F(VideoCommands, VerboseFrameLinesComeBeforeTheReport) {
    enroll_obama();
    const auto r = identify(video("obama", {{obama, 3.0}}), {"--verbose"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = test::lines_of(r.out);
    ASSERT_GE(lines.size(), 4u) << r.out;
    const std::string head = R"({"best":{"score":#,"user_id":"obama"},"event":"frame","main":{"bbox":[#,#,#,#],)";
    const std::string tail = R"(}},"total_ms":#})";
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string shape = test::json_shape(lines[i]);
        EXPECT_EQ(shape.substr(0, head.size()), head) << lines[i];
        ASSERT_GT(shape.size(), tail.size());
        EXPECT_EQ(shape.substr(shape.size() - tail.size()), tail) << lines[i];
    }
    EXPECT_EQ(test::json_shape(lines[3]), identified_obama);
    EXPECT_EQ(test::lines_with(r.out, "identified").size(), 1u) << r.out;
}

TEST_F(VideoCommands, ConfirmAndCooldownDecideHowOftenAUserIsReported) {
    enroll_obama();
    // Each part lasts long enough for several analysed frames even on a slow (sanitizer) build.
    const auto twice = video("twice", {{obama, 3.0}, {nobody, 2.0}, {obama, 3.0}});
    const struct {
        std::vector<std::string> options;
        std::size_t reports;
    } cases[] = {
        {{"--confirm", "0"}, 0},
        {{"--confirm", "1", "--cooldown-secs", "60"}, 1},
        {{"--cooldown-secs", "0"}, 2},
    };
    for (const auto& c : cases) {
        const auto r = identify(twice, c.options);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(test::lines_of(r.out).size(), c.reports) << c.options[1] << "\n" << r.out;
    }
}

TEST_F(VideoCommands, EmptyGalleryWarnsAndNeverReports) {
    const auto r = identify(video("obama", {{obama, 1.0}}), {"--verbose"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::lines_with(r.err, "WARN korvo_face: gallery is empty; every face will be unknown").size(), 1u)
        << r.err;
    const auto lines = test::lines_of(r.out);
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) EXPECT_EQ(line.rfind(R"({"best":null,"event":"frame",)", 0), 0u) << line;
}

TEST_F(VideoCommands, StopsQuietlyWhenTheReaderOfItsOutputGoesAway) {
    enroll_obama();
    const fs::path clip = video("long", {{obama, 6.0}});
    const auto r = test::run_program(
        {"bash", "-c", "\"$0\" \"$@\" | head -n 1; exit \"${PIPESTATUS[0]}\"", KORVO_BINARY, "--models",
         test::models_dir().string(), "--gallery", gallery.string(), "identify", "--verbose", "--source", clip.string()},
        {"NO_COLOR=1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::lines_of(r.out).size(), 1u) << r.out;
    for (const auto& line : test::lines_of(r.err)) EXPECT_NE(line.rfind("error: ", 0), 0u) << r.err;
}

TEST_F(VideoCommands, CameraEnrolmentGuidesAndCollectsSamples) {
    const auto clip = video("enrol", {{nobody, 1.5}, {obama, 3.0}});
    const auto r = korvo(gallery, {"enroll", "--user", "obama", "--source", clip.string(), "--samples", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    // ffmpeg shares standard error and may still complain about its closed pipe after the tool has
    // exited: only the lines up to the "enrolled" event are the collection's.
    std::vector<std::string> guidance;
    for (const auto& line : test::lines_of(r.err)) {
        if (line.find("korvo_face: enrolled") != std::string::npos) break;
        if (line.find("korvo_face:") == std::string::npos) guidance.push_back(line);
    }
    EXPECT_EQ(guidance, (std::vector<std::string>{"look at the camera; move your head slightly between samples",
                                                  "no face in view", "sample 1/3", "sample 2/3", "sample 3/3"}))
        << r.err;
    EXPECT_EQ(test::lines_with(r.err, "enrolled user=obama templates=3").size(), 1u) << r.err;
}

TEST_F(VideoCommands, CameraEnrolmentWithNothingToCollectFails) {
    const auto clip = video("short", {{obama, 1.0}});
    for (const auto& option : {std::vector<std::string>{"--samples", "0"}, {"--timeout-secs", "0"}}) {
        std::vector<std::string> args{"enroll", "--user", "obama", "--source", clip.string()};
        args.insert(args.end(), option.begin(), option.end());
        const auto r = korvo(gallery, args);
        EXPECT_EQ(r.status, 2) << option[0] << "\n" << r.err;
        EXPECT_EQ(test::lines_with(r.err, "enrollment failed: no usable samples").size(), 1u) << r.err;
        EXPECT_TRUE(test::lines_with(r.err, "sample ").empty()) << r.err;
        EXPECT_FALSE(fs::exists(gallery));
    }
}

}  // namespace
}  // namespace korvo
