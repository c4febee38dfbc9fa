// Feeds arbitrary bytes to Frame::open. The first byte picks the decoder (odd: a .jpg file, even:
// a .png file, since the format follows the file name alone); the rest is the file's content.
// Any FaceError is an expected outcome; crashes, sanitizer reports, leaks, hangs and a frame that
// breaks its size invariant are not.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

#include "core/error.h"
#include "frame/frame.h"

namespace {

class ScratchDir {
public:
    ScratchDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/korvo-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

void write_input(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || (size > 0 && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0) {
        std::perror("writing the fuzz input");
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const ScratchDir scratch;
    if (size == 0) {
        return 0;
    }
    const auto path = scratch.path() / ((data[0] & 1) != 0 ? "input.jpg" : "input.png");
    write_input(path, data + 1, size - 1);
    try {
        const korvo::Frame frame = korvo::Frame::open(path);
        if (frame.data.size() != static_cast<std::size_t>(frame.cols) * frame.rows * 3) {
            std::fprintf(stderr, "frame of %ux%u holds %zu bytes\n", frame.cols, frame.rows, frame.data.size());
            std::abort();
        }
        // Sample the corners and just beyond them: the decoded size must be the real one.
        const float xs[] = {-0.5f, 0.0f, static_cast<float>(frame.cols) - 1.0f, static_cast<float>(frame.cols) - 0.5f};
        const float ys[] = {-0.5f, 0.0f, static_cast<float>(frame.rows) - 1.0f, static_cast<float>(frame.rows) - 0.5f};
        float sum = 0.0f;
        for (const float x : xs) {
            for (const float y : ys) {
                sum += frame.sample(2, x, y);
            }
        }
        if (!(sum >= 0.0f)) {
            std::abort();
        }
    } catch (const korvo::FaceError&) {
    }
    return 0;
}
