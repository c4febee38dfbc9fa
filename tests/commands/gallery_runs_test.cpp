// Runs of the executable on one gallery at the same time, and on paths that are no gallery files.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "face_cli.h"
#include "support/test_support.h"

extern char** environ;

namespace korvo {
namespace {

namespace fs = std::filesystem;

// Runs started together: each child waits for the end of its standard input, which comes when
// every child has been started, so they all set off at the same moment.
class StartedTogether {
public:
    explicit StartedTogether(const fs::path& dir) : dir_(dir) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        gate_ = fds[0];
        release_ = fds[1];
    }
    ~StartedTogether() {
        go();
        for (const pid_t pid : pids_) wait_for(pid);
        ::close(gate_);
    }
    StartedTogether(const StartedTogether&) = delete;
    StartedTogether& operator=(const StartedTogether&) = delete;

    // Starts korvo-face with the arguments; its standard error goes to a file of its own.
    void add(const std::vector<std::string>& args) {
        const std::string index = std::to_string(pids_.size());
        errs_.push_back(dir_ / ("err" + index));
        std::vector<std::string> argv{"/bin/sh", "-c", "read -r _; exec \"$0\" \"$@\"", KORVO_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> argp;
        for (std::string& a : argv) argp.push_back(a.data());
        argp.push_back(nullptr);
        std::vector<std::string> env_strings{"NO_COLOR=1", "SPDLOG_LEVEL=info"};
        for (char** e = environ; *e; ++e) {
            const std::string_view entry(*e);
            if (!entry.starts_with("NO_COLOR=") && !entry.starts_with("SPDLOG_LEVEL=")) env_strings.emplace_back(entry);
        }
        std::vector<char*> envp;
        for (std::string& s : env_strings) envp.push_back(s.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, gate_, STDIN_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errs_.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        pid_t pid = 0;
        const int err = ::posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (err != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(err));
        pids_.push_back(pid);
    }

    // Lets every run go and waits for all of them; their exit statuses and standard errors.
    std::vector<test::RunResult> finish() {
        go();
        std::vector<test::RunResult> results;
        for (std::size_t i = 0; i < pids_.size(); ++i) {
            test::RunResult r;
            r.status = wait_for(pids_[i]);
            r.err = test::read_file(errs_[i]);
            results.push_back(std::move(r));
        }
        pids_.clear();
        return results;
    }

private:
    void go() {
        if (release_ >= 0) ::close(release_);
        release_ = -1;
    }
    static int wait_for(pid_t pid) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return test::exit_status_of(status);
    }

    fs::path dir_;
    int gate_ = -1, release_ = -1;
    std::vector<pid_t> pids_;
    std::vector<fs::path> errs_;
};

class ConcurrentRuns : public ::testing::Test {
protected:
    std::vector<std::string> enroll(const std::string& user) {
        return {"--models", test::models_dir().string(), "--gallery", gallery.string(), "--threads", "1", "enroll",
                "--user", user, "--force", "--image", photo.string()};
    }
    std::vector<std::string> remove(const std::string& user) { return {"--gallery", gallery.string(), "remove", user}; }

    // The users of the gallery file as `list` shows them; the file must load.
    std::multiset<std::string> listed() {
        const test::RunResult r = test::korvo(gallery, {"list"});
        EXPECT_EQ(r.status, 0) << r.err;
        std::multiset<std::string> users;
        for (const std::string& line : test::lines_of(r.out)) users.insert(line.substr(0, line.find('\t')));
        return users;
    }

    // A gallery file of the users, each with one short template; no file for no users.
    void write_gallery(const std::vector<std::string>& users) {
        fs::remove(gallery);
        if (users.empty()) return;
        std::string text = R"({"users":[)";
        for (std::size_t i = 0; i < users.size(); ++i) {
            text += (i == 0 ? R"({"user_id":")" : R"(,{"user_id":")") + users[i] +
                    R"(","templates":[[0.5,-0.25]],"enrolled_at":1})";
        }
        test::write_file(gallery, text + "]}");
    }

    test::TempDir dir;
    fs::path gallery = dir / "gallery.json";
    fs::path photo = test::faces_path("obama/obama_small.jpg");
};

// Each round: which users the gallery holds before, which runs start together, which users it must
// hold after, and how often it is played (the enrolments load the models, so they are few). Every
// run must succeed and say so in its log.
TEST_F(ConcurrentRuns, EveryChangeLastsAndTheFileStaysReadable) {
    const std::vector<std::string> eight{"u1", "u2", "u3", "u4", "u5", "u6", "u7", "u8"};
    const struct {
        const char* name;
        int times;
        std::vector<std::string> before;
        std::vector<std::string> enrolled, removed;
        std::multiset<std::string> after;
    } rounds[] = {
        {"enrolments with no gallery file yet", 1, {}, eight, {}, {eight.begin(), eight.end()}},
        {"removals", 3, {"u1", "u2", "u3", "keep", "u4", "u5", "u6", "u7", "u8"}, {}, eight, {"keep"}},
        {"a mixture", 2, {"u1", "u2", "u3", "u4", "keep"}, {"u5", "u6", "u7", "u8"}, {"u1", "u2", "u3", "u4"},
         {"keep", "u5", "u6", "u7", "u8"}},
        {"re-enrolments and removals of the same users", 1, {"u1", "u2", "u3", "u4"}, {"u1", "u2"}, {"u3", "u4"},
         {"u1", "u2"}},
    };
    for (const auto& round : rounds) {
        for (int time = 0; time < round.times; ++time) {
            SCOPED_TRACE(std::string(round.name) + ", round " + std::to_string(time + 1));
            write_gallery(round.before);
            StartedTogether runs(dir.path());
            for (const std::string& user : round.enrolled) runs.add(enroll(user));
            for (const std::string& user : round.removed) runs.add(remove(user));
            const std::vector<test::RunResult> results = runs.finish();
            for (std::size_t i = 0; i < results.size(); ++i) {
                const bool enrolment = i < round.enrolled.size();
                const std::string user = enrolment ? round.enrolled[i] : round.removed[i - round.enrolled.size()];
                EXPECT_EQ(results[i].status, 0) << user << ": " << results[i].err;
                const std::string event = enrolment ? "INFO korvo_face: enrolled user=" + user + " templates=1"
                                                    : "INFO korvo_face: removed user=" + user;
                EXPECT_EQ(test::lines_with(results[i].err, event).size(), 1u) << results[i].err;
            }
            EXPECT_EQ(listed(), round.after);
        }
    }
}

// Two enrolments of one face under two names at once: the duplicate check sees the gallery as it
// is when the enrolment is saved, so one of them is refused (status 3) as if they had run one after
// the other, and the gallery holds the face once.
TEST_F(ConcurrentRuns, TwoEnrolmentsOfOneFaceAtOnceStoreItOnce) {
    for (int time = 0; time < 3; ++time) {
        SCOPED_TRACE("round " + std::to_string(time + 1));
        write_gallery({});
        StartedTogether runs(dir.path());
        for (const char* user : {"x", "y"}) {
            std::vector<std::string> args = enroll(user);
            std::erase(args, "--force");
            runs.add(args);
        }
        const std::vector<test::RunResult> results = runs.finish();
        std::multiset<int> statuses;
        for (const test::RunResult& r : results) statuses.insert(r.status);
        EXPECT_EQ(statuses, (std::multiset<int>{0, 3})) << results[0].err << results[1].err;
        const std::multiset<std::string> users = listed();
        EXPECT_EQ(users.size(), 1u);
        const std::string enrolled = results[0].status == 0 ? "x" : "y";
        EXPECT_EQ(users.count(enrolled), 1u);
        const test::RunResult& refused = results[0].status == 0 ? results[1] : results[0];
        EXPECT_EQ(test::lines_with(refused.err, "this face already matches `" + enrolled + "` (score ").size(), 1u)
            << refused.err;
    }
}

// A path that is no gallery file ends the run with the error line and status 1: no abort, nor
// status 0, when its size cannot be held in memory, no wait for a FIFO's writer, no endless read of
// a device. The timeout only guards against a hang.
TEST(GalleryPaths, ThatAreNoGalleryFilesEndWithAnErrorLine) {
    test::TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
    test::write_file(dir / "huge.json", "");
    fs::resize_file(dir / "huge.json", std::uintmax_t{4} << 40);
    test::write_file(dir / "large.json", "");
    fs::resize_file(dir / "large.json", std::uintmax_t{1} << 30);
    const struct {
        fs::path path;
        std::string err;
        std::vector<std::string> launcher = {};  // what runs the tool, under the timeout
    } cases[] = {
        {dir / "fifo.json", "error: io: not a regular file\n"},
        {"/dev/zero", "error: io: not a regular file\n"},
        {dir / "huge.json", "error: io: Cannot allocate memory (os error 12)\n"},
#ifndef KORVO_SANITIZED
        // Within the machine's memory but beyond the run's address space: the allocation itself
        // fails. A sanitized tool cannot show it: its allocator ends the process instead of
        // throwing, and its shadow memory alone takes terabytes of address space.
        {dir / "large.json",
         "error: io: Cannot allocate memory (os error 12)\n",
         {"prlimit", "--as=" + std::to_string(256 << 20)}},
#endif
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{"timeout", "20"};
        argv.insert(argv.end(), c.launcher.begin(), c.launcher.end());
        argv.insert(argv.end(), {KORVO_BINARY, "--gallery", c.path.string(), "list"});
        const test::RunResult r = test::run_program(argv);
        EXPECT_EQ(r.status, 1) << c.path;
        EXPECT_EQ(r.err, c.err) << c.path;
        EXPECT_EQ(r.out, "") << c.path;
    }
}

}  // namespace
}  // namespace korvo
