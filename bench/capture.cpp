// Frame throughput of the capture against a plain read loop on the same kind of pipe. The producer
// is a script named ffmpeg, first on PATH, that writes zeros as fast as `cat` or `dd` can, so the
// reading side is what gets measured: endlessly, or a given number of frames when the source text
// is that number. 640x480 rgb24 frames.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "capture/ffmpeg_source.h"

extern char** environ;

namespace {

std::atomic<std::size_t> allocations{0};

}  // namespace

// Counts every allocation of the program, to show how many a frame costs. Kept out of line so the
// compiler does not pair an inlined malloc with a sized delete and warn about a mismatch.
[[gnu::noinline]] void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr std::uint32_t W = 640;
constexpr std::uint32_t H = 480;
constexpr std::size_t FRAME_BYTES = std::size_t{W} * H * 3;

// The zero-writing stand-in, first on PATH for the whole program; its folder goes at exit.
class ProducerDir {
public:
    ProducerDir() {
        char pattern[] = "/tmp/korvo-bench-capture-XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        const std::filesystem::path script = dir_ / "ffmpeg";
        // The source text is the 7th argument of a file's command line.
        std::ofstream(script) << "#!/bin/sh\n"
                                 "if [ \"$7\" = endless ]; then exec cat /dev/zero; fi\n"
                                 "exec dd if=/dev/zero bs=" << FRAME_BYTES << " count=\"$7\" status=none\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        const char* old = std::getenv("PATH");
        ::setenv("PATH", (dir_.string() + ":" + (old ? old : "")).c_str(), 1);
    }
    ~ProducerDir() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    ProducerDir(const ProducerDir&) = delete;
    ProducerDir& operator=(const ProducerDir&) = delete;

private:
    std::filesystem::path dir_;
};

void install_producer() { static const ProducerDir producer; }

// The same producer on a pipe of our own, for the baseline loops.
class PlainProducer {
public:
    explicit PlainProducer(const std::string& source) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        std::vector<std::string> args = korvo::ffmpeg_arguments(source, W, H, 30);
        args.insert(args.begin(), "ffmpeg");
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const int err = posix_spawnp(&pid_, "ffmpeg", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        fd_ = fds[0];
        if (err != 0) throw std::runtime_error("spawn failed");
    }
    ~PlainProducer() {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        ::close(fd_);
    }
    PlainProducer(const PlainProducer&) = delete;
    PlainProducer& operator=(const PlainProducer&) = delete;

    // False at the end of the stream.
    bool read_into(std::uint8_t* buffer) {
        std::size_t filled = 0;
        while (filled < FRAME_BYTES) {
            const ssize_t got = ::read(fd_, buffer + filled, FRAME_BYTES - filled);
            if (got == 0) return false;
            if (got < 0 && errno != EINTR) throw std::runtime_error("read failed");
            if (got > 0) filled += static_cast<std::size_t>(got);
        }
        return true;
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
};

void report(benchmark::State& state, std::size_t allocations_before) {
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(FRAME_BYTES));
    state.counters["allocs_per_frame"] = benchmark::Counter(
        static_cast<double>(allocations.load() - allocations_before) / static_cast<double>(state.iterations()));
}

// Baseline: one reused buffer, nothing allocated.
void BM_PlainReadLoop(benchmark::State& state) {
    install_producer();
    PlainProducer producer("endless");
    std::vector<std::uint8_t> buffer(FRAME_BYTES);
    const std::size_t before = allocations.load();
    for (auto _ : state) {
        producer.read_into(buffer.data());
        benchmark::DoNotOptimize(buffer.data());
    }
    report(state, before);
}
BENCHMARK(BM_PlainReadLoop)->UseRealTime();

// What a fresh zero-filled buffer per frame costs on its own (a Frame's data is a vector).
void BM_PlainReadFreshZeroedVector(benchmark::State& state) {
    install_producer();
    PlainProducer producer("endless");
    const std::size_t before = allocations.load();
    for (auto _ : state) {
        std::vector<std::uint8_t> buffer(FRAME_BYTES);
        producer.read_into(buffer.data());
        benchmark::DoNotOptimize(buffer.data());
    }
    report(state, before);
}
BENCHMARK(BM_PlainReadFreshZeroedVector)->UseRealTime();

// The same without the zero fill, which a vector cannot skip.
void BM_PlainReadFreshUninitialised(benchmark::State& state) {
    install_producer();
    PlainProducer producer("endless");
    const std::size_t before = allocations.load();
    for (auto _ : state) {
        auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(FRAME_BYTES);
        producer.read_into(buffer.get());
        benchmark::DoNotOptimize(buffer.get());
    }
    report(state, before);
}
BENCHMARK(BM_PlainReadFreshUninitialised)->UseRealTime();

void BM_ReadFrame(benchmark::State& state) {
    install_producer();
    korvo::FfmpegSource source = korvo::FfmpegSource::open("endless", W, H, 30);
    const std::size_t before = allocations.load();
    for (auto _ : state) {
        std::optional<korvo::Frame> frame = source.read_frame();
        if (!frame) {
            state.SkipWithError("stream ended");
            break;
        }
        benchmark::DoNotOptimize(frame->data.data());
    }
    report(state, before);
}
BENCHMARK(BM_ReadFrame)->UseRealTime();

// Whole streams of STREAM_FRAMES frames, start and stop included: the reader thread's own reading
// rate, whichever frames the consumer gets, against a plain loop reading the same stream.
constexpr int STREAM_FRAMES = 500;

void BM_PlainReadWholeStream(benchmark::State& state) {
    install_producer();
    std::vector<std::uint8_t> buffer(FRAME_BYTES);
    for (auto _ : state) {
        PlainProducer producer(std::to_string(STREAM_FRAMES));
        int frames = 0;
        while (producer.read_into(buffer.data())) ++frames;
        if (frames != STREAM_FRAMES) state.SkipWithError("short stream");
    }
    state.SetItemsProcessed(state.iterations() * STREAM_FRAMES);
    state.SetBytesProcessed(state.iterations() * STREAM_FRAMES * static_cast<std::int64_t>(FRAME_BYTES));
}
BENCHMARK(BM_PlainReadWholeStream)->UseRealTime()->Unit(benchmark::kMillisecond);

// The argument is the consumer's own time per frame in milliseconds: 0 takes every frame (a wake-up
// per frame), 5 is a consumer that analyses and so leaves most frames to be dropped at the reader.
void BM_ReaderThreadWholeStream(benchmark::State& state) {
    install_producer();
    const auto work = std::chrono::milliseconds(state.range(0));
    std::int64_t received = 0;
    for (auto _ : state) {
        korvo::FrameReceiver receiver =
            korvo::FfmpegSource::spawn_reader(korvo::FfmpegSource::open(std::to_string(STREAM_FRAMES), W, H, 30));
        korvo::Frame frame;
        while (receiver.receive(frame) == korvo::ReceiveStatus::Received) {
            ++received;
            benchmark::DoNotOptimize(frame.data.data());
            if (work.count() > 0) std::this_thread::sleep_for(work);
        }
    }
    state.SetItemsProcessed(state.iterations() * STREAM_FRAMES);
    state.SetBytesProcessed(state.iterations() * STREAM_FRAMES * static_cast<std::int64_t>(FRAME_BYTES));
    state.counters["received_share"] =
        benchmark::Counter(static_cast<double>(received) / static_cast<double>(state.iterations() * STREAM_FRAMES));
}
BENCHMARK(BM_ReaderThreadWholeStream)->Arg(0)->Arg(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
