/*
 * Tests how korvo-face finds its model directory and what it checks before loading models. run_in
 * starts the binary in a chosen working directory without --models. With it, the tests show that a
 * "models" directory there is used (a symlink counts), that a plain file named models is passed
 * over for the installed path, and that --models replaces both. The other tests use the korvo
 * helper to check that a damaged gallery fails before any model loads, that --min-liveness 0 lifts
 * the spoof rejection, and that enroll with images never asks for the camera.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "face_cli.h"

namespace korvo {
namespace {

namespace fs = std::filesystem;
using test::faces_path;

// korvo-face run in `cwd` without --models, so the model directory is looked up from there.
test::RunResult run_in(const fs::path& cwd, const std::vector<std::string>& args) {
    std::vector<std::string> argv{KORVO_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    // NO_COLOR keeps the log lines free of colour codes, so err can be compared as plain text.
    return test::run_program(argv, {"NO_COLOR=1"}, cwd);
}

TEST(Dispatch, ModelDirectoryIsModelsInTheWorkingDirectoryElseTheInstalledOne) {
    const std::string installed_miss =
        "error: model not found: /usr/share/selvaran/face-models/yunet.onnx (install selvaran-face-models, or run "
        "scripts/fetch-models.sh in a checkout)\n";
    // The expected message names the installed directory, so this test only means something where
    // that directory is absent.
    ASSERT_FALSE(fs::exists("/usr/share/selvaran/face-models")) << "this test needs a machine without the package";
    const std::string image = faces_path("obama/obama.jpg").string();

    test::TempDir none;
    const auto missing = run_in(none.path(), {"inspect", image});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, installed_miss);
    EXPECT_EQ(missing.out, "");

    test::TempDir file;
    // A regular file named models is not a directory. The lookup falls through to the installed
    // path and gives the same error as having no models entry.
    test::write_file(file / "models", "not a directory");
    const auto passed_over = run_in(file.path(), {"--gallery", "g.json", "inspect", image});
    EXPECT_EQ(passed_over.status, 1);
    EXPECT_EQ(passed_over.err, installed_miss);

    test::TempDir link;
    // A symlink to the real model directory counts as the models directory, and inspect then
    // prints one line for the photo.
    fs::create_directory_symlink(test::models_dir(), link / "models");
    const auto linked = run_in(link.path(), {"inspect", image});
    EXPECT_EQ(linked.status, 0) << linked.err;
    EXPECT_EQ(test::lines_of(linked.out).size(), 1u);

    // inspect gets no image here. The test still requires err to begin with the model error for
    // the path given by --models.
    const auto given = run_in(link.path(), {"--models", (link / "nowhere").string(), "inspect"});
    EXPECT_EQ(given.status, 1);
    EXPECT_EQ(given.err.rfind("error: model not found: " + (link / "nowhere" / "yunet.onnx").string() + " (", 0), 0u)
        << given.err;
}

TEST(Dispatch, DamagedGalleryStopsBeforeAnyModelIsLoaded) {
    test::TempDir dir;
    test::write_file(dir / "g.json", "{not json");
    // The video source does not exist either. The gallery's json error must come first, with no
    // "models loaded" line before it.
    const auto r = test::korvo(dir / "g.json", {"identify", "--source", (dir / "none.mp4").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("error: json: ", 0), 0u) << r.err;
    EXPECT_TRUE(test::lines_with(r.err, "models loaded").empty()) << r.err;
}

TEST(Dispatch, MinLivenessReplacesTheLoadedMinimum) {
    test::TempDir dir;
    // A photo of a photo: its live probability is far below 0.8.
    const std::string spoof = faces_path("kit_harington/john2.jpeg").string();
    const auto strict = test::korvo(dir / "g.json", {"inspect", spoof});
    ASSERT_EQ(strict.status, 0) << strict.err;
    EXPECT_NE(strict.out.find("\"reject\":\"spoof\""), std::string::npos) << strict.out;
    // With the minimum set to 0, the same photo is embedded instead of being rejected as a spoof.
    const auto off = test::korvo(dir / "g.json", {"--min-liveness", "0", "inspect", spoof});
    ASSERT_EQ(off.status, 0) << off.err;
    EXPECT_NE(off.out.find("\"embedded\":true"), std::string::npos) << off.out;
}

TEST(Dispatch, EnrollWithImagesNeverOpensTheCamera) {
    test::TempDir dir;
    // --source names a path that does not exist and --samples 0 asks for no camera samples.
    // Success with one template shows that only the image was used.
    const auto r = test::korvo(dir / "g.json", {"enroll", "--user", "obama", "--source", (dir / "no-camera").string(),
                                                "--samples", "0", "--image", faces_path("obama/obama.jpg").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("look at the camera"), std::string::npos) << r.err;
    EXPECT_EQ(test::lines_with(r.err, "enrolled user=obama templates=1").size(), 1u) << r.err;
}

}  // namespace
}  // namespace korvo
