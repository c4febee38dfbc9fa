/*
 * Tests the inspect command: aligned_crop_path is checked directly, and the rest runs the binary
 * through test::korvo, which gives its exit status, standard output and standard error. Each image
 * gives one JSON line on standard output, compared either whole or through test::json_shape
 * against a form with placeholders where the values vary. Crops asked for with --save-aligned are
 * checked for where they land, their PNG format and size, and for never overwriting an input
 * image. An error stops the run at the failing image but keeps the lines already printed.
 */
#include "commands/inspect.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "face_cli.h"
#include "frame/frame.h"

namespace korvo {
namespace {

namespace fs = std::filesystem;
using test::faces_path;
using test::korvo;

// The form of the inspect line of an image whose main face is accepted.
std::string accepted_shape(const fs::path& image) {
    return R"({"faces":i,"image":")" + image.string() +
           R"(","main":{"bbox":[#,#,#,#],"embedded":true,"liveness":#,)"
           R"("quality":{"eye_distance":#,"in_frame":true,"sharpness":#,"yaw":#},"reject":null,"score":#,)"
           R"("timings":{"detect_ms":#,"embed_ms":#,"liveness_ms":#}},"size":[i,i]})";
}

// The size is taken from the test's own decoding of the image, width (cols) before height (rows),
// so the tool's reported size is checked against Frame rather than against itself.
std::string size_suffix(const Frame& frame) {
    return ",\"size\":[" + std::to_string(frame.cols) + "," + std::to_string(frame.rows) + "]}";
}

// The size check comes first so the compare offset cannot wrap: for s "ab" and tail "xab" it
// returns false before compare is reached.
bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(AlignedCropPath, IsTheStemWithPngInTheCropDirectory) {
    const struct {
        const char* image;
        const char* crop;
    } cases[] = {
        {"photo.jpg", "out/photo.png"},
        {"dir/portrait.left.png", "out/portrait.left.png"},
        {"noext", "out/noext.png"},
        {"/abs/.hidden", "out/.hidden.png"},
        {"a/..", "out/face.png"},
        {"bad\xff.jpg", "out/bad\xef\xbf\xbd.png"},
    };
    // The stem keeps inner dots (portrait.left) and a leading dot (.hidden); a path with no stem,
    // as "a/..", falls back to face.png; an invalid UTF-8 byte becomes the replacement character
    // U+FFFD, whose bytes are EF BF BD.
    for (const auto& c : cases) EXPECT_EQ(aligned_crop_path("out", c.image), fs::path(c.crop)) << c.image;
}

TEST(Inspect, PrintsOneLinePerImageInOrder) {
    test::TempDir dir;
    const fs::path face = faces_path("obama/obama.jpg");
    const fs::path noface = faces_path("noface/view.jpg");
    const fs::path multi = faces_path("multi/obama_and_biden.jpg");
    const auto r = korvo(dir / "g.json", {"inspect", face.string(), noface.string(), multi.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = test::lines_of(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;

    EXPECT_EQ(test::json_shape(lines[0]), accepted_shape(face));
    // The shape hides the face count, so the exact count of 1 is checked on the raw line.
    EXPECT_EQ(lines[0].rfind("{\"faces\":1,", 0), 0u) << lines[0];
    EXPECT_TRUE(ends_with(lines[0], size_suffix(Frame::open(face)))) << lines[0];

    const Frame noface_frame = Frame::open(noface);
    EXPECT_EQ(lines[1], R"({"faces":0,"image":")" + noface.string() + R"(","main":null,"size":[)" +
                            std::to_string(noface_frame.cols) + "," + std::to_string(noface_frame.rows) + "]}");

    EXPECT_EQ(test::json_shape(lines[2]), accepted_shape(multi));
    // stoi reads the digits after the prefix and stops at the comma: {"faces":3,... gives 3. A
    // photo of two people must count at least 2 while main still describes a single face.
    EXPECT_GE(std::stoi(lines[2].substr(std::string("{\"faces\":").size())), 2) << lines[2];
    EXPECT_TRUE(ends_with(lines[2], size_suffix(Frame::open(multi)))) << lines[2];
    // The models load once per run, not once per image.
    EXPECT_EQ(test::lines_with(r.err, "models loaded ms=").size(), 1u) << r.err;
}

TEST(Inspect, RefusedFaceIsDescribedAndItsCropStillWritten) {
    test::TempDir dir;
    const fs::path small = dir / "small.png";
    // At 120 pixels the face is refused as too_far, so embedding and liveness are skipped, with
    // zero timings and null liveness, yet the crop is still written under the stem small.png.
    test::scale_photo(faces_path("obama/obama.jpg"), small, 120);
    const auto r = korvo(dir / "g.json", {"inspect", small.string(), "--save-aligned", (dir / "crops").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* part : {"\"embedded\":false,\"liveness\":null,", "\"reject\":\"too_far\",",
                             "\"embed_ms\":0.0,\"liveness_ms\":0.0}"}) {
        EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
    }
    EXPECT_TRUE(fs::exists(dir / "crops" / "small.png"));
}

TEST(Inspect, SaveAlignedWritesA112PixelRgbPngNamedAfterTheStem) {
    test::TempDir dir;
    const fs::path image = dir / "portrait.left.jpg";
    fs::copy_file(faces_path("biden/biden.jpg"), image);
    const fs::path crops = dir / "a" / "b";
    const auto r = korvo(dir / "g.json", {"inspect", "--save-aligned", crops.string(), image.string(),
                                          faces_path("noface/no_face.png").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // Only the image with a face leaves a crop; the nested directory a/b is created as needed.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(crops), fs::directory_iterator()),
              std::vector<fs::path>{crops / "portrait.left.png"})
        << "no crop for the image without a face";
    const std::string png = test::read_file(crops / "portrait.left.png");
    // A PNG starts with one byte and then "PNG"; in the IHDR chunk, bit depth sits at offset 24
    // and colour type at 25, so more than 26 bytes are needed to read both.
    ASSERT_GT(png.size(), 26u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    EXPECT_EQ(png[24], 8) << "8 bits per channel";
    EXPECT_EQ(png[25], 2) << "RGB colour type";
    const Frame crop = Frame::open(crops / "portrait.left.png");
    EXPECT_EQ(crop.cols, 112u);
    EXPECT_EQ(crop.rows, 112u);

    test::TempDir none;
    const auto r2 = korvo(none / "g.json", {"inspect", "--save-aligned", (none / "crops").string(),
                                             faces_path("noface/no_face.png").string()});
    ASSERT_EQ(r2.status, 0) << r2.err;
    // The crop directory is created only when a crop is actually written.
    EXPECT_FALSE(fs::exists(none / "crops")) << "no face, no crop directory";
}

// Each case fails at its first crop: the image's line is printed, the error names the crop and the
// image it would have replaced, and every photo keeps its bytes.
TEST(Inspect, ACropNeverReplacesAnInputImage) {
    const struct {
        const char* name;
        std::vector<const char*> images;
        const char* crops;
        const char* crop;   // named in the error
        const char* image;  // named in the error
    } cases[] = {
        {"the crop folder is the photo's own", {"photos/alex.png"}, "photos", "photos/alex.png", "photos/alex.png"},
        {"a later image has the crop's name", {"photos/x.jpg", "photos/x.png"}, "photos", "photos/x.png",
         "photos/x.png"},
        {"the crop folder links to the photo's", {"photos/alex.png"}, "link", "link/alex.png", "photos/alex.png"},
        // The link itself is another file; what it names is the photo.
        {"the crop is a link to the photo", {"photos/alex.png"}, "crops", "crops/alex.png", "photos/alex.png"},
    };
    for (const auto& c : cases) {
        // A fresh directory per case keeps one case's files and links from reaching the next.
        test::TempDir dir;
        fs::create_directory(dir / "photos");
        fs::copy_file(faces_path("alex_lacamoire/alex-lacamoire.png"), dir / "photos" / "alex.png");
        fs::copy_file(faces_path("biden/biden.jpg"), dir / "photos" / "x.jpg");
        fs::copy_file(faces_path("obama/obama.jpg"), dir / "photos" / "x.png");
        fs::create_directory_symlink("photos", dir / "link");
        fs::create_directory(dir / "crops");
        // The link target is relative to the link's own directory, crops, so it names
        // photos/alex.png.
        fs::create_symlink("../photos/alex.png", dir / "crops" / "alex.png");
        std::vector<std::string> args{"inspect", "--save-aligned", (dir / c.crops).string()};
        for (const char* image : c.images) args.push_back((dir / image).string());

        const auto r = korvo(dir / "g.json", args);
        EXPECT_EQ(r.status, 1) << c.name;
        // The first image's line is printed before its crop fails. In the later-image case the
        // crop of x.jpg would be photos/x.png, which is the second input, so a crop is checked
        // against every input, not only its own image.
        EXPECT_EQ(test::lines_of(r.out).size(), 1u) << c.name << "\n" << r.out;
        EXPECT_EQ(test::lines_with(r.err, "error: "),
                  std::vector<std::string>{"error: image: aligned crop " + (dir / c.crop).string() +
                                           " would replace the input image " + (dir / c.image).string()})
            << c.name;
        EXPECT_EQ(test::read_file(dir / "photos" / "alex.png"),
                  test::read_file(faces_path("alex_lacamoire/alex-lacamoire.png")))
            << c.name;
        EXPECT_EQ(test::read_file(dir / "photos" / "x.png"), test::read_file(faces_path("obama/obama.jpg"))) << c.name;
    }
}

TEST(Inspect, CropsOfTheSameStemReplaceEachOther) {
    test::TempDir dir;
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    fs::copy_file(faces_path("biden/biden.jpg"), dir / "a" / "x.jpg");
    fs::copy_file(faces_path("alex_lacamoire/alex-lacamoire.png"), dir / "b" / "x.png");
    // Both inputs have the stem x, so both crops go to a/x.png; neither input is a/x.png, so the
    // second crop replaces the first without an error.
    const auto r = korvo(dir / "g.json", {"inspect", "--save-aligned", (dir / "a").string(), (dir / "a" / "x.jpg").string(),
                                          (dir / "b" / "x.png").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::lines_of(r.out).size(), 2u) << r.out;
    EXPECT_EQ(Frame::open(dir / "a" / "x.png").cols, 112u);
    // The crop left is the second image's, byte for byte as that image alone gives it.
    const auto alone =
        korvo(dir / "g.json", {"inspect", "--save-aligned", (dir / "alone").string(), (dir / "b" / "x.png").string()});
    ASSERT_EQ(alone.status, 0) << alone.err;
    // Comparing with == inside EXPECT_TRUE prints only the message on failure, not the bytes of
    // both PNGs.
    EXPECT_TRUE(test::read_file(dir / "a" / "x.png") == test::read_file(dir / "alone" / "x.png"))
        << "a/x.png is not the crop of b/x.png";
}

TEST(Inspect, AnErrorKeepsTheEarlierLinesAndStopsThere) {
    test::TempDir dir;
    const auto r = korvo(dir / "g.json", {"inspect", faces_path("noface/view.jpg").string(),
                                          (dir / "missing.jpg").string(), faces_path("obama/obama.jpg").string()});
    // The missing second image ends the run with status 1: the first line stays, and the third
    // image is never read.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(test::lines_of(r.out).size(), 1u) << r.out;
    EXPECT_EQ(test::lines_with(r.err, "error: image: ").size(), 1u) << r.err;
}

TEST(Inspect, NoImagesStillLoadsTheModels) {
    test::TempDir dir;
    const auto r = korvo(dir / "g.json", {"inspect"});
    // With no images the run still succeeds and prints nothing, having loaded the models.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(test::lines_with(r.err, "models loaded ms=").size(), 1u) << r.err;
}

}  // namespace
}  // namespace korvo
