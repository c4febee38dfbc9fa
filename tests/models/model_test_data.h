#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "frame/frame.h"
#include "support/test_support.h"

namespace korvo::test {

// A model written by make_models.py into the build tree; a missing one fails the test loudly.
inline std::filesystem::path synthetic_model(const std::string& name) {
    const std::filesystem::path path = build_dir() / "test-models" / name;
    if (!std::filesystem::exists(path)) {
        throw std::runtime_error("missing synthetic model " + path.string() + " (built by korvo_test_models)");
    }
    return path;
}

// The photos in faces/liveness are stored sideways with an EXIF orientation of 6 (turn 90 degrees
// clockwise to view), which Frame::open does not apply; the models need them upright.
inline Frame open_upright_liveness_photo(const std::string& name) {
    const Frame stored = Frame::open(faces_path("liveness/" + name));
    Frame up;
    up.cols = stored.rows;
    up.rows = stored.cols;
    up.data.resize(stored.data.size());
    for (std::uint32_t y = 0; y < up.rows; ++y) {
        for (std::uint32_t x = 0; x < up.cols; ++x) {
            const std::size_t from = (std::size_t{stored.rows - 1 - x} * stored.cols + y) * 3;
            const std::size_t to = (std::size_t{y} * up.cols + x) * 3;
            for (std::size_t c = 0; c < 3; ++c) up.data[to + c] = stored.data[from + c];
        }
    }
    return up;
}

}  // namespace korvo::test
