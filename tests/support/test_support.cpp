/*
 * Finds test data and models under directories fixed at build time, throwing when a file is
 * missing, gives each test its own scratch directory, and reads and writes whole files.
 * run_program spawns a child with pipes on its three standard streams and lays extra environment
 * entries over the current environment. It then polls to feed standard input while draining both
 * output pipes until they close. Finally it reaps the child and folds its wait status through
 * exit_status_of.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace korvo::test {

namespace fs = std::filesystem;

fs::path shared_path(const std::string& relative) {
    fs::path p = fs::path(KORVO_SHARED_DIR) / relative;
    if (!fs::exists(p)) {
        throw std::runtime_error("missing test data " + p.string() +
                                 " (the tests read ../shared beside the checkout; set KORVO_SHARED_DIR)");
    }
    return p;
}

fs::path models_dir() {
    const fs::path dir(KORVO_PREPARED_MODELS_DIR);
    // Each model is checked in turn, so the error names the first one missing.
    for (const char* model : {"yunet.onnx", "auraface.onnx", "minifasnet_v2.onnx"}) {
        if (!fs::exists(dir / model)) {
            throw std::runtime_error("missing test model " + (dir / model).string() +
                                     " (made at build time from ../shared/models; set KORVO_SHARED_DIR and build)");
        }
    }
    return dir;
}
fs::path faces_path(const std::string& relative) { return shared_path("faces/" + relative); }
fs::path build_dir() { return fs::path(KORVO_TEST_BUILD_DIR); }
fs::path source_dir() { return fs::path(KORVO_SOURCE_DIR); }

TempDir::TempDir() {
    // The name is pid-counter, so test processes running at once and several TempDirs in one
    // process never share a directory; the second TempDir in process 4242 is "4242-1".
    static std::atomic<unsigned> counter{0};
    const fs::path base = build_dir() / "test-tmp";
    fs::create_directories(base);
    // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on "literal" + std::string.
    std::string name = std::to_string(::getpid());
    name.append("-").append(std::to_string(counter++));
    path_ = base / name;
    // Clears anything left by an earlier process that had the same pid, so the directory starts
    // empty.
    fs::remove_all(path_);
    fs::create_directories(path_);
}

TempDir::~TempDir() {
    // Only error_code overloads are used below, so the destructor never throws; without restoring
    // owner rights first, remove_all could not enter read-only folders.
    std::error_code ec;
    // A test may leave read-only folders behind; give the owner its rights back first.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    out << bytes;
}

int exit_status_of(int wait_status) {
    // An exit with status 3 gives 3; a death by SIGKILL (signal 9) gives -9.
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -WTERMSIG(wait_status);
}

RunResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const fs::path& cwd, const std::string& stdin_text) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 actions give the child
    // descriptors 0 to 2 without that flag.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    // An empty cwd leaves the child in the parent's working directory.
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
    for (const auto& extra : env) {
        // The name keeps its '=', so "PATH=x" replaces the PATH entry but leaves one such as
        // "PATHEXT=...".
        const auto name = extra.substr(0, extra.find('=') + 1);
        std::erase_if(env_strings, [&](const std::string& s) { return s.rfind(name, 0) == 0; });
        env_strings.push_back(extra);
    }
    std::vector<char*> envp, args;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    // posix_spawnp wants non-const char*, so args points into this copy, which lives until the
    // spawn is done.
    std::vector<std::string> argv_copy = argv;
    for (auto& s : argv_copy) args.push_back(s.data());
    args.push_back(nullptr);

    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    // The parent closes the child's ends at once; if it kept the write ends of the output pipes,
    // reads would never see end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) {
        ::close(in_pipe[1]);
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
    }

    RunResult result;
    std::size_t written = 0;
    int in_fd = in_pipe[1];
    // With no input, closing at once lets the child see end of file on its first read.
    if (stdin_text.empty()) {
        ::close(in_fd);
        in_fd = -1;
    }
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
        // Polling input and output together keeps both sides from blocking: the child could fill
        // an output pipe while the parent waits to write more input. Only the two output pipes are
        // watched once input is closed, and the timeout is infinite.
        const int n = ::poll(fds, in_fd >= 0 ? 3 : 2, -1);
        if (n < 0 && errno == EINTR) continue;
        char buf[65536];
        for (int i = 0; i < 2; ++i) {
            if (!(i == 0 ? out_open : err_open)) continue;
            // POLLHUP is handled by reading, so end of file arrives as a read of 0 and closes that
            // stream.
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
                if (got > 0) {
                    (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(got));
                } else if (got == 0 || errno != EINTR) {
                    (i == 0 ? out_open : err_open) = false;
                }
            }
        }
        if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t put = ::write(in_fd, stdin_text.data() + written, stdin_text.size() - written);
            if (put > 0) written += static_cast<std::size_t>(put);
            // A failed write stops feeding input but keeps draining output until both pipes close.
            if (put < 0 || written == stdin_text.size()) {
                ::close(in_fd);
                in_fd = -1;
            }
        }
    }
    // Input may still be open if both outputs closed before all of it was written.
    if (in_fd >= 0) ::close(in_fd);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    int status = 0;
    // waitpid is retried when a signal interrupts it, so the status is always the child's real
    // end.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = exit_status_of(status);
    return result;
}

}  // namespace korvo::test
