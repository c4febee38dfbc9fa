// The fields and the order of what the commands print and log, checked value for value against an
// independent source of each value (the frame line, the inspect line, the arguments ffmpeg got).
#include <gtest/gtest.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "capture/ffmpeg_source.h"
#include "capture/stand_in_ffmpeg.h"
#include "face_cli.h"

namespace korvo {
namespace {

namespace fs = std::filesystem;
using test::korvo;
using test::photo;

std::vector<std::string> enroll_args(const std::string& user, const std::vector<std::string>& photos) {
    std::vector<std::string> args{"enroll", "--user", user};
    for (const auto& p : photos) args.insert(args.end(), {"--image", p});
    return args;
}

// The number token that follows `key` (a quoted key with its colon) at or after `from`.
std::string number_after(const std::string& line, const std::string& key, std::size_t from = 0) {
    const std::size_t at = line.find(key, from);
    if (at == std::string::npos) return "<no " + key + ">";
    const std::size_t begin = at + key.size();
    return line.substr(begin, line.find_first_of(",}", begin) - begin);
}

// The index of the first line that ends with `tail`, or the number of lines.
std::size_t index_of_line_ending(const std::vector<std::string>& lines, const std::string& tail) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].size() >= tail.size() && lines[i].compare(lines[i].size() - tail.size(), tail.size(), tail) == 0) {
            return i;
        }
    }
    return lines.size();
}

TEST(IdentifyOutput, IdentifiedCarriesTheScoreAndLivenessOfItsFrame) {
    test::TempDir dir;
    const fs::path gallery = dir / "gallery.json";
    ASSERT_EQ(korvo(gallery, enroll_args("obama", {photo("obama/obama.jpg")})).status, 0);

    // A still photo as the source is a stream of one frame.
    const auto r =
        korvo(gallery, {"identify", "--verbose", "--confirm", "1", "--source", photo("obama/obama_small.jpg")});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = test::lines_of(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    const std::string score = number_after(lines[0], R"("best":{"score":)");
    const std::string liveness = number_after(lines[0], R"("liveness":)", lines[0].find(R"("main":{)"));
    ASSERT_NE(score, liveness) << "the fixture must tell the two fields apart";
    EXPECT_EQ(lines[1], R"({"event":"identified","liveness":)" + liveness + R"(,"score":)" + score +
                            R"(,"user_id":"obama"})");
}

TEST(InspectOutput, AFailedCropComesAfterTheImagesLineAndNamesItsKind) {
    const struct {
        const char* name;
        void (*block)(const fs::path& crops);
        const char* error;
    } cases[] = {
        {"a regular file where the crop folder goes", [](const fs::path& crops) { test::write_file(crops, "x"); },
         "error: io: "},
        {"a folder where the crop file goes",
         [](const fs::path& crops) { fs::create_directories(crops / "obama.png"); },
         "error: image: "},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        const fs::path crops = dir / "crops";
        c.block(crops);
        const auto r = korvo(dir / "g.json", {"inspect", "--save-aligned", crops.string(), photo("obama/obama.jpg")});
        EXPECT_EQ(r.status, 1) << c.name;
        const auto lines = test::lines_of(r.out);
        ASSERT_EQ(lines.size(), 1u) << c.name << "\n" << r.out;
        EXPECT_EQ(lines[0].rfind(R"({"faces":1,"image":")" + photo("obama/obama.jpg") + R"(","main":{"bbox":)", 0), 0u)
            << c.name << "\n" << lines[0];
        const auto errors = test::lines_with(r.err, "error: ");
        ASSERT_EQ(errors.size(), 1u) << c.name << "\n" << r.err;
        EXPECT_EQ(errors[0].rfind(c.error, 0), 0u) << c.name << "\n" << errors[0];
    }
}

class EnrollOutput : public ::testing::Test {
protected:
    test::TempDir dir;
    fs::path gallery = dir / "gallery.json";
};

TEST_F(EnrollOutput, SamplesDisagreeNamesTheKeptAndTheTotal) {
    // Two photos of one man and three of others: the two agree with the mean, the three do not.
    const auto r = korvo(gallery, enroll_args("obama", {photo("obama/obama.jpg"), photo("obama/obama2.jpg"),
                                                        photo("biden/biden.jpg"), photo("kit_harington/john1.jpeg"),
                                                        photo("alex_lacamoire/img1.jpg")}));
    EXPECT_EQ(r.status, 2) << r.err;
    const auto lines = test::lines_of(r.err);
    const std::size_t warning = index_of_line_ending(
        lines, " WARN korvo_face: samples disagree with each other; discarding enrollment kept=2 total=5");
    ASSERT_LT(warning, lines.size()) << r.err;
    ASSERT_LT(warning + 1, lines.size()) << r.err;
    EXPECT_EQ(lines[warning + 1], "enrollment failed: no usable samples");
    EXPECT_FALSE(fs::exists(gallery));
}

// Shortest text that reads back as the same 32-bit float, from the widened value the JSON printed.
std::string float32_text(const std::string& widened) {
    const float value = static_cast<float>(std::strtod(widened.c_str(), nullptr));
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

TEST_F(EnrollOutput, FaceRejectedShowsTheLivenessAsA32BitFloat) {
    // A minimum above 1 refuses every face for liveness; inspect prints the same probability widened.
    const std::string image = photo("obama/obama.jpg");
    const auto inspected = korvo(gallery, {"--min-liveness", "2", "inspect", image});
    ASSERT_EQ(inspected.status, 0) << inspected.err;
    ASSERT_NE(inspected.out.find(R"("reject":"spoof")"), std::string::npos) << inspected.out;
    const std::string widened = number_after(inspected.out, R"("liveness":)");
    const std::string liveness = float32_text(widened);
    ASSERT_NE(liveness, widened) << "the fixture must tell the two widths apart";
    ASSERT_EQ(liveness.find('e'), std::string::npos) << liveness;
    ASSERT_NE(liveness.find('.'), std::string::npos) << liveness;

    const auto r = korvo(gallery, {"--min-liveness", "2", "enroll", "--user", "obama", "--image", image});
    EXPECT_EQ(r.status, 2) << r.err;
    const auto lines = test::lines_of(r.err);
    EXPECT_LT(index_of_line_ending(lines, " WARN korvo_face: face rejected image=" + image +
                                              " reject=Some(Spoof) liveness=Some(" + liveness + ")"),
              lines.size())
        << r.err;
}

TEST_F(EnrollOutput, TheDuplicateCheckComparesTheMeanOfTheSamples) {
    ASSERT_EQ(korvo(gallery, enroll_args("obama", {photo("obama/obama.jpg")})).status, 0);
    // All three samples of each case agree with their mean; the last one alone points the other way.
    const struct {
        const char* user;
        std::vector<std::string> photos;
        int status;
    } cases[] = {
        {"barack", {photo("obama/obama2.jpg"), photo("obama/obama3.jpg"), photo("nicolas_cage/img3.jpeg")}, 3},
        {"joe", {photo("biden/biden.jpg"), photo("biden/biden2.jpg"), photo("obama/obama3.jpg")}, 0},
    };
    for (const auto& c : cases) {
        // Each case against the gallery that holds obama alone.
        const fs::path copy = dir / (std::string(c.user) + ".json");
        fs::copy_file(gallery, copy);
        const auto r = korvo(copy, enroll_args(c.user, c.photos));
        EXPECT_EQ(r.status, c.status) << c.user << "\n" << r.err;
        EXPECT_TRUE(test::lines_with(r.err, "samples disagree").empty()) << c.user << "\n" << r.err;
    }
}

TEST_F(EnrollOutput, EnrolledIsLoggedBeforeAFailedSave) {
    // A folder that is not empty in the place of the temporary file the save writes first.
    fs::create_directories(dir / "gallery.json.tmp" / "taken");
    const auto r = korvo(gallery, enroll_args("obama", {photo("obama/obama.jpg")}));
    EXPECT_EQ(r.status, 1) << r.err;
    const auto lines = test::lines_of(r.err);
    const std::size_t enrolled = index_of_line_ending(lines, " INFO korvo_face: enrolled user=obama templates=1");
    ASSERT_LT(enrolled, lines.size()) << r.err;
    ASSERT_EQ(enrolled + 2, lines.size()) << r.err;
    EXPECT_EQ(lines.back().rfind("error: io: ", 0), 0u) << r.err;
    EXPECT_FALSE(fs::exists(gallery));
}

TEST_F(EnrollOutput, WithoutSourceOrImagesTheDefaultCameraIsRead) {
    test::StandInFfmpeg ffmpeg;
    ffmpeg.send("exit");  // no frame: the stream ends at once
    const auto r = korvo(gallery, {"enroll", "--user", "obama"});
    EXPECT_EQ(r.status, 2) << r.err;
    ffmpeg.started();
    EXPECT_EQ(ffmpeg.arguments(), ffmpeg_arguments("/dev/video0", 640, 480, 30));
    EXPECT_EQ(test::lines_with(r.err, "enrollment failed: no usable samples").size(), 1u) << r.err;
}

}  // namespace
}  // namespace korvo
