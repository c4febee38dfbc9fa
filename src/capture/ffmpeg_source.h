#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/frame_channel.h"
#include "frame/frame.h"

namespace korvo {

class ChildProcess;

// The largest frame the capture accepts, in bytes: the same 512 MiB that bounds one decoded image
// file. Far above any camera or video (8K RGB is under 100 MiB), yet always allocatable, so a
// nonsensical width and height are refused before ffmpeg runs instead of failing inside the
// reader thread.
inline constexpr std::uint64_t MAX_FRAME_BYTES = 512ull * 1024 * 1024;

// A running ffmpeg child that decodes a camera or video, scales every picture to width x height and
// writes raw rgb24 frames back to back on a pipe that only this object reads.
class FfmpegSource {
public:
    // Starts ffmpeg (found through PATH) and returns at once, without waiting for a frame.
    // Throws FaceError::Capture when the frame size is refused (a width or height of 0, or a frame
    // over MAX_FRAME_BYTES), before ffmpeg starts, or when ffmpeg cannot be started.
    static FfmpegSource open(const std::string& source, std::uint32_t width, std::uint32_t height,
                             std::uint32_t fps);

    FfmpegSource(FfmpegSource&& other) noexcept;
    FfmpegSource& operator=(FfmpegSource&& other) noexcept;
    FfmpegSource(const FfmpegSource&) = delete;
    FfmpegSource& operator=(const FfmpegSource&) = delete;
    // Kills ffmpeg with SIGKILL (no graceful stop), reaps it and closes the pipe.
    ~FfmpegSource();

    // The next whole frame, or nothing at the end of the stream (a partial last frame is dropped).
    // Throws FaceError::Io on a read failure.
    std::optional<Frame> read_frame();

    // Moves the source into a detached thread that reads every frame and offers it to the returned
    // channel; the thread releases the source before it closes the channel. Dropping the returned
    // receiver kills and reaps ffmpeg at once, even while the thread waits for a frame that never
    // comes (its read then sees the end of the stream). If the thread cannot be started the source
    // is released and the process aborts ("failed to spawn thread").
    static FrameReceiver spawn_reader(FfmpegSource source);

private:
    FfmpegSource(std::shared_ptr<ChildProcess> child, int stdout_fd, std::uint32_t width,
                 std::uint32_t height) noexcept;

    static void reader_loop(FfmpegSource source, FrameSender sender);
    void release() noexcept;

    std::shared_ptr<ChildProcess> child_;  // shared with the consumer's receiver
    int stdout_ = -1;  // read end of ffmpeg's standard output
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
};

// ffmpeg's arguments after the program name. A source whose first 10 bytes are "/dev/video" is
// read as a V4L2 camera at `fps`; anything else is read at its native rate ("-re").
std::vector<std::string> ffmpeg_arguments(const std::string& source, std::uint32_t width, std::uint32_t height,
                                          std::uint32_t fps);

}  // namespace korvo
