#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace korvo::test {

// Replaces PATH for the life of the object and puts the old value back afterwards.
class ScopedPath {
public:
    explicit ScopedPath(const std::string& value);
    ~ScopedPath();
    ScopedPath(const ScopedPath&) = delete;
    ScopedPath& operator=(const ScopedPath&) = delete;

private:
    std::string old_;
    bool had_old_ = false;
};

// A bash script named `ffmpeg`, first on PATH while the object lives, that the test drives line by
// line: "frames 1 2 3" writes those frames (6 ASCII digits each, i.e. one 2x1 RGB frame), "bytes
// TEXT" writes TEXT as it is, "load KEY PATH" reads the file at PATH, which must hold no NUL byte,
// into memory under KEY, "show KEY..." writes the files loaded under those keys, "exit" ends the
// script. It records its arguments, then reports its pid and waits for commands, using only shell
// builtins so that its pid is the whole child. Commands sent before it starts wait for it.
class StandInFfmpeg {
public:
    static constexpr std::uint32_t frame_width = 2;
    static constexpr std::uint32_t frame_height = 1;

    StandInFfmpeg();
    ~StandInFfmpeg();
    StandInFfmpeg(const StandInFfmpeg&) = delete;
    StandInFfmpeg& operator=(const StandInFfmpeg&) = delete;

    void send(const std::string& line);
    // Waits until the script runs and returns its pid; throws after 30 s.
    pid_t started();
    // The pid, once the script has reported it; nothing if it has not within `limit`.
    std::optional<pid_t> reported_pid(std::chrono::milliseconds limit);
    // The arguments the script got after its name; valid once it has started.
    std::vector<std::string> arguments() const;
    const std::filesystem::path& dir() const { return dir_.path(); }

private:
    TempDir dir_;
    ScopedPath path_;
    int control_ = -1;
    int ack_ = -1;
};

// The frame that "frames i" produces.
std::string frame_text(int index);

// The descriptors open in this process.
std::set<int> open_fds();
// The one descriptor in `after` and not in `before`; throws unless there is exactly one.
int new_fd(const std::set<int>& before, const std::set<int>& after);
// What descriptor `fd` of process `pid` refers to, e.g. "pipe:[1234]"; throws if it is not open.
std::string fd_target(pid_t pid, int fd);
// Whether some descriptor of this process refers to `target`.
bool fd_open_to(const std::string& target);
// True once no child of this process is left, running or unreaped.
bool no_children();
// True once /proc/<pid> is gone, i.e. the process has been reaped.
bool reaped(pid_t pid);
// Polls `condition` until it holds (true) or 30 s have passed (false).
bool eventually(const std::function<bool()>& condition);

}  // namespace korvo::test
