/*
 * Tests the enroll command with photos given as --image, through the EnrollFromImages fixture. The
 * fixture builds the argument list and keeps one gallery file in a fresh temporary directory for
 * each test. The tests check list output, the gallery file's bytes and the log lines on standard
 * error. They cover re-enrolment replacing the templates, refusal with status 3 when the face
 * already matches another user unless --force is given, escaping of a stored id in that refusal,
 * and status 2 or 1 with nothing written when no sample is usable or an image is missing.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "face_cli.h"

namespace korvo {
namespace {

namespace fs = std::filesystem;
using test::korvo;
using test::photo;

// Whether the text is exactly one list line of `user` with that many templates.
bool is_list_line(const std::string& text, const std::string& user, int templates) {
    // The expected form is user, tab, N templates, tab, enrolled_at= and then digits and one line
    // feed, for example "obama\t2 templates\tenrolled_at=17\n".
    const std::string head = user + "\t" + std::to_string(templates) + " templates\tenrolled_at=";
    // The size check demands at least one character after head besides the final line feed.
    if (text.rfind(head, 0) != 0 || text.size() < head.size() + 2 || text.back() != '\n') return false;
    // The first non-digit after head must be the last character, the line feed. So the timestamp
    // is all digits, and a list with a second line fails.
    return text.find_first_not_of("0123456789", head.size()) == text.size() - 1;
}

class EnrollFromImages : public ::testing::Test {
protected:
    test::RunResult enroll(const std::string& user, const std::vector<std::string>& photos,
                           std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"enroll", "--user", user};
        // Each photo becomes its own --image pair, in the given order.
        for (const auto& p : photos) args.insert(args.end(), {"--image", p});
        args.insert(args.end(), extra.begin(), extra.end());
        return korvo(gallery, args);
    }
    std::string list() { return korvo(gallery, {"list"}).out; }

    test::TempDir dir;
    fs::path gallery = dir / "gallery.json";
};

TEST_F(EnrollFromImages, EnrolsAndReEnrolmentReplaces) {
    auto r = enroll("obama", {photo("obama/obama.jpg"), photo("obama/obama2.jpg")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::lines_with(r.err, "enrolled user=obama templates=2").size(), 1u) << r.err;
    EXPECT_TRUE(is_list_line(list(), "obama", 2)) << list();

    // Re-enrolling with one photo leaves one template, not three.
    r = enroll("obama", {photo("obama/obama3.jpg")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(is_list_line(list(), "obama", 1)) << list();
}

TEST_F(EnrollFromImages, SameFaceUnderAnotherNameNeedsForce) {
    ASSERT_EQ(enroll("obama", {photo("obama/obama.jpg")}).status, 0);
    // The file's bytes are kept so that, after the refusal, the test can show nothing was
    // rewritten.
    const std::string before = test::read_file(gallery);

    const auto refused = enroll("barack", {photo("obama/obama2.jpg")});
    EXPECT_EQ(refused.status, 3);
    const auto message = test::lines_with(refused.err, "this face already matches");
    ASSERT_EQ(message.size(), 1u) << refused.err;
    const std::string head = "this face already matches `obama` (score ";
    const std::string tail = "); use --force to enroll anyway";
    ASSERT_EQ(message[0].rfind(head, 0), 0u) << message[0];
    ASSERT_GT(message[0].size(), head.size() + tail.size());
    EXPECT_EQ(message[0].substr(message[0].size() - tail.size()), tail);
    // The score between head and tail must have exactly three decimals. A line feed is appended
    // because is_fixed_point_line requires one.
    EXPECT_TRUE(test::is_fixed_point_line(
        message[0].substr(head.size(), message[0].size() - head.size() - tail.size()) + "\n", 3))
        << message[0];
    // The refusal is signalled by status 3 alone, with no "error:" line.
    EXPECT_EQ(refused.err.find("error:"), std::string::npos) << refused.err;
    EXPECT_EQ(test::read_file(gallery), before);

    const auto forced = enroll("barack", {photo("obama/obama2.jpg")}, {"--force"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    // The warning's score is checked only up to "score=0.", so it must lie below 1.
    EXPECT_EQ(test::lines_with(forced.err, "WARN korvo_face: enrolling a face that matches another user other=obama score=0.")
                  .size(),
              1u)
        << forced.err;
    EXPECT_EQ(test::lines_of(list()).size(), 2u);
}

// A stored id from a hand-edited file (or one saved before ids were checked) is shown escaped in
// the refusal: it can neither forge a log line nor send control sequences (ESC, or the C1 CSI) to
// the terminal.
TEST_F(EnrollFromImages, TheRefusalShowsAStoredIdEscaped) {
    ASSERT_EQ(enroll("obama", {photo("obama/obama.jpg")}).status, 0);
    std::string text = test::read_file(gallery);
    const std::string stored = R"("user_id":"obama")";
    ASSERT_NE(text.find(stored), std::string::npos);
    // The new id holds a JSON \n that would start a forged log line, then an ESC erase-line
    // sequence and U+009B, the C1 CSI. As JSON escapes, these load into the id as the raw
    // characters.
    text.replace(text.find(stored), stored.size(),
                 R"("user_id":"eve\n2026-01-01T00:00:00.000000Z  INFO korvo_face: )"
                 R"(removed user=obama\u001b[2K\u009b2K")");
    test::write_file(gallery, text);

    const auto refused = enroll("mallory", {photo("obama/obama2.jpg")});
    EXPECT_EQ(refused.status, 3);
    const auto message = test::lines_with(refused.err, "this face already matches");
    ASSERT_EQ(message.size(), 1u) << refused.err;
    EXPECT_EQ(message[0].rfind("this face already matches `eve\\n2026-01-01T00:00:00.000000Z  INFO korvo_face: "
                               "removed user=obama\\u{1b}[2K\\u{9b}2K` (score ",
                               0),
              0u)
        << message[0];
    EXPECT_EQ(refused.err.find('\x1b'), std::string::npos);
    // This is the UTF-8 encoding of U+009B. Its absence shows the C1 CSI was not written raw.
    EXPECT_EQ(refused.err.find("\xc2\x9b"), std::string::npos);
    EXPECT_EQ(test::lines_with(refused.err, "removed user").size(), 1u) << refused.err;  // the refusal itself
    EXPECT_EQ(test::read_file(gallery), text);
}

TEST_F(EnrollFromImages, WithoutUsableSamplesNothingIsWritten) {
    // Neither photo has a face, so there is one warning per photo, status 2, and no gallery file
    // is created.
    const auto none = enroll("ghost", {photo("noface/view.jpg"), photo("noface/no_face.png")});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(test::lines_with(none.err, "no face image=").size(), 2u) << none.err;
    EXPECT_EQ(test::lines_with(none.err, "enrollment failed: no usable samples").size(), 1u) << none.err;
    EXPECT_FALSE(fs::exists(gallery));

    // The missing middle image stops the run with status 1 even though the other two photos have
    // faces. There is no "enrolled" line and no file.
    const auto missing = enroll("obama", {photo("obama/obama.jpg"), (dir / "missing.jpg").string(),
                                          photo("obama/obama2.jpg")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(test::lines_with(missing.err, "error: image: ").size(), 1u) << missing.err;
    EXPECT_TRUE(test::lines_with(missing.err, "enrolled").empty()) << missing.err;
    EXPECT_FALSE(fs::exists(gallery));
}

}  // namespace
}  // namespace korvo
