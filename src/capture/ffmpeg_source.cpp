#include "capture/ffmpeg_source.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "capture/child_process.h"
#include "core/error.h"

namespace korvo {

namespace {

constexpr char camera_prefix[] = "/dev/video";
constexpr std::size_t camera_prefix_size = sizeof camera_prefix - 1;

bool is_camera(const std::string& source) {
    return source.size() >= camera_prefix_size && source.compare(0, camera_prefix_size, camera_prefix) == 0;
}

// Refuses a frame with no pixels: it takes no bytes from the pipe, so the reader would offer empty
// frames at full speed forever while ffmpeg blocks on its full output. And refuses a frame too
// large to allocate; the product is checked step by step, since width * height * 3 can wrap around
// even in 64 bits (and then look small).
void check_frame_size(std::uint32_t width, std::uint32_t height) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    if (width == 0 || height == 0) {
        throw FaceError::capture("frame size " + size + " is empty: width and height must be at least 1");
    }
    const std::uint64_t pixels = std::uint64_t{width} * height;  // cannot overflow: both below 2^32
    if (pixels > MAX_FRAME_BYTES / 3) {
        throw FaceError::capture("frame size " + size + " is too large: one frame may hold at most " +
                                 std::to_string(MAX_FRAME_BYTES) + " bytes");
    }
}

// Every way of failing to start ffmpeg reads the same: "spawn ffmpeg: " and the system error.
void check_spawn_setup(int err) {
    if (err != 0) throw FaceError::capture("spawn ffmpeg: " + os_error_text(err));
}

// The two descriptors of a pipe, closed unless handed on.
struct PipeEnds {
    int read = -1;
    int write = -1;
    PipeEnds() {
        int fds[2];
        // Close-on-exec on both ends: the child gets its write end only through the dup2 onto its
        // standard output, and never a copy of our read end (which would keep it from ever seeing
        // a broken pipe).
        check_spawn_setup(::pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno);
        read = fds[0];
        write = fds[1];
    }
    PipeEnds(const PipeEnds&) = delete;
    PipeEnds& operator=(const PipeEnds&) = delete;
    ~PipeEnds() {
        if (write >= 0) ::close(write);
        if (read >= 0) ::close(read);
    }
    int take_read() noexcept { return std::exchange(read, -1); }
};

struct SpawnFileActions {
    posix_spawn_file_actions_t actions;
    SpawnFileActions() {
        check_spawn_setup(posix_spawn_file_actions_init(&actions));
    }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
    ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttributes {
    posix_spawnattr_t attributes;
    SpawnAttributes() {
        check_spawn_setup(posix_spawnattr_init(&attributes));
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

[[noreturn]] void die_thread_not_started(const std::system_error& error) {
    const std::string message = "failed to spawn thread: " + os_error_text(error.code().value()) + "\n";
    std::fputs(message.c_str(), stderr);
    std::abort();
}

}  // namespace

std::vector<std::string> ffmpeg_arguments(const std::string& source, std::uint32_t width, std::uint32_t height,
                                          std::uint32_t fps) {
    const std::string w = std::to_string(width);
    const std::string h = std::to_string(height);
    std::vector<std::string> args{"-hide_banner", "-loglevel", "error", "-nostdin"};
    if (is_camera(source)) {
        args.insert(args.end(), {"-f", "v4l2", "-framerate", std::to_string(fps), "-video_size", w + "x" + h});
    } else {
        args.emplace_back("-re");
    }
    args.insert(args.end(),
                {"-i", source, "-vf", "scale=" + w + ":" + h, "-pix_fmt", "rgb24", "-f", "rawvideo", "-"});
    return args;
}

FfmpegSource::FfmpegSource(std::shared_ptr<ChildProcess> child, int stdout_fd, std::uint32_t width,
                           std::uint32_t height) noexcept
    : child_(std::move(child)), stdout_(stdout_fd), width_(width), height_(height) {}

FfmpegSource FfmpegSource::open(const std::string& source, std::uint32_t width, std::uint32_t height,
                                std::uint32_t fps) {
    check_frame_size(width, height);

    std::vector<std::string> args = ffmpeg_arguments(source, width, height, fps);
    args.insert(args.begin(), "ffmpeg");
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    PipeEnds pipe;
    SpawnFileActions files;
    check_spawn_setup(posix_spawn_file_actions_adddup2(&files.actions, pipe.write, STDOUT_FILENO));

    // The tool ignores SIGPIPE and SIGXFSZ, and an ignored signal stays ignored across exec; ffmpeg
    // must start with the default actions, so that it ends when the tool's end of the pipe goes away.
    SpawnAttributes attrs;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    sigset_t no_mask;
    sigemptyset(&no_mask);
    check_spawn_setup(posix_spawnattr_setsigdefault(&attrs.attributes, &defaults));
    // Nor does it inherit the tool's blocked signals (the termination signals are taken by a thread).
    check_spawn_setup(posix_spawnattr_setsigmask(&attrs.attributes, &no_mask));
    check_spawn_setup(posix_spawnattr_setflags(&attrs.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));

    std::shared_ptr<ChildProcess> child = ChildProcess::spawn("ffmpeg", files.actions, attrs.attributes, argv.data());
    return FfmpegSource(std::move(child), pipe.take_read(), width, height);
}

FfmpegSource::FfmpegSource(FfmpegSource&& other) noexcept
    : child_(std::move(other.child_)),
      stdout_(std::exchange(other.stdout_, -1)),
      width_(other.width_),
      height_(other.height_) {}

FfmpegSource& FfmpegSource::operator=(FfmpegSource&& other) noexcept {
    if (this != &other) {
        release();
        child_ = std::move(other.child_);
        stdout_ = std::exchange(other.stdout_, -1);
        width_ = other.width_;
        height_ = other.height_;
    }
    return *this;
}

FfmpegSource::~FfmpegSource() { release(); }

void FfmpegSource::release() noexcept {
    if (child_) {
        child_->kill_and_reap();
        child_.reset();
    }
    if (stdout_ >= 0) {
        ::close(stdout_);
        stdout_ = -1;
    }
}

std::optional<Frame> FfmpegSource::read_frame() {
    Frame frame;
    frame.cols = width_;
    frame.rows = height_;
    const std::size_t size = std::size_t{width_} * height_ * 3;  // at least 3 and bounded, by open

    try {
        frame.data.resize(size);
    } catch (const std::bad_alloc&) {
        throw FaceError::io_errno(ENOMEM);
    }
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t got = ::read(stdout_, frame.data.data() + filled, size - filled);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        } else if (got == 0) {
            return std::nullopt;
        } else if (errno != EINTR) {
            throw FaceError::io_errno(errno);
        }
    }
    return frame;
}

void FfmpegSource::reader_loop(FfmpegSource source, FrameSender sender) {
    try {
        while (std::optional<Frame> frame = source.read_frame()) {
            // Full: the waiting frame is kept and this newer one dropped; it goes with `frame`.
            if (sender.offer(std::move(*frame)) == OfferResult::Closed) break;
        }
    } catch (const FaceError&) {
        // A read failure ends the stream like its end: the consumer cannot tell them apart.
    }
    // ffmpeg is reaped before the channel closes, so a consumer that sees the end never races it.
    source.release();
    FrameSender closing = std::move(sender);
}

FrameReceiver FfmpegSource::spawn_reader(FfmpegSource source) {
    // The consumer that lets go of the frames stops ffmpeg at once: a reader blocked on a stalled
    // camera would otherwise keep it running, and a process that exits would leave it behind.
    auto [sender, receiver] = make_frame_channel([child = source.child_] { child->kill_and_reap(); });

    struct ReaderState {
        FfmpegSource source;
        FrameSender sender;
    };
    auto state = std::make_unique<ReaderState>(ReaderState{std::move(source), std::move(sender)});
    ReaderState* handed_over = state.get();
    std::thread thread;
    try {
        thread = std::thread([handed_over] {
            std::unique_ptr<ReaderState> owned(handed_over);
            reader_loop(std::move(owned->source), std::move(owned->sender));
        });
    } catch (const std::system_error& error) {
        // The thread never ran: ffmpeg must not outlive the process unreaped and unsignalled.
        state->source.release();
        state.reset();
        die_thread_not_started(error);
    }
    state.release();  // now owned by the thread
    thread.detach();
    return std::move(receiver);
}

}  // namespace korvo
