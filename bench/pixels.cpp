// Speed of the pixel side: the detector's letterbox fill through Frame::sample and as the detector
// does it, the 112x112 alignment, the quality metrics and JPEG decoding.
#include <benchmark/benchmark.h>

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <array>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "align/align.h"
#include "detector/detector.h"
#include "frame/frame.h"
#include "quality/quality.h"

namespace {

using korvo::Frame;

// Smooth gradients with some texture, like a camera frame: random bytes would defeat the caches in
// a way real pictures do not, and a flat colour would flatter them.
Frame synthetic_frame(std::uint32_t cols, std::uint32_t rows) {
    Frame f;
    f.cols = cols;
    f.rows = rows;
    f.data.resize(static_cast<std::size_t>(cols) * rows * 3);
    std::uint32_t noise = 1;
    for (std::uint32_t y = 0; y < rows; ++y) {
        for (std::uint32_t x = 0; x < cols; ++x) {
            noise = noise * 1664525u + 1013904223u;
            std::uint8_t* p = f.data.data() + (static_cast<std::size_t>(y) * cols + x) * 3;
            p[0] = static_cast<std::uint8_t>((x * 255 / cols + (noise >> 28)) & 0xff);
            p[1] = static_cast<std::uint8_t>((y * 255 / rows + (noise >> 27)) & 0xff);
            p[2] = static_cast<std::uint8_t>(((x + y) / 8 + (noise >> 29)) & 0xff);
        }
    }
    return f;
}

// A face about 200 pixels wide in the middle of a 1280x720 frame, turned by a few degrees.
std::array<korvo::Point, 5> face_landmarks() {
    std::array<korvo::Point, 5> pts{};
    const float c = 0.99f, s = 0.12f, scale = 1.8f;
    for (std::size_t i = 0; i < 5; ++i) {
        const korvo::Point r = korvo::reference_landmarks[i];
        pts[i] = {scale * (c * r.x - s * r.y) + 540.0f, scale * (s * r.x + c * r.y) + 250.0f};
    }
    return pts;
}

// The detector's letterbox fill of a 1280x720 frame (s = 0.5: 640 x 360 filled), each tensor position
// given its (x, y) and its blue, green and red plane entries by `fill`.
template <typename Fill>
void letterbox_fill(benchmark::State& state, Fill fill) {
    const Frame frame = synthetic_frame(1280, 720);
    constexpr std::uint32_t side = 640;
    const float s = 0.5f;  // min(640 / 1280, 640 / 720)
    const std::uint32_t fw = 640, fh = 360;
    std::vector<float> tensor(3 * side * side, 0.0f);
    for (auto _ : state) {
        float* const blue = tensor.data();
        float* const green = blue + side * side;
        float* const red = green + side * side;
        for (std::uint32_t r = 0; r < fh; ++r) {
            const float y = (static_cast<float>(r) + 0.5f) / s - 0.5f;
            for (std::uint32_t c = 0; c < fw; ++c) {
                const float x = (static_cast<float>(c) + 0.5f) / s - 0.5f;
                const std::size_t at = r * side + c;
                fill(frame, x, y, blue[at], green[at], red[at]);
            }
        }
        benchmark::DoNotOptimize(tensor.data());
        benchmark::ClobberMemory();
    }
}

void BM_LetterboxFill(benchmark::State& state) {
    letterbox_fill(state, [](const Frame& frame, float x, float y, float& b, float& g, float& r) {
        b = frame.sample(2, x, y);
        g = frame.sample(1, x, y);
        r = frame.sample(0, x, y);
    });
}
BENCHMARK(BM_LetterboxFill)->Unit(benchmark::kMicrosecond);

// The same fill with one Frame::sample_rgb per pixel instead of three Frame::sample calls.
void BM_LetterboxFillRgb(benchmark::State& state) {
    letterbox_fill(state, [](const Frame& frame, float x, float y, float& b, float& g, float& r) {
        const std::array<float, 3> rgb = frame.sample_rgb(x, y);
        b = rgb[2];
        g = rgb[1];
        r = rgb[0];
    });
}
BENCHMARK(BM_LetterboxFillRgb)->Unit(benchmark::kMicrosecond);

// The detector's own letterbox into a buffer kept across frames, for a camera frame that is halved,
// one scaled by a third, one copied at scale 1 and one enlarged twice.
void BM_LetterboxInto(benchmark::State& state) {
    const auto cols = static_cast<std::uint32_t>(state.range(0));
    const auto rows = static_cast<std::uint32_t>(state.range(1));
    const Frame frame = synthetic_frame(cols, rows);
    std::vector<float> tensor(3 * std::size_t{korvo::DETECTOR_INPUT_SIZE} * korvo::DETECTOR_INPUT_SIZE);
    for (auto _ : state) {
        benchmark::DoNotOptimize(korvo::letterbox_into(frame, tensor));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LetterboxInto)
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Args({640, 480})
    ->Args({320, 240})
    ->ArgNames({"cols", "rows"})
    ->Unit(benchmark::kMicrosecond);

void BM_AlignFace112(benchmark::State& state) {
    const Frame frame = synthetic_frame(1280, 720);
    const auto landmarks = face_landmarks();
    for (auto _ : state) {
        auto crop = korvo::align_face(frame, landmarks, 112);
        benchmark::DoNotOptimize(crop.data());
    }
}
BENCHMARK(BM_AlignFace112)->Unit(benchmark::kMicrosecond);

void BM_AssessQuality(benchmark::State& state) {
    const Frame frame = synthetic_frame(1280, 720);
    korvo::Detection face;
    face.landmarks = face_landmarks();
    face.bbox = {520.0f, 230.0f, 240.0f, 260.0f};
    const auto crop = korvo::align_face(frame, face.landmarks, 112);
    for (auto _ : state) {
        auto m = korvo::assess_quality(face, crop, frame.cols, frame.rows);
        benchmark::DoNotOptimize(m);
    }
}
BENCHMARK(BM_AssessQuality)->Unit(benchmark::kMicrosecond);

void BM_AlignAndAssess(benchmark::State& state) {
    const Frame frame = synthetic_frame(1280, 720);
    korvo::Detection face;
    face.landmarks = face_landmarks();
    face.bbox = {520.0f, 230.0f, 240.0f, 260.0f};
    for (auto _ : state) {
        const auto crop = korvo::align_face(frame, face.landmarks, 112);
        auto m = korvo::assess_quality(face, crop, frame.cols, frame.rows);
        benchmark::DoNotOptimize(m);
    }
}
BENCHMARK(BM_AlignAndAssess)->Unit(benchmark::kMicrosecond);

// A 1280x720 JPEG at quality 90, written once into the temp folder.
std::filesystem::path jpeg_fixture() {
    const auto path = std::filesystem::temp_directory_path() / "korvo_bench_pixels_1280x720.jpg";
    const Frame frame = synthetic_frame(1280, 720);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        throw std::runtime_error("cannot write " + path.string());
    }
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, f);
    cinfo.image_width = frame.cols;
    cinfo.image_height = frame.rows;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 90, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    for (std::uint32_t y = 0; y < frame.rows; ++y) {
        JSAMPROW row = const_cast<JSAMPROW>(frame.data.data() + static_cast<std::size_t>(y) * frame.cols * 3);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::fclose(f);
    return path;
}

void BM_DecodeJpeg1280x720(benchmark::State& state) {
    const auto path = jpeg_fixture();
    for (auto _ : state) {
        Frame frame = Frame::open(path);
        benchmark::DoNotOptimize(frame.data.data());
    }
    std::filesystem::remove(path);
}
BENCHMARK(BM_DecodeJpeg1280x720)->Unit(benchmark::kMillisecond);

}  // namespace
