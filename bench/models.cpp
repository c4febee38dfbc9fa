// ModelSet::analyze on a 1280x720 frame with one face, against the bare Run of each model on the
// same inputs: what the analysis spends outside the three runs is its own overhead. The models are
// the ones users run; the embedder as published runs beside the prepared one, on the same input in
// the same iterations, for the ratio of the two.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "align/align.h"
#include "models/model_set.h"

namespace korvo {
namespace {

// Both folders come from compile definitions; the paths are checked only when a benchmark asks for
// a file.
const std::filesystem::path SHARED = KORVO_SHARED_DIR;
const std::filesystem::path PREPARED_MODELS = KORVO_PREPARED_MODELS_DIR;

// Missing data stops the benchmark with the file's path in the message, before any model or photo
// is loaded.
std::filesystem::path existing(const std::filesystem::path& path) {
    if (!std::filesystem::exists(path)) throw std::runtime_error("missing benchmark data " + path.string());
    return path;
}

std::filesystem::path shared(const std::string& relative) { return existing(SHARED / relative); }
// The check needs auraface.onnx in the prepared folder, and the folder itself is returned for
// ModelSet::load.
std::filesystem::path models_dir() { return existing(PREPARED_MODELS / "auraface.onnx").parent_path(); }

// The photo scaled to fit a 1280x720 frame (aspect kept, centred on black), as a camera would give.
Frame camera_frame(const std::filesystem::path& photo) {
    const Frame src = Frame::open(photo);
    Frame out;
    out.cols = 1280;
    out.rows = 720;
    out.data.assign(std::size_t{out.cols} * out.rows * 3, 0);
    const float scale = std::min(1280.0f / static_cast<float>(src.cols), 720.0f / static_cast<float>(src.rows));
    const float off_x = (1280.0f - static_cast<float>(src.cols) * scale) / 2.0f;
    const float off_y = (720.0f - static_cast<float>(src.rows) * scale) / 2.0f;
    for (std::uint32_t y = 0; y < out.rows; ++y) {
        for (std::uint32_t x = 0; x < out.cols; ++x) {
            const float sx = (static_cast<float>(x) - off_x + 0.5f) / scale - 0.5f;
            const float sy = (static_cast<float>(y) - off_y + 0.5f) / scale - 0.5f;
            // Positions outside the photo's first and last pixel centres are skipped, so those
            // output pixels keep the zero from assign and form the black borders.
            if (sx < 0.0f || sy < 0.0f || sx > static_cast<float>(src.cols - 1) || sy > static_cast<float>(src.rows - 1)) {
                continue;
            }
            for (unsigned c = 0; c < 3; ++c) {
                out.data[(std::size_t{y} * out.cols + x) * 3 + c] = to_pixel_byte(src.sample(c, sx, sy));
            }
        }
    }
    return out;
}

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The inputs each model sees for the frame's face, built once.
struct RunInputs {
    std::vector<float> detector;
    std::vector<float> liveness;
    std::vector<float> embedder;
};

// The three inputs are rebuilt from the first analysis's face with the same helpers, at the sizes
// the run shapes below expect: 640x640 for the detector, 80x80 for liveness and 112x112 for the
// embedder.
RunInputs inputs_for(const Frame& frame, const Detection& face) {
    RunInputs in;
    in.detector.resize(DETECTOR_INPUT_VALUES);
    letterbox_into(frame, in.detector);
    const std::vector<std::uint8_t> live_crop =
        liveness_crop(frame, liveness_region(face.bbox, frame.cols, frame.rows));
    in.liveness = to_chw(live_crop.data(), 80, 80, true, 0.0f, 1.0f);
    const std::vector<std::uint8_t> aligned = align_face(frame, face.landmarks, 112);
    in.embedder = to_chw(aligned.data(), 112, 112, false, 127.5f, 127.5f);
    return in;
}

double timed_run(const Session& session, const std::string& input_name, std::vector<float>& data,
                 std::array<std::int64_t, 4> shape) {
    // The timer covers wrapping the data in a tensor as well as the run, and DoNotOptimize on the
    // first output keeps the run's result in use.
    const auto start = std::chrono::steady_clock::now();
    const InputTensor tensor(data, shape);
    const RunOutputs outputs = session.run(input_name, tensor);
    benchmark::DoNotOptimize(outputs.floats(0).data());
    return ms_since(start);
}

void BM_Analyze(benchmark::State& state) {
    const auto threads = static_cast<std::size_t>(state.range(0));
    ModelSet models = ModelSet::load(models_dir(), threads);
    const Embedder published = Embedder::load(shared("models/auraface.onnx"), threads);
    const Frame frame = camera_frame(shared("faces/kit_harington/john2.jpeg"));
    // This first analysis checks that the photo passes every stage before anything is timed, and
    // its face gives the fixed inputs for the bare runs.
    const std::optional<Analysis> first = models.analyze(frame);
    if (!first || !first->embedding) {
        state.SkipWithError("the benchmark photo did not pass all stages");
        return;
    }
    RunInputs in = inputs_for(frame, first->face);

    double analyze_ms = 0, detect_ms = 0, liveness_ms = 0, embed_ms = 0;
    double detect_run = 0, liveness_run = 0, embed_run = 0, published_embed_run = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const std::optional<Analysis> a = models.analyze(frame);
        analyze_ms += ms_since(start);
        benchmark::DoNotOptimize(a);
        // The stage times are those analyze reports for itself, summed over iterations next to the
        // outside stopwatch.
        detect_ms += a->detect_ms;
        liveness_ms += a->liveness_ms;
        embed_ms += a->embed_ms;

        // With timing paused, the bare runs stay out of the benchmark's own time, while their cost
        // is kept in the hand-timed sums.
        state.PauseTiming();
        detect_run += timed_run(models.detector.session, "input", in.detector, {1, 3, 640, 640});
        liveness_run += timed_run(models.liveness_model.session, "input", in.liveness, {1, 3, 80, 80});
        embed_run += timed_run(models.embedder.session, models.embedder.input_name, in.embedder, {1, 3, 112, 112});
        // The published embedder gets the same input as the prepared one in the same iteration, so
        // the two run on identical data.
        published_embed_run += timed_run(published.session, published.input_name, in.embedder, {1, 3, 112, 112});
        state.ResumeTiming();
    }
    using benchmark::Counter;
    // kAvgIterations divides each sum by the iteration count, so the counters are per-frame means.
    state.counters["analyze_ms"] = Counter(analyze_ms, Counter::kAvgIterations);
    state.counters["detect_ms"] = Counter(detect_ms, Counter::kAvgIterations);
    state.counters["liveness_ms"] = Counter(liveness_ms, Counter::kAvgIterations);
    state.counters["embed_ms"] = Counter(embed_ms, Counter::kAvgIterations);
    state.counters["run_detect_ms"] = Counter(detect_run, Counter::kAvgIterations);
    state.counters["run_liveness_ms"] = Counter(liveness_run, Counter::kAvgIterations);
    state.counters["run_embed_ms"] = Counter(embed_run, Counter::kAvgIterations);
    state.counters["run_embed_published_ms"] = Counter(published_embed_run, Counter::kAvgIterations);
    // The ratio is the prepared embedder's run time over the published one's; for example, 8 ms
    // against 10 ms gives 0.8, and no recorded time gives 0.
    state.counters["embed_prepared_ratio"] = published_embed_run > 0 ? embed_run / published_embed_run : 0.0;
    const double runs = detect_run + liveness_run + embed_run;
    // Only the three runs analyze itself makes are subtracted; for example, 50 ms of analysis with
    // 45 ms of runs gives 10%.
    state.counters["outside_runs_pct"] = analyze_ms > 0 ? 100.0 * (analyze_ms - runs) / analyze_ms : 0.0;
}
BENCHMARK(BM_Analyze)->Arg(1)->Arg(4)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();

// The stages of the analysis that run no model, one by one.
void BM_Letterbox(benchmark::State& state) {
    const Frame frame = camera_frame(shared("faces/kit_harington/john2.jpeg"));
    std::vector<float> tensor(DETECTOR_INPUT_VALUES);
    for (auto _ : state) {
        benchmark::DoNotOptimize(letterbox_into(frame, tensor));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Letterbox)->Unit(benchmark::kMillisecond);

void BM_Load(benchmark::State& state) {
    const std::filesystem::path dir = models_dir();
    // Each iteration loads the whole model set from scratch with the given thread count, so the
    // time covers reading and preparing all three models.
    for (auto _ : state) benchmark::DoNotOptimize(ModelSet::load(dir, static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_Load)->Arg(1)->Arg(4)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace korvo
