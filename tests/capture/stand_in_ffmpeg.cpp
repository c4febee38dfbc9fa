/*
 * Builds a fake ffmpeg for the capture tests: a bash script in a temporary bin directory that is
 * put first on PATH and driven through two named pipes. The test writes command lines into the
 * control fifo with send; the script, once the code under test starts it, writes its arguments to
 * a file and its pid as one line on the ack fifo, which started and reported_pid read back. The
 * fifos are created and opened before the script that names them is written, and PATH stays
 * swapped only while the object lives. The free functions inspect /proc to check descriptors,
 * children and reaping, and eventually retries such checks for up to 30 s.
 */
#include "stand_in_ffmpeg.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace korvo::test {

namespace fs = std::filesystem;

namespace {

std::string current_path_variable() {
    const char* value = std::getenv("PATH");
    return value ? value : "";
}

// create_directories does not fail if the directory already exists; the returned path is the one
// put first on PATH.
fs::path make_bin(const fs::path& dir) {
    fs::create_directories(dir / "bin");
    return dir / "bin";
}

// Both fifos must exist before the script runs, because its exec line opens them by path; mode
// 0600 keeps them to the owner, and failure throws.
void make_fifo(const fs::path& path) {
    if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path.string());
}

int open_fifo(const fs::path& path) {
    // Read-write never blocks on a fifo, and close-on-exec keeps our ends out of the script, whose
    // read of the control fifo must see end of file once we close it.
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("open " + path.string());
    return fd;
}

// The script opens control on descriptor 3 and ack on 4, writes each argument followed by a NUL
// byte to args (which arguments() splits), reports $$ on the ack fifo, then reads commands from 3
// until "exit" or end of file. "frames" prints each index as six zero-padded digits, matching
// frame_text; "load" takes the text before the first space as the key and the rest as the file
// path.
std::string script_text(const fs::path& dir) {
    // Bytes, not characters, whatever the locale; a picture is held in a variable, hence no NUL.
    return "#!/bin/bash\n"
           "LC_ALL=C\n"
           "declare -A pictures\n"
           "exec 3<'" + (dir / "control").string() + "' 4>'" + (dir / "ack").string() + "'\n"
           "printf '%s\\0' \"$@\" > '" + (dir / "args").string() + "'\n"
           "echo $$ >&4\n"
           "while read -r -u 3 cmd rest; do\n"
           "  case \"$cmd\" in\n"
           "    frames) for i in $rest; do printf '%06d' \"$i\"; done ;;\n"
           "    bytes) printf '%s' \"$rest\" ;;\n"
           "    load) IFS= read -r -d '' \"pictures[${rest%% *}]\" < \"${rest#* }\" ;;\n"
           "    show) for key in $rest; do printf '%s' \"${pictures[$key]}\"; done ;;\n"
           "    exit) exit 0 ;;\n"
           "  esac\n"
           "done\n";
}

}  // namespace

// Records whether PATH was set at all, so the destructor can tell an unset PATH from an empty one
// and restore it exactly.
ScopedPath::ScopedPath(const std::string& value) {
    if (const char* old = std::getenv("PATH")) {
        old_ = old;
        had_old_ = true;
    }
    ::setenv("PATH", value.c_str(), 1);
}

ScopedPath::~ScopedPath() {
    if (had_old_) {
        ::setenv("PATH", old_.c_str(), 1);
    } else {
        ::unsetenv("PATH");
    }
}

// path_ is declared after dir_, so the bin directory exists inside the temporary directory before
// PATH names it. Opening both fifos read-write here means neither open waits for the script, and
// owner_all makes the script executable.
StandInFfmpeg::StandInFfmpeg() : path_(make_bin(dir_.path()).string() + ":" + current_path_variable()) {
    make_fifo(dir_ / "control");
    make_fifo(dir_ / "ack");
    control_ = open_fifo(dir_ / "control");
    ack_ = open_fifo(dir_ / "ack");
    const fs::path script = dir_.path() / "bin" / "ffmpeg";
    write_file(script, script_text(dir_.path()));
    fs::permissions(script, fs::perms::owner_all);
}

StandInFfmpeg::~StandInFfmpeg() {
    ::close(control_);
    ::close(ack_);
}

// The whole line must go through in one write, or this throws. Because our own end is open for
// reading too, a line sent before the script starts stays buffered in the fifo until the script
// reads it.
void StandInFfmpeg::send(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(control_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        throw std::runtime_error("write to the stand-in ffmpeg failed");
    }
}

pid_t StandInFfmpeg::started() {
    const std::optional<pid_t> pid = reported_pid(std::chrono::seconds(30));
    if (!pid) throw std::runtime_error("the stand-in ffmpeg did not start");
    return *pid;
}

// Reads the ack fifo one byte at a time until a newline. Only the first byte is waited for with
// poll and the deadline; after that, reads block until the line ends. Example: with a 30 s limit
// and the script writing "1234\n", poll returns 1, '1' is read, then '2', '3', '4' and '\n' follow
// without polling, and stol gives 1234. A deadline already passed returns nothing at once, and a
// read that returns other than 1 just loops.
std::optional<pid_t> StandInFfmpeg::reported_pid(std::chrono::milliseconds limit) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (line.empty() || line.back() != '\n') {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                 std::chrono::steady_clock::now());
        pollfd p{ack_, POLLIN, 0};
        // The script writes its pid line in one go, so a line once begun is read to its end.
        if (line.empty() && (left.count() < 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)) {
            return std::nullopt;
        }
        char c;
        if (::read(ack_, &c, 1) == 1) line += c;
    }
    return static_cast<pid_t>(std::stol(line));
}

// Each argument ends with a NUL byte, so every piece found ends at one; text after the last NUL
// would be dropped, and a file with no NUL gives an empty vector.
std::vector<std::string> StandInFfmpeg::arguments() const {
    const std::string text = read_file(dir_ / "args");
    std::vector<std::string> args;
    std::string::size_type start = 0;
    for (std::string::size_type end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
        args.push_back(text.substr(start, end - start));
    }
    return args;
}

// Same format as the script's printf '%06d'; 16 bytes hold any int with its sign and the
// terminator.
std::string frame_text(int index) {
    char text[16];
    std::snprintf(text, sizeof text, "%06d", index);
    return text;
}

// The directory stream holds a descriptor of its own while listing; leaving it out keeps two calls
// comparable, since it is closed again before the set returns.
std::set<int> open_fds() {
    std::set<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) throw std::runtime_error("cannot list /proc/self/fd");
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != own) fds.insert(fd);
    }
    ::closedir(dir);
    return fds;
}

// Used to find the pipe end that FfmpegSource::open added; zero or several new descriptors both
// throw.
int new_fd(const std::set<int>& before, const std::set<int>& after) {
    std::vector<int> added;
    for (int fd : after) {
        if (!before.count(fd)) added.push_back(fd);
    }
    if (added.size() != 1) throw std::runtime_error("expected exactly one new descriptor");
    return added.front();
}

// The link under /proc names the open object, e.g. "pipe:[N]" for a pipe; an unreadable link
// throws.
std::string fd_target(pid_t pid, int fd) {
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    std::error_code ec;
    const fs::path target = fs::read_symlink(link, ec);
    if (ec) throw std::runtime_error("cannot read " + link);
    return target.string();
}

// Errors from read_symlink go into ec instead of throwing, so a descriptor closed during the scan
// counts as not matching.
bool fd_open_to(const std::string& target) {
    for (const int fd : open_fds()) {
        std::error_code ec;
        if (fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string() == target) return true;
    }
    return false;
}

// waitpid(-1, WNOHANG) fails with ECHILD only when there is no child at all; a running child gives
// 0, and a zombie gives its pid and is reaped by this very call, both yielding false. errno is
// cleared first so an older ECHILD cannot count.
bool no_children() {
    errno = 0;
    return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// /proc/<pid> remains while the process is a zombie, so its absence means the process has been
// reaped, not merely that it exited.
bool reaped(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

// The condition is tried before any sleep, so one already true returns at once; otherwise it is
// retried every 2 ms until 30 s have passed.
bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace korvo::test
