#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "gallery/gallery.h"
#include "gallery/gallery_writer.h"
#include "support/test_support.h"

extern char** environ;

namespace korvo {
namespace {

namespace fs = std::filesystem;

// The save loop helper as a child process, killed and reaped when the object goes.
class SaveLoop {
public:
    SaveLoop(const fs::path& gallery, const fs::path& first, const fs::path& second) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        const std::string program = KORVO_SAVE_LOOP;
        std::string args[] = {program, gallery.string(), first.string(), second.string()};
        char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), nullptr};
        const int err = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
        if (err != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start " + program);
        }
    }
    ~SaveLoop() {
        kill();
        ::close(out_);
    }
    SaveLoop(const SaveLoop&) = delete;
    SaveLoop& operator=(const SaveLoop&) = delete;

    // Waits for the next finished save; false when the helper ended instead.
    bool saved() {
        char c;
        ssize_t n;
        do {
            n = ::read(out_, &c, 1);
        } while (n < 0 && errno == EINTR);
        return n == 1;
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
    pid_t pid_ = -1;
    int out_ = -1;
};

// A save killed at any moment leaves the gallery file with either its old or its new content,
// never a mixture or a part of one.
TEST(GallerySaveCrash, KilledSavesLeaveTheOldOrTheNewFile) {
    test::TempDir dir;
    std::mt19937 rng(5);
    std::normal_distribution<float> normal(0.0f, 0.05f);
    Gallery whole;
    for (int u = 0; u < 100; ++u) {
        std::vector<std::vector<float>> templates(5, std::vector<float>(512));
        for (auto& t : templates) {
            for (float& v : t) v = normal(rng);
        }
        whole.users.push_back({"user" + std::to_string(u), std::move(templates), 1700000000u + u});
    }
    Gallery shorter = whole;
    shorter.users.erase(shorter.users.begin());
    const std::string whole_text = write_gallery_json(whole.users);
    const std::string shorter_text = write_gallery_json(shorter.users);
    const fs::path path = dir / "gallery.json";
    test::write_file(path, whole_text);
    test::write_file(dir / "whole.json", whole_text);
    test::write_file(dir / "shorter.json", shorter_text);

    int old_content = 0, new_content = 0;
    for (int round = 0; round < 30; ++round) {
        SaveLoop loop(path, dir / "shorter.json", dir / "whole.json");
        // Time one save, then kill somewhere within the next two.
        ASSERT_TRUE(loop.saved());
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(loop.saved());
        const auto period = std::chrono::steady_clock::now() - start;
        std::uniform_int_distribution<long long> delay(0, 2 * std::chrono::duration_cast<std::chrono::microseconds>(period).count());
        std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
        loop.kill();

        const std::string text = test::read_file(path);
        ASSERT_TRUE(text == whole_text || text == shorter_text)
            << "round " << round << ": " << text.size() << " bytes, expected " << whole_text.size() << " or "
            << shorter_text.size();
        (text == whole_text ? old_content : new_content)++;
        EXPECT_EQ(Gallery::load(path).users.size(), text == whole_text ? 100u : 99u);
    }
    // Both contents must have been seen, or the kills never landed between saves.
    EXPECT_GT(old_content, 0);
    EXPECT_GT(new_content, 0);
}

}  // namespace
}  // namespace korvo
