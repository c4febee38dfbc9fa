// The command line through the real executable: statuses, which stream gets what, and that
// nothing is touched before the parse succeeded.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace korvo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using test::run_program;

// The executable's path goes in as the first argument; the fixed environment asks for uncolored
// output and sets spdlog's level, so the streams compare as plain text.
test::RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), KORVO_BINARY);
    return run_program(args, {"NO_COLOR=1", "SPDLOG_LEVEL=info"});
}

// No arguments is a usage error with status 2, yet the help it prints on standard error is exactly
// what --help prints on standard output.
TEST(Binary, NoArgumentsPrintsTheHelpOnStandardError) {
    const test::RunResult r = run({});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith("Webcam face recognition prototype\n\nUsage: korvo-face [OPTIONS] <COMMAND>\n"));
    EXPECT_EQ(r.err, run({"--help"}).out);
}

// Each way of asking for help or the version succeeds with status 0 and leaves standard error
// empty.
TEST(Binary, HelpAndVersionOnStandardOutput) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"help", "enroll"}, {"remove", "--help"}}) {
        const test::RunResult r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_THAT(r.out, HasSubstr("Usage: korvo-face"));
        EXPECT_EQ(r.err, "");
    }
    const test::RunResult v = run({"-V"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "korvo-face 0.1.0\n");
    EXPECT_EQ(v.err, "");
}

// The gallery holds text that is not JSON, so any attempt to read it would fail with a message
// about json; each of these lines must instead stop in the parser with status 2, and the file must
// come out unchanged. The last one shows that --help with a gallery also succeeds.
TEST(Binary, UsageErrorsComeBeforeTheGalleryIsRead) {
    test::TempDir dir;
    const std::string gallery = (dir / "g.json").string();
    test::write_file(gallery, "not json");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--gallery", gallery, "list", "--bogus"},
             {"--gallery", gallery},
             {"--gallery", gallery, "remove"},
             {"--gallery", gallery, "identify", "--width", "-1"},
             {"--gallery", gallery, "enroll", "--image", "a.png", "--user", "eve\nmallory"},
         }) {
        const test::RunResult r = run(args);
        EXPECT_EQ(r.status, 2) << args.back();
        EXPECT_EQ(r.out, "");
        // The parser's own message, not the tool's "error: <kind>: ..." line.
        EXPECT_THAT(r.err, Not(StartsWith("error: "))) << args.back();
        EXPECT_THAT(r.err, Not(HasSubstr("json"))) << args.back();
    }
    EXPECT_EQ(run({"--gallery", gallery, "--help"}).status, 0);
    EXPECT_EQ(test::read_file(gallery), "not json");
}

// A reader that went away before the output came: the run ends quietly with status 0 instead of
// dying of SIGPIPE.
TEST(Binary, ClosedStandardOutputEndsTheRunQuietly) {
    // Both pipes are close-on-exec, so the child keeps only the copies dup2 puts on 1 and 2, and
    // reading err[0] ends once the child exits.
    int out[2];
    int err[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    ::close(out[0]);  // nobody will read standard output
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::string program = KORVO_BINARY;
    std::string flag = "--help";
    char* argv[] = {program.data(), flag.data(), nullptr};
    pid_t pid = 0;
    // The child gets this process's environment unchanged through environ.
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    ASSERT_EQ(rc, 0);
    std::string errors;
    char buffer[4096];
    // Standard error is drained before waitpid, so a child writing a lot there cannot block on a
    // full pipe while we wait for it.
    for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;) {
        errors.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(err[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A run ended by SIGPIPE shows up here as a signal, not an exit status.
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(errors, "");
}

}  // namespace
}  // namespace korvo
