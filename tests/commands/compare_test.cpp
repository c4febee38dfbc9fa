/*
 * Tests the compare command of korvo-face end to end through the korvo helper, each run against a
 * gallery file in a fresh temporary directory. score_of checks that a run succeeded and printed
 * one number with four decimals, then parses it. The tests bound the scores for the same photo,
 * the same person and two different people, check that a photo without a face gives a notice
 * rather than an error, and check that a warning prints an odd path escaped on one line.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "face_cli.h"

namespace korvo {
namespace {

using test::faces_path;
using test::korvo;

// The printed score, after checking its form: four decimals and a line feed.
double score_of(const test::RunResult& r) {
    // These checks are EXPECT, not ASSERT, so a bad run still reaches stod, which throws on empty
    // or non-numeric output and fails the test that way.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(test::is_fixed_point_line(r.out, 4)) << r.out;
    return std::stod(r.out);
}

TEST(Compare, ScoresSamePhotoSamePersonAndStrangers) {
    test::TempDir dir;
    const auto g = dir / "g.json";
    const std::string obama = faces_path("obama/obama.jpg").string();
    const auto same = korvo(g, {"compare", obama, obama});
    score_of(same);
    // A photo compared with itself scores 1 up to rounding to four decimals, so 1.0000 and 0.9999
    // both pass.
    EXPECT_TRUE(same.out == "1.0000\n" || same.out == "0.9999\n") << same.out;

    // 0.4 is where these tests split the same person (above) from strangers (below).
    EXPECT_GT(score_of(korvo(g, {"compare", obama, faces_path("obama/obama2.jpg").string()})), 0.4);
    EXPECT_GT(score_of(korvo(g, {"compare", faces_path("biden/biden.jpg").string(),
                                 faces_path("biden/biden2.jpg").string()})),
              0.4);
    EXPECT_LT(score_of(korvo(g, {"compare", obama, faces_path("biden/biden.jpg").string()})), 0.4);
}

TEST(Compare, NoUsableFaceIsANoticeNotAnError) {
    test::TempDir dir;
    const std::string noface = faces_path("noface/view.jpg").string();
    const auto r = korvo(dir / "g.json", {"compare", noface, faces_path("obama/obama.jpg").string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // Only the first image lacks a face, so exactly one warning names it by its path.
    EXPECT_EQ(test::lines_with(r.err, "no face image=" + noface).size(), 1u) << r.err;
    const auto notice = test::lines_with(r.err, "no usable face");
    ASSERT_EQ(notice.size(), 1u) << r.err;
    EXPECT_EQ(notice[0], "no usable face in one of the images (see `inspect`)");

    const auto missing = korvo(dir / "g.json", {"compare", noface, (dir / "missing.png").string()});
    // missing.png does not exist. Status 1 and an "error: image: " line show that the second path
    // is still opened after the first had no face.
    EXPECT_EQ(missing.status, 1) << "the second image is opened even when the first has no face";
    EXPECT_EQ(test::lines_with(missing.err, "error: image: ").size(), 1u) << missing.err;
}

TEST(Compare, AWarningNamesAnOddPathOnOneLine) {
    test::TempDir dir;
    // The file name holds a line feed and an ESC [2K erase-line sequence. Printed raw, they would
    // split the warning line and reach the terminal.
    const auto grey = dir / "grey\nFORGED line\x1b[2K.png";
    std::filesystem::copy_file(faces_path("noface/no_face.png"), grey);
    const auto r = korvo(dir / "g.json", {"compare", grey.string(), faces_path("obama/obama.jpg").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto warnings = test::lines_with(r.err, "WARN korvo_face: no face image=");
    ASSERT_EQ(warnings.size(), 1u) << r.err;
    const std::string escaped = (dir / "grey\\nFORGED line\\u{1b}[2K.png").string();
    EXPECT_TRUE(warnings[0].ends_with(escaped)) << warnings[0];
    // FORGED may appear on only one line, the warning itself, and never on a line of its own.
    EXPECT_EQ(test::lines_with(r.err, "FORGED").size(), 1u) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
}

}  // namespace
}  // namespace korvo
