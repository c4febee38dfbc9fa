// Gallery search and file speed, each next to a ceiling measured in the same run: best_match
// against a plain sum over the same templates (memory bandwidth), load against reading the file
// and converting every number, save against converting every number and one write.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <random>
#include <string>

#include "gallery/gallery.h"
#include "gallery/gallery_writer.h"

namespace {

namespace fs = std::filesystem;
using korvo::Gallery;

// Ten thousand users with five 512-value templates each gives 50,000 templates, and 50,000 × 512 ×
// 4 bytes = 102,400,000 bytes; that is the amount one search or one plain sum has to read.
constexpr int users = 10000, templates_per_user = 5, dim = 512;
constexpr std::int64_t templates_total = static_cast<std::int64_t>(users) * templates_per_user;
constexpr std::int64_t template_bytes = templates_total * dim * static_cast<std::int64_t>(sizeof(float));

// The norm is summed over all values before any division, so every value is divided by the same
// length and the result has length 1, which makes a dot product between two such vectors a cosine.
std::vector<float> unit_vector(std::mt19937& rng) {
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> v(dim);
    float norm = 0.0f;
    for (float& x : v) {
        x = normal(rng);
        norm += x * x;
    }
    for (float& x : v) x /= std::sqrt(norm);
    return v;
}

// The gallery is built once on first use from the fixed seed 1, so every benchmark in the run
// searches and saves the same 50,000 templates; its folder carries the process id, so two runs at
// once do not share files.
const Gallery& gallery() {
    static const Gallery g = [] {
        std::mt19937 rng(1);
        Gallery out;
        out.path = fs::temp_directory_path() / ("korvo-bench-gallery-" + std::to_string(::getpid())) / "gallery.json";
        // The folder is created here because the saves and the ceiling file write into it without
        // creating it.
        fs::create_directories(out.path.parent_path());
        for (int u = 0; u < users; ++u) {
            std::vector<std::vector<float>> templates;
            for (int t = 0; t < templates_per_user; ++t) templates.push_back(unit_vector(rng));
            out.users.push_back({"user" + std::to_string(u), std::move(templates), 1700000000u});
        }
        return out;
    }();
    return g;
}

// The file the load benchmarks read, written once.
const fs::path& gallery_file() {
    // The gallery is saved once, on first use, so both load benchmarks read one file; BM_Save
    // later writes the same content to the same path.
    static const fs::path path = [] {
        gallery().save();
        return gallery().path;
    }();
    return path;
}

// This object's destructor runs at program exit and removes the whole per-process folder,
// gallery.json and ceiling.txt included; the error_code overload keeps a failed removal from
// throwing during exit.
struct RemoveFiles {
    ~RemoveFiles() {
        std::error_code ec;
        fs::remove_all(fs::temp_directory_path() / ("korvo-bench-gallery-" + std::to_string(::getpid())), ec);
    }
} remove_files;

void BM_BestMatch(benchmark::State& state) {
    const Gallery& g = gallery();
    // The probe uses its own seed, 2, so it is drawn apart from the gallery's templates; items
    // count templates compared, so items per second reads as templates per second.
    std::mt19937 rng(2);
    const std::vector<float> probe = unit_vector(rng);
    for (auto _ : state) benchmark::DoNotOptimize(g.best_match(probe));
    state.SetItemsProcessed(state.iterations() * templates_total);
    state.SetBytesProcessed(state.iterations() * template_bytes);
}
BENCHMARK(BM_BestMatch)->Unit(benchmark::kMillisecond);

// Bandwidth ceiling: every template value read once and summed in four independent lanes.
void BM_PlainSum(benchmark::State& state) {
    const Gallery& g = gallery();
    for (auto _ : state) {
        // Four accumulators keep each add dependent only on its own lane's previous value, so
        // loads and adds can overlap; each step takes 16 floats, so a 512-value template takes 32
        // steps with nothing left over.
        __m128 a = _mm_setzero_ps(), b = _mm_setzero_ps(), c = _mm_setzero_ps(), d = _mm_setzero_ps();
        for (const korvo::Enrollment& rec : g.users) {
            for (const std::vector<float>& t : rec.templates) {
                for (std::size_t i = 0; i + 16 <= t.size(); i += 16) {
                    a = _mm_add_ps(a, _mm_loadu_ps(t.data() + i));
                    b = _mm_add_ps(b, _mm_loadu_ps(t.data() + i + 4));
                    c = _mm_add_ps(c, _mm_loadu_ps(t.data() + i + 8));
                    d = _mm_add_ps(d, _mm_loadu_ps(t.data() + i + 12));
                }
            }
        }
        // Folding the lanes into one value handed to DoNotOptimize keeps the compiler from
        // dropping the loads as unused.
        benchmark::DoNotOptimize(_mm_add_ps(_mm_add_ps(a, b), _mm_add_ps(c, d)));
    }
    state.SetItemsProcessed(state.iterations() * templates_total);
    state.SetBytesProcessed(state.iterations() * template_bytes);
}
BENCHMARK(BM_PlainSum)->Unit(benchmark::kMillisecond);

void BM_Save(benchmark::State& state) {
    const Gallery& g = gallery();
    for (auto _ : state) g.save();
    // The byte count is the file size after the last save, multiplied by the fixed three
    // iterations.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(g.path)));
}
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond)->Iterations(3);

// Ceiling of the save: the shortest digits of every value and one write of the whole text, synced
// like a save.
void BM_SaveCeiling(benchmark::State& state) {
    const Gallery& g = gallery();
    const fs::path path = g.path.parent_path() / "ceiling.txt";
    std::size_t size = 0;
    for (auto _ : state) {
        std::string text;
        text.reserve(128);
        char buf[32];
        for (const korvo::Enrollment& rec : g.users) {
            for (const std::vector<float>& t : rec.templates) {
                for (const float v : t) {
                    // to_chars with no format writes the shortest digits that read back as the
                    // same float, and 32 bytes is enough for any float; every value, the last
                    // included, is followed by a comma.
                    const auto res = std::to_chars(buf, buf + sizeof buf, v);
                    text.append(buf, res.ptr);
                    text += ',';
                }
            }
        }
        // O_TRUNC makes each iteration start from an empty file; the loop below retries short
        // writes and stops on an error or a zero-byte write, and the fsync makes the time include
        // reaching storage.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::fsync(fd);
        ::close(fd);
        // Every iteration builds the same text, so the last size stands for each of them.
        size = text.size();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_SaveCeiling)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Load(benchmark::State& state) {
    const fs::path& path = gallery_file();
    for (auto _ : state) benchmark::DoNotOptimize(Gallery::load(path));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(path)));
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->Iterations(3);

// Ceiling of the load: the file read whole, every number in it converted to a float.
void BM_LoadCeiling(benchmark::State& state) {
    const fs::path& path = gallery_file();
    for (auto _ : state) {
        // The buffer is sized to the file up front; if a read ends early, the rest stays zero
        // bytes and is skipped as non-numbers.
        std::string text(fs::file_size(path), '\0');
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
        float sum = 0.0f;
        const char* p = text.data();
        const char* const end = p + text.size();
        while (p < end) {
            // A digit or a minus starts a number, and from_chars moves past all of it, fraction
            // and exponent included. For example, "[0.5,-1e-3]" skips '[', adds 0.5, skips ',',
            // adds -0.001 and skips ']'. Digits inside strings such as "user12" are converted as
            // well.
            if ((*p >= '0' && *p <= '9') || *p == '-') {
                float v;
                p = std::from_chars(p, end, v).ptr;
                sum += v;
            } else {
                ++p;
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(path)));
}
BENCHMARK(BM_LoadCeiling)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
