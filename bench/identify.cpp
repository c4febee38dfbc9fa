// Measures korvo-face as a user runs it:
//   identify --verbose on a 640x480 video with one enrolled face (4 threads): frames analysed per
//   second, the median total_ms of a frame and the median sum of the three model stages on the same
//   frames (the difference is the per-frame overhead of matching and bookkeeping);
//   start-up: `list` on a 10,000-user gallery, and the "models loaded" milliseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// These three folders come from compile definitions, so the binary works only with the tree it was
// built for.
const fs::path shared = KORVO_SHARED_DIR;
const fs::path models = KORVO_PREPARED_MODELS_DIR;
const fs::path work = KORVO_BENCH_WORK_DIR;

// Each single quote becomes '\'', which closes the quoted run, adds an escaped quote and opens a
// new run; for example, it's becomes 'it'\''s', so any path reaches the shell as one word.
std::string quote(const std::string& s) {
    std::string out = "'";
    for (const char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a shell command and returns its standard output; standard error goes to `err_file`.
std::string run(const std::string& command, const fs::path& err_file = "/dev/null") {
    // popen runs the text through the shell, so the redirection appended here sends the command's
    // standard error to err_file; the output is read in 64 KiB chunks until end of file.
    FILE* pipe = ::popen((command + " 2>" + quote(err_file.string())).c_str(), "r");
    if (!pipe) throw std::runtime_error("popen failed");
    std::string out;
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    const int status = ::pclose(pipe);
    // pclose gives the command's wait status, so a non-zero exit or a death by signal throws
    // instead of handing back output with no numbers in it.
    if (status != 0) throw std::runtime_error("command failed: " + command);
    return out;
}

// The extra arguments go in unquoted, so callers quote any path inside them themselves.
std::string korvo(const fs::path& gallery, const std::string& args) {
    return quote(KORVO_BINARY) + " --models " + quote(models.string()) + " --gallery " +
           quote(gallery.string()) + " --threads 4 " + args;
}

// Every number that follows `key` in the text.
std::vector<double> values_after(const std::string& text, const std::string& key) {
    std::vector<double> out;
    // Each search resumes one character after the previous match, so every occurrence is found
    // once. strtod reads the number right after the key and yields 0 where none follows; for
    // example, "\"total_ms\":12.5,\"total_ms\":13" gives {12.5, 13}.
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        out.push_back(std::strtod(text.c_str() + at + key.size(), nullptr));
    }
    return out;
}

// The vector is taken by value, so sorting leaves the caller's order alone. For an even count this
// returns the upper middle element, so {1, 2, 3, 4} gives 3; an empty vector gives 0.
double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

const fs::path& identify_video() {
    // The video is made only if it is not already in the work folder: a still photo looped for 10
    // seconds at 30 fps, which is 300 frames, scaled to fit 640x480 and padded to centre it.
    static const fs::path video = [] {
        fs::create_directories(work);
        const fs::path out = work / "one_face_640x480.mp4";
        if (!fs::exists(out)) {
            run("ffmpeg -hide_banner -loglevel error -nostdin -y -loop 1 -framerate 30 -t 10 -i " +
                quote((shared / "faces/obama/obama2.jpg").string()) +
                " -vf 'scale=640:480:force_original_aspect_ratio=decrease,pad=640:480:(ow-iw)/2:(oh-ih)/2,"
                "format=yuv420p' -c:v mpeg4 -q:v 2 " + quote(out.string()));
        }
        return out;
    }();
    return video;
}

const fs::path& enrolled_gallery() {
    // Removing any earlier gallery before enrolling leaves exactly one enrolled user in each
    // process that runs the benchmark.
    static const fs::path gallery = [] {
        fs::create_directories(work);
        const fs::path g = work / "identify_gallery.json";
        fs::remove(g);
        run(korvo(g, "enroll --user obama --image " + quote((shared / "faces/obama/obama.jpg").string())));
        return g;
    }();
    return gallery;
}

void BM_IdentifyVerbose(benchmark::State& state) {
    const fs::path video = identify_video();
    const fs::path gallery = enrolled_gallery();
    std::vector<double> totals, model_sums;
    double frames = 0, seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const std::string out = run(korvo(gallery, "identify --verbose --source " + quote(video.string())));
        // The wall time covers the whole process, start-up and model loading included, so
        // frames_per_s comes out lower than capacity_fps, which rests only on per-frame totals.
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const auto total = values_after(out, "\"total_ms\":");
        const auto detect = values_after(out, "\"detect_ms\":");
        const auto embed = values_after(out, "\"embed_ms\":");
        const auto liveness = values_after(out, "\"liveness_ms\":");
        totals.insert(totals.end(), total.begin(), total.end());
        frames += static_cast<double>(total.size());
        // Frames without a face have no timings; the medians are taken over the frames with one.
        for (std::size_t i = 0; i < detect.size(); ++i) model_sums.push_back(detect[i] + embed[i] + liveness[i]);
    }
    state.counters["frames_per_s"] = frames / seconds;
    state.counters["median_total_ms"] = median(totals);
    state.counters["median_models_ms"] = median(model_sums);
    // The capacity is how many frames per second the median frame time would allow; for example, a
    // median total_ms of 25 gives 40.
    state.counters["capacity_fps"] = totals.empty() ? 0.0 : 1000.0 / median(totals);
}
BENCHMARK(BM_IdentifyVerbose)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListTenThousandUsers(benchmark::State& state) {
    fs::create_directories(work);
    const fs::path gallery = work / "gallery_10000.json";
    // The file is written only if missing. Each user gets one 512-value template holding 1.0 at
    // index u % 512 and 0.0 elsewhere, so user 515 has its 1.0 at index 3.
    if (!fs::exists(gallery)) {
        std::ofstream out(gallery);
        out << "{\"users\":[";
        for (int u = 0; u < 10000; ++u) {
            out << (u ? "," : "") << "{\"user_id\":\"user" << u << "\",\"templates\":[[";
            for (int i = 0; i < 512; ++i) out << (i ? "," : "") << (i == u % 512 ? "1.0" : "0.0");
            out << "]],\"enrolled_at\":1700000000}";
        }
        out << "]}";
    }
    for (auto _ : state) {
        const std::string out = run(quote(KORVO_BINARY) + " --gallery " + quote(gallery.string()) + " list");
        benchmark::DoNotOptimize(out.size());
    }
}
BENCHMARK(BM_ListTenThousandUsers)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ModelsLoaded(benchmark::State& state) {
    fs::create_directories(work);
    const fs::path err = work / "models_loaded.err";
    std::vector<double> ms;
    for (auto _ : state) {
        // The standard error file is rewritten by each run, so each read sees only that run's
        // "models loaded" line; NO_COLOR=1 is set in the command's environment before the number
        // is read as plain text.
        run("NO_COLOR=1 " + korvo(work / "empty_gallery.json", "inspect"), err);
        std::ifstream in(err);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto loaded = values_after(text, "models loaded ms=");
        ms.insert(ms.end(), loaded.begin(), loaded.end());
    }
    state.counters["models_loaded_ms"] = median(ms);
}
BENCHMARK(BM_ModelsLoaded)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
