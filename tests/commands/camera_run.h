#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/stand_in_ffmpeg.h"

namespace korvo::test {

// What the tool of a CameraRun (and so its ffmpeg) inherits besides the defaults; the test's own
// process keeps its dispositions and limits.
struct ToolStart {
    // Signals it starts with ignored, by their shell names: SIGHUP under nohup ("HUP"), SIGINT as a
    // background job of a script ("INT").
    std::vector<std::string> ignored = {};
    // False: a core-file limit of 0, so that a signal whose default action dumps core leaves none.
    bool core_files = true;
};

// korvo-face (real models, no colour codes) running in the background with the stand-in ffmpeg as
// its camera. The test decides which picture the camera shows and when, reads the tool's output as
// it comes, and may signal the tool or stop reading its standard output. The tool starts with
// SIGINT, SIGTERM, SIGHUP and SIGQUIT at their default actions, as from an interactive shell,
// unless `start` ignores some.
class CameraRun {
public:
    using Pictures = std::map<std::string, std::filesystem::path>;  // key -> photo

    // `pictures` become 640x480 frames the camera can show; `args` follow --models and --gallery.
    CameraRun(const std::filesystem::path& gallery, const std::vector<std::string>& args, const Pictures& pictures,
              const ToolStart& start = {});
    ~CameraRun();  // kills whatever is still running
    CameraRun(const CameraRun&) = delete;
    CameraRun& operator=(const CameraRun&) = delete;

    // One frame of the picture, now.
    void show(const std::string& key);
    // From now on one frame of the picture every `period`, until another call or stop_showing.
    void keep_showing(const std::string& key, std::chrono::milliseconds period);
    void stop_showing();
    // ffmpeg ends: the end of the stream.
    void end_stream();

    // The next whole line of standard output, without its line feed; nothing once standard output
    // has ended. Throws after 30 s.
    std::optional<std::string> next_line();
    // Reads until standard error holds a line that contains `text`; throws after 30 s or if the
    // tool has ended without it.
    void wait_for_err(const std::string& text);
    // Closes the test's end of the tool's standard output: its reader goes away.
    void close_output();
    void signal(int signal);
    // Waits for the tool to end and returns its status (-N when signal N killed it, as
    // exit_status_of); throws after `limit`, which only guards against a hang.
    int wait(std::chrono::seconds limit = std::chrono::seconds(30));

    // Whether the stand-in ffmpeg of this run is still there, running or unreaped.
    bool ffmpeg_left();

    // Everything read so far.
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    void pump(const std::function<bool()>& done, const char* waiting_for,
              std::chrono::steady_clock::duration limit = std::chrono::seconds(30));
    bool read_some(int& fd, std::string& into);
    void feed(std::stop_token stop);

    // Made by the real ffmpeg, before the stand-in takes its place on PATH.
    std::map<std::string, std::filesystem::path> frames_;
    StandInFfmpeg camera_;
    pid_t tool_ = -1;
    std::optional<int> status_;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
    std::size_t out_taken_ = 0;
    std::optional<pid_t> ffmpeg_;

    std::mutex feed_mutex_;
    std::condition_variable_any feed_changed_;
    std::string feed_key_;
    std::chrono::milliseconds feed_period_{0};
    std::jthread feeder_;
};

// One 640x480 rgb24 frame of a photo, scaled with its aspect kept and black bars, as the stand-in
// ffmpeg can show it: every 0 byte is raised to 1. Made once per photo and test program, by the
// ffmpeg first on PATH, which must then be the real one.
const std::filesystem::path& raw_frame(const std::filesystem::path& photo);

}  // namespace korvo::test
