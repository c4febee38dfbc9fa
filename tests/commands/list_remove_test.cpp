// list and remove end to end through the executable, on real gallery files.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace korvo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kAnn = R"({"user_id":"ann","templates":[[0.5,-0.25],[1.0]],"enrolled_at":1700000000})";
constexpr const char* kBob = R"({"user_id":"bob","templates":[[0.125]],"enrolled_at":1700000001})";
constexpr const char* kAnnAgain = R"({"user_id":"ann","templates":[],"enrolled_at":7})";

std::string gallery_of(const std::vector<std::string>& records) {
    std::string text = R"({"users":[)";
    for (std::size_t i = 0; i < records.size(); ++i) {
        text += (i == 0 ? "" : ",") + records[i];
    }
    return text + "]}";
}

class ListRemove : public ::testing::Test {
protected:
    test::RunResult run(std::vector<std::string> args, std::vector<std::string> env = {}) {
        args.insert(args.begin(), {KORVO_BINARY, "--gallery", gallery_.string()});
        env.insert(env.begin(), {"NO_COLOR=1", "SPDLOG_LEVEL=info"});
        return test::run_program(args, env, dir_.path());
    }

    void write_gallery(const std::string& text) { test::write_file(gallery_, text); }
    std::string gallery_text() { return test::read_file(gallery_); }

    test::TempDir dir_;
    fs::path gallery_ = dir_ / "gallery.json";
    fs::path temporary_ = dir_ / "gallery.json.tmp";
};

// Standard error with the leading UTC time stamp of each line ("2026-12-16T10:00:00.123456Z")
// replaced by "<T>"; a line that does not start with one is left as it is.
std::string with_stamps_masked(const std::string& err) {
    constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
    std::istringstream in(err);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        bool stamped = line.size() >= kShape.size();
        for (std::size_t i = 0; stamped && i < kShape.size(); ++i) {
            const char c = line[i];
            stamped = kShape[i] == 'd' ? (c >= '0' && c <= '9') : c == kShape[i];
        }
        out += (stamped ? "<T>" + line.substr(kShape.size()) : line) + "\n";
    }
    return out;
}

TEST_F(ListRemove, ListPrintsOneLinePerRecordInOrder) {
    write_gallery(gallery_of({kAnn, R"({"user_id":"tab\there","templates":[[]],"enrolled_at":0})", kBob, kAnnAgain,
                              R"({"user_id":"line\nfeed \u00e9","templates":[[1.0],[2.0],[3.0]],"enrolled_at":18446744073709551615})"}));
    const test::RunResult r = run({"list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "ann\t2 templates\tenrolled_at=1700000000\n"
              "tab\there\t1 templates\tenrolled_at=0\n"
              "bob\t1 templates\tenrolled_at=1700000001\n"
              "ann\t0 templates\tenrolled_at=7\n"
              "line\nfeed \u00e9\t3 templates\tenrolled_at=18446744073709551615\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(ListRemove, ListOfAnEmptyOrMissingGalleryPrintsNothing) {
    const test::RunResult missing = run({"list"});
    EXPECT_EQ(missing.status, 0);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "");
    EXPECT_FALSE(fs::exists(gallery_));

    write_gallery(R"({"users":[]})");
    const test::RunResult empty = run({"list"});
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, "");
}

// The gallery is loaded first for every command, so a damaged file stops each of them before
// anything else happens (no model is looked for: this checkout has none in its working directory).
TEST_F(ListRemove, DamagedGalleryStopsEveryCommand) {
    write_gallery(R"({"users":[)");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"list"}, {"remove", "ann"}, {"inspect", "x.png"}, {"compare", "a.png", "b.png"},
             {"enroll", "--user", "ann", "--image", "a.png"}, {"identify"}}) {
        const test::RunResult r = run(args);
        EXPECT_EQ(r.status, 1) << args.front();
        EXPECT_EQ(r.out, "") << args.front();
        EXPECT_THAT(r.err, StartsWith("error: json: ")) << args.front();
        EXPECT_THAT(r.err, Not(HasSubstr("models loaded"))) << args.front();
    }
    EXPECT_EQ(gallery_text(), R"({"users":[)");
}

TEST_F(ListRemove, RemoveDeletesEveryRecordOfTheUserInOneSave) {
    write_gallery(gallery_of({kAnn, kBob, kAnnAgain}));
    const test::RunResult r = run({"remove", "ann"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(with_stamps_masked(r.err), "<T>  INFO korvo_face: removed user=ann\n");
    EXPECT_EQ(gallery_text(), gallery_of({kBob}));

    const test::RunResult last = run({"remove", "bob"});
    EXPECT_EQ(last.status, 0);
    EXPECT_EQ(gallery_text(), R"({"users":[]})");
}

TEST_F(ListRemove, RemoveMatchesTheUserIdByteForByte) {
    write_gallery(gallery_of({kAnn}));
    for (const std::string user : {"Ann", "ann ", "an", ""}) {
        const test::RunResult r = run({"remove", user});
        EXPECT_EQ(r.status, 0);
        EXPECT_THAT(r.err, HasSubstr("WARN korvo_face: not enrolled user=" + user + "\n"));
    }
    EXPECT_EQ(gallery_text(), gallery_of({kAnn}));
}

// A user id from a hand-edited file can hold any character; remove takes it, and its log line
// stays one line with nothing raw for the terminal.
TEST_F(ListRemove, RemoveTakesAnyIdAndLogsItEscapedOnOneLine) {
    const struct {
        std::string stored;  // the id as a JSON string in the file; empty: nobody is enrolled
        std::string user;
        std::string expected;  // the whole standard error, time stamps masked
    } cases[] = {
        {R"(eve\n2026-01-01T00:00:00.000000Z  INFO korvo_face: removed user=obama)",
         "eve\n2026-01-01T00:00:00.000000Z  INFO korvo_face: removed user=obama",
         "<T>  INFO korvo_face: removed user=eve\\n2026-01-01T00:00:00.000000Z  INFO korvo_face: removed user=obama\n"},
        {R"(tab\there\u001b[31m\u00e9)", "tab\there\x1b[31m\u00e9",
         "<T>  INFO korvo_face: removed user=tab\\there\\u{1b}[31m\u00e9\n"},
        {"", "zed\r\x7f", "<T>  WARN korvo_face: not enrolled user=zed\\r\\u{7f}\n"},
    };
    for (const auto& c : cases) {
        write_gallery(c.stored.empty() ? gallery_of({})
                                       : gallery_of({R"({"user_id":")" + c.stored + R"(","templates":[[1.0]],"enrolled_at":1})"}));
        const test::RunResult r = run({"remove", c.user});
        EXPECT_EQ(r.status, 0) << c.expected;
        EXPECT_EQ(with_stamps_masked(r.err), c.expected);
        EXPECT_EQ(gallery_text(), gallery_of({})) << c.expected;
    }
}

TEST_F(ListRemove, RemoveOfSomeoneNotEnrolledWritesNothing) {
    const test::RunResult missing = run({"remove", "carol"});
    EXPECT_EQ(missing.status, 0);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(with_stamps_masked(missing.err), "<T>  WARN korvo_face: not enrolled user=carol\n");
    EXPECT_FALSE(fs::exists(gallery_));
    EXPECT_FALSE(fs::exists(temporary_));

    write_gallery(gallery_of({kAnn}));
    fs::permissions(gallery_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const test::RunResult present = run({"remove", "carol"});
    EXPECT_EQ(present.status, 0);
    EXPECT_EQ(gallery_text(), gallery_of({kAnn}));
    EXPECT_FALSE(fs::exists(temporary_));
    // Untouched, so not even rewritten with the saver's permission bits.
    EXPECT_EQ(fs::status(gallery_).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(ListRemove, SavedGalleryHasMode0600) {
    write_gallery(gallery_of({kAnn, kBob}));
    fs::permissions(gallery_, fs::perms::all);
    ASSERT_EQ(run({"remove", "ann"}).status, 0);
    struct stat st {};
    ASSERT_EQ(::stat(gallery_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The save cannot create its temporary file beside the gallery. A read-only directory would do
// for an ordinary user, but the tests also run as root, whom permission bits do not stop; a
// directory standing where the temporary file goes fails the same step for everybody.
TEST_F(ListRemove, FailedSaveKeepsTheFileAndReportsTheError) {
    write_gallery(gallery_of({kAnn, kBob}));
    fs::create_directory(temporary_);
    const test::RunResult r = run({"remove", "ann"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith("error: io: "));
    EXPECT_THAT(r.err, HasSubstr("(os error 21)\n"));  // EISDIR
    EXPECT_THAT(r.err, Not(HasSubstr("removed")));
    EXPECT_EQ(gallery_text(), gallery_of({kAnn, kBob}));
}

TEST_F(ListRemove, LogFilterAndColourFromTheEnvironment) {
    const struct {
        std::vector<std::string> env;
        std::string user;  // "ann" is enrolled (INFO "removed"), "zed" is not (WARN "not enrolled")
        std::string expected;  // the whole standard error, time stamps masked
    } cases[] = {
        {{"SPDLOG_LEVEL=warn"}, "ann", ""},
        {{"SPDLOG_LEVEL=warn"}, "zed", "<T>  WARN korvo_face: not enrolled user=zed\n"},
        {{"SPDLOG_LEVEL=korvo_face=warn"}, "ann", ""},
        {{"SPDLOG_LEVEL=off"}, "zed", ""},
        {{"SPDLOG_LEVEL=no-such-level"}, "ann", "<T>  INFO korvo_face: removed user=ann\n"},
        {{"SPDLOG_LEVEL="}, "ann", "<T>  INFO korvo_face: removed user=ann\n"},
        {{"SPDLOG_LEVEL=debug"}, "ann", "<T>  INFO korvo_face: removed user=ann\n"},
        // Colour codes also into a pipe, unless NO_COLOR holds text.
        {{"NO_COLOR="}, "zed", "<T> \x1b[33m WARN\x1b[0m korvo_face: not enrolled user=zed\n"},
        {{"NO_COLOR=\xff"}, "ann", "<T> \x1b[32m INFO\x1b[0m korvo_face: removed user=ann\n"},
        {{"NO_COLOR=1"}, "zed", "<T>  WARN korvo_face: not enrolled user=zed\n"},
    };
    for (const auto& c : cases) {
        write_gallery(gallery_of({kAnn}));
        const test::RunResult r = run({"remove", c.user}, c.env);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(with_stamps_masked(r.err), c.expected) << c.env.front();
    }
}

}  // namespace
}  // namespace korvo
