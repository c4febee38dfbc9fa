#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "gallery/gallery.h"
#include "gallery/gallery_writer.h"
#include "support/test_support.h"

namespace korvo {
namespace {

namespace fs = std::filesystem;

// The save helper as a traced child, stopped at the entry of system calls on request; killed and
// reaped when the object goes. A kill at a system call's entry stop ends the child before the
// call runs.
class TracedSave {
public:
    TracedSave(const fs::path& gallery, const fs::path& source) {
        const std::string program = KORVO_SAVE_HELPER;
        std::string args[] = {program, gallery.string(), source.string()};
        char* argv[] = {args[0].data(), args[1].data(), args[2].data(), nullptr};
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0 || ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
                ::_exit(126);
            }
            ::execv(argv[0], argv);
            ::_exit(127);
        }
        // The child stops at its exec.
        int status = 0;
        if (!wait_stop(status) || ::ptrace(PTRACE_SETOPTIONS, pid_, nullptr,
                                           PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL) != 0) {
            kill();
            throw std::runtime_error("cannot trace " + program);
        }
    }
    ~TracedSave() { kill(); }
    TracedSave(const TracedSave&) = delete;
    TracedSave& operator=(const TracedSave&) = delete;

    // Lets the child run to the entry of its next system call and tells which call that is; false
    // when the child ended instead.
    bool next_call(std::uint64_t& nr, std::uint64_t& first_arg) {
        int signal = 0;
        for (;;) {
            int status = 0;
            if (::ptrace(PTRACE_SYSCALL, pid_, nullptr, signal) != 0 || !wait_stop(status)) return false;
            signal = 0;
            if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
                __ptrace_syscall_info info{};
                if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid_, sizeof info, &info) <= 0) return false;
                if (info.op != PTRACE_SYSCALL_INFO_ENTRY) continue;
                nr = info.entry.nr;
                first_arg = info.entry.args[0];
                return true;
            }
            // Event stops (the exec) carry SIGTRAP, which is not the child's; other signals are.
            if (WSTOPSIG(status) != SIGTRAP) signal = WSTOPSIG(status);
        }
    }

    // Runs to the entry of the helper's next write to standard output: "r" before the update, "s"
    // after it.
    bool to_marker() {
        std::uint64_t nr = 0, fd = 0;
        while (next_call(nr, fd)) {
            if (nr == SYS_write && fd == STDOUT_FILENO) return true;
        }
        return false;
    }

    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

private:
    // Waits for the next stop; false (and the child reaped) when it ended.
    bool wait_stop(int& status) {
        while (::waitpid(pid_, &status, 0) < 0) {
            if (errno != EINTR) return false;
        }
        if (WIFSTOPPED(status)) return true;
        pid_ = -1;
        return false;
    }

    pid_t pid_ = -1;
};

Gallery random_gallery(int users, std::mt19937& rng) {
    std::normal_distribution<float> normal(0.0f, 0.05f);
    Gallery g;
    for (int u = 0; u < users; ++u) {
        std::vector<std::vector<float>> templates(2, std::vector<float>(128));
        for (auto& t : templates) {
            for (float& v : t) v = normal(rng);
        }
        g.users.push_back({"user" + std::to_string(u), std::move(templates), 1700000000u + u});
    }
    return g;
}

// A save killed at any moment leaves the gallery file with either its old or its new content,
// never a mixture or a part of one. Rather than at random moments, which mostly land in the same
// long write or sync, the helper is killed at each system call of one update in turn, so every
// state the files pass through (lock taken, leftover removed, temporary file made, written,
// synced, renamed, directory synced) is seen once. Each run also starts on the leftovers of the
// run killed before it.
TEST(GallerySaveCrash, AKillAtEveryStepLeavesTheOldOrTheNewFile) {
    test::TempDir dir;
    std::mt19937 rng(5);
    const std::string old_text = write_gallery_json(random_gallery(5, rng).users);
    const std::string new_text = write_gallery_json(random_gallery(4, rng).users);
    const fs::path path = dir / "gallery.json";
    test::write_file(dir / "new.json", new_text);

    // How many system calls the update makes, the "s" marker's write included.
    int calls = 0;
    {
        test::write_file(path, old_text);
        TracedSave run(path, dir / "new.json");
        ASSERT_TRUE(run.to_marker());
        std::uint64_t nr = 0, fd = 0;
        do {
            ASSERT_TRUE(run.next_call(nr, fd)) << "the helper ended before its update was done";
            ++calls;
        } while (!(nr == SYS_write && fd == STDOUT_FILENO));
    }
    ASSERT_GE(calls, 8);

    std::string contents;  // per kill: 'o' old content, 'n' new
    for (int call = 1; call <= calls; ++call) {
        SCOPED_TRACE("killed at system call " + std::to_string(call) + " of " + std::to_string(calls));
        test::write_file(path, old_text);
        TracedSave run(path, dir / "new.json");
        ASSERT_TRUE(run.to_marker());
        std::uint64_t nr = 0, fd = 0;
        for (int i = 0; i < call; ++i) ASSERT_TRUE(run.next_call(nr, fd));
        run.kill();

        const std::string text = test::read_file(path);
        ASSERT_TRUE(text == old_text || text == new_text)
            << text.size() << " bytes, expected " << old_text.size() << " or " << new_text.size();
        EXPECT_EQ(Gallery::load(path).users.size(), text == old_text ? 5u : 4u);
        contents += text == old_text ? 'o' : 'n';
    }
    // Before the first call the file is the old one, at the end the new one, and it changes once.
    EXPECT_THAT(contents, ::testing::MatchesRegex("o+n+"));
}

bool is_rename(std::uint64_t nr) {
#ifdef SYS_rename
    if (nr == SYS_rename) return true;
#endif
    return nr == SYS_renameat || nr == SYS_renameat2;
}

// No kill shows a missing sync; a power failure would. The new text must reach the device before
// the rename makes it the gallery, or the gallery can come back empty; the rename must reach it
// before the save reports success, or the old gallery can come back. So: the writes to the
// temporary file, its sync, the rename, then a sync of another file, the folder.
TEST(GallerySaveCrash, TheFileIsSyncedBeforeTheRenameAndTheFolderAfterIt) {
    test::TempDir dir;
    std::mt19937 rng(7);
    const fs::path path = dir / "gallery.json";
    test::write_file(path, write_gallery_json(random_gallery(2, rng).users));
    test::write_file(dir / "new.json", write_gallery_json(random_gallery(3, rng).users));

    TracedSave run(path, dir / "new.json");
    ASSERT_TRUE(run.to_marker());
    // 'w' a write to the temporary file, 'f' a sync of it, 'd' a sync of any other file, 'r' a rename.
    std::string steps;
    std::uint64_t written = STDOUT_FILENO;
    std::uint64_t nr = 0, fd = 0;
    for (;;) {
        ASSERT_TRUE(run.next_call(nr, fd)) << "the helper ended before its update was done";
        if (nr == SYS_write && fd == STDOUT_FILENO) break;
        if (nr == SYS_write) {
            written = fd;
            steps += 'w';
        } else if (nr == SYS_fsync || nr == SYS_fdatasync) {
            steps += fd == written ? 'f' : 'd';
        } else if (is_rename(nr)) {
            steps += 'r';
        }
    }
    EXPECT_THAT(steps, ::testing::MatchesRegex("w+frd"));
    run.kill();
    EXPECT_EQ(test::read_file(path), test::read_file(dir / "new.json"));
}

}  // namespace
}  // namespace korvo
