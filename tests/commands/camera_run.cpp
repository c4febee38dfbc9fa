/*
 * Runs the korvo binary under test against a scripted camera. Photos are converted once into
 * cached raw 640x480 RGB frames and loaded into camera_ by key. The tool is started with its
 * standard output and error on pipes, and a feeder thread repeatedly sends show commands to
 * camera_. pump is the single loop that reads both pipes and reaps the tool. next_line,
 * wait_for_err and wait build on it, and the destructor stops the feeder, kills the tool if it was
 * not reaped, and kills a leftover ffmpeg.
 */
#include "camera_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "face_cli.h"

extern char** environ;

namespace korvo::test {

namespace fs = std::filesystem;

namespace {

// Copies the test's environment. For each extra "NAME=value" entry, any existing entry beginning
// with "NAME=" is removed before the new one is appended, so the extra value wins.
std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const auto& entry : extra) {
        const auto name = entry.substr(0, entry.find('=') + 1);
        std::erase_if(env, [&](const std::string& s) { return s.rfind(name, 0) == 0; });
        env.push_back(entry);
    }
    return env;
}

// The pointers point into the given strings and end with a null pointer, as exec-style calls need.
// They are valid only while those strings stay alive and unmodified.
std::vector<char*> pointers_to(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// The short name of a process, as it was started (kept by a zombie too); nothing once it is gone.
std::optional<std::string> process_name(pid_t pid) {
    // A runtime_error from read_file is taken to mean the process is gone.
    try {
        std::string name = read_file("/proc/" + std::to_string(pid) + "/comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        return name;
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

// Whether a living process runs a command line that names `text`.
bool process_naming(const std::string& text) {
    DIR* proc = ::opendir("/proc");
    if (!proc) throw std::runtime_error("cannot list /proc");
    bool found = false;
    while (const dirent* entry = ::readdir(proc)) {
        // Only names starting with a digit 1-9 are process ids. Once a match is found the loop
        // still runs to the end, doing no further reads, and then the directory is closed.
        if (found || entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        try {
            // cmdline holds the arguments separated by NUL bytes. A match can therefore fall
            // inside one argument or run across several.
            found = read_file(fs::path("/proc") / entry->d_name / "cmdline").find(text) != std::string::npos;
        } catch (const std::runtime_error&) {
            // gone meanwhile
        }
    }
    ::closedir(proc);
    return found;
}

}  // namespace

// Each photo is converted once per test process, into a file named by the order of first use:
// 0.rgb, 1.rgb and so on. made.size() is read before the insertion. The returned reference stays
// valid because std::map nodes never move.
const fs::path& raw_frame(const fs::path& photo) {
    static TempDir dir;
    static std::map<fs::path, fs::path> made;
    auto [it, fresh] = made.try_emplace(photo, dir / (std::to_string(made.size()) + ".rgb"));
    if (fresh) {
        const RunResult r = run_program(
            {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", photo.string(), "-vf",
             "scale=640:480:force_original_aspect_ratio=decrease,pad=640:480:(ow-iw)/2:(oh-ih)/2,setsar=1",
             "-pix_fmt", "rgb24", "-f", "rawvideo", it->second.string()});
        if (r.status != 0) throw std::runtime_error("ffmpeg failed: " + r.err);
        std::string bytes = read_file(it->second);
        // 640 * 480 * 3 = 921600 bytes, one full frame.
        if (bytes.size() != 640u * 480 * 3) throw std::runtime_error("unexpected frame size");
        // Every zero byte becomes 1, so the written frame contains no zero byte.
        std::replace(bytes.begin(), bytes.end(), '\0', '\1');
        write_file(it->second, bytes);
    }
    return it->second;
}

namespace {

std::map<std::string, fs::path> raw_frames(const CameraRun::Pictures& pictures) {
    std::map<std::string, fs::path> frames;
    for (const auto& [key, photo] : pictures) frames.emplace(key, raw_frame(photo));
    return frames;
}

}  // namespace

CameraRun::CameraRun(const fs::path& gallery, const std::vector<std::string>& args, const Pictures& pictures,
                     const ToolStart& start)
    : frames_(raw_frames(pictures)) {
    // Waiting in the control fifo, these are the first things the stand-in reads.
    for (const auto& [key, frame] : frames_) camera_.send("load " + key + " " + frame.string());

    std::vector<std::string> argv{KORVO_BINARY, "--models", models_dir().string(), "--gallery", gallery.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // A shell sets these up and then becomes the tool, so that the test's signals reach the tool.
    // An ignored signal stays ignored across exec; posix_spawn cannot ignore one itself.
    std::string setup;
    if (!start.core_files) setup += "ulimit -c 0; ";
    for (const std::string& name : start.ignored) setup += "trap '' " + name + "; ";
    // With setup, the command becomes sh -c "<setup> exec "$0" "$@"". The tool's path becomes $0
    // and its arguments become $@, so exec replaces the shell with the tool under the same pid.
    if (!setup.empty()) argv.insert(argv.begin(), {"/bin/sh", "-c", setup + "exec \"$0\" \"$@\""});
    std::vector<std::string> env = environment_with({"NO_COLOR=1", "SPDLOG_LEVEL=info"});

    int out_pipe[2], err_pipe[2];
    // O_CLOEXEC keeps these descriptors out of the child. dup2 onto 1 and 2 gives the child its
    // own copies without that flag.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // The tool gets /dev/null as standard input.
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&files, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&files, err_pipe[1], 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    // These signals are reset to their default action in the child, and its signal mask is
    // emptied. Whatever the test process has set for them therefore does not carry over. Any trap
    // set by the setup shell comes after this.
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&defaults, s);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // The temporary pointer vectors live until the end of this full expression, which covers the
    // whole spawn call.
    const int rc = ::posix_spawn(&tool_, argv[0].c_str(), &files, &attributes, pointers_to(argv).data(),
                                 pointers_to(env).data());
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    // tool_ is set to -1 so that no later signal or wait uses a pid from a failed spawn.
    if (rc != 0) {
        tool_ = -1;
        throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
    }
    // The feeder starts last, once the tool is running.
    feeder_ = std::jthread([this](std::stop_token stop) { feed(stop); });
}

CameraRun::~CameraRun() {
    // Assigning an empty jthread asks the feeder to stop and joins it, so it sends no more
    // commands from here on.
    feeder_ = {};
    // Once status_ is set the tool has been reaped and its pid may be reused, so it is killed only
    // while unreaped.
    if (tool_ > 0 && !status_) {
        ::kill(tool_, SIGKILL);
        ::waitpid(tool_, nullptr, 0);
    }
    // Only after a failure: a stand-in that outlived its tool would wait for commands forever.
    if (ffmpeg_left() && ffmpeg_ && process_name(*ffmpeg_) == "ffmpeg") ::kill(*ffmpeg_, SIGKILL);
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
}

void CameraRun::show(const std::string& key) { camera_.send("show " + key); }

// An empty key pauses the feeder. A new key is shown at once, and the same key is shown again
// every period.
void CameraRun::keep_showing(const std::string& key, std::chrono::milliseconds period) {
    {
        std::lock_guard lock(feed_mutex_);
        feed_key_ = key;
        feed_period_ = period;
    }
    feed_changed_.notify_all();
}

void CameraRun::stop_showing() { keep_showing("", std::chrono::milliseconds(0)); }

// The feed stops before "exit" is sent, so no show command follows it.
void CameraRun::end_stream() {
    stop_showing();
    camera_.send("exit");
}

// The mutex is held throughout and released only while waiting, so keep_showing blocks while a
// show command is being sent. Both waits return early when stop is requested.
void CameraRun::feed(std::stop_token stop) {
    std::unique_lock lock(feed_mutex_);
    while (!stop.stop_requested()) {
        if (feed_key_.empty()) {
            feed_changed_.wait(lock, stop, [this] { return !feed_key_.empty(); });
            continue;
        }
        const std::string key = feed_key_;
        show(key);
        // A timeout resends the same key. A changed key ends the wait early, and the loop then
        // shows the new key, or pauses on an empty one.
        feed_changed_.wait_for(lock, stop, feed_period_, [this, &key] { return feed_key_ != key; });
    }
}

// Returns true only when data was appended. EINTR and EAGAIN leave the descriptor open. End of
// file or any other error closes it and sets it to -1.
bool CameraRun::read_some(int& fd, std::string& into) {
    char buffer[65536];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
        into.append(buffer, static_cast<std::size_t>(got));
        return true;
    }
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return false;
    ::close(fd);
    fd = -1;
    return false;
}

// Returns when done() holds, or once the tool has ended and both pipes have nothing left to read.
// It throws, with everything captured so far, when the limit passes first.
void CameraRun::pump(const std::function<bool()>& done, const char* waiting_for,
                     std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error(std::string("timed out waiting for ") + waiting_for + "\nout:\n" + out_ +
                                     "\nerr:\n" + err_);
        }
        if (!status_) {
            int status = 0;
            // WNOHANG reaps the tool without blocking, and only once, since status_ is then set.
            if (::waitpid(tool_, &status, WNOHANG) == tool_) {
                status_ = exit_status_of(status);
            }
        }
        // poll ignores a descriptor that is -1, so a pipe that has reached end of file is skipped.
        pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        // Once the tool has ended, only what it left in the pipes is read: a stand-in that outlived
        // it would keep standard error open.
        const int ready = ::poll(fds, 2, status_ ? 0 : 10);
        // After the tool has ended, an empty poll means the pipes are drained. pump then returns
        // even though done() is false, and callers check the result again.
        if (ready <= 0) {
            if (status_) return;
            continue;
        }
        // revents also reports hang-up, and the read that then returns end of file closes that
        // pipe.
        if (fds[0].revents != 0) read_some(out_fd_, out_);
        if (fds[1].revents != 0) read_some(err_fd_, err_);
    }
}

// Lines are returned in order from out_taken_. nullopt means standard output ended, or pump
// returned after the tool ended, with no complete line left. A trailing partial line stays in
// out_.
std::optional<std::string> CameraRun::next_line() {
    pump([this] { return out_.find('\n', out_taken_) != std::string::npos || out_fd_ < 0; },
         "a line on standard output");
    const auto end = out_.find('\n', out_taken_);
    if (end == std::string::npos) return std::nullopt;
    std::string line = out_.substr(out_taken_, end - out_taken_);
    out_taken_ = end + 1;
    return line;
}

void CameraRun::wait_for_err(const std::string& text) {
    const auto has_line = [&] {
        // Whole lines only: the text may still be on its way.
        return !lines_with(err_.substr(0, err_.rfind('\n') + 1), text).empty();
    };
    pump(has_line, text.c_str());
    // pump also returns when the tool ends without the text, so the check is repeated here.
    if (!has_line()) throw std::runtime_error("the tool ended without \"" + text + "\" on standard error:\n" + err_);
}

// With the read end closed, the tool's later writes to standard output fail with a broken pipe.
// pump skips the closed descriptor from then on.
void CameraRun::close_output() {
    ::close(out_fd_);
    out_fd_ = -1;
}

void CameraRun::signal(int signal) { ::kill(tool_, signal); }

// done() is never true, so pump returns only after the tool has been reaped and its pipes drained.
// status_ is always set by then, unless pump threw.
int CameraRun::wait(std::chrono::seconds limit) {
    pump([this] { return false; }, "the tool to end", limit);
    return *status_;
}

bool CameraRun::ffmpeg_left() {
    // The pid is asked for without waiting and cached once reported.
    if (!ffmpeg_) ffmpeg_ = camera_.reported_pid(std::chrono::milliseconds(0));
    // A stand-in that never reported its pid was stopped before it could, or is still starting:
    // then it is found by the script's path on its command line.
    return (ffmpeg_ && process_name(*ffmpeg_) == "ffmpeg") ||
           process_naming((camera_.dir() / "bin" / "ffmpeg").string());
}

}  // namespace korvo::test
