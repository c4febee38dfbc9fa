#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "detector/detection.h"
#include "frame/frame.h"

namespace korvo {

// Where the five landmarks of a canonical face lie in a 112 x 112 crop, in landmark order (eye on
// the image's left, eye on the image's right, nose, left and right mouth corners).
inline constexpr std::array<Point, 5> reference_landmarks{{
    {38.2946f, 51.6963f},
    {73.5318f, 51.5014f},
    {56.0252f, 71.7366f},
    {41.5493f, 92.3655f},
    {70.7299f, 92.2041f},
}};

// Maps a frame point (x, y) to the crop point (a*x - b*y + tx, b*x + a*y + ty): rotation, uniform
// scale and translation only.
struct SimilarityTransform {
    float a = 0.0f;
    float b = 0.0f;
    float tx = 0.0f;
    float ty = 0.0f;
};

// Least-squares similarity carrying src onto dst (closed form, points taken in order 0 to 4).
SimilarityTransform estimate_similarity(const std::array<Point, 5>& src, const std::array<Point, 5>& dst) noexcept;

// Resamples the frame into a size x size RGB crop (size * size * 3 bytes, a Frame's layout) that
// puts the landmarks on the reference points scaled by size / 112. Source points outside the frame
// come out black.
std::vector<std::uint8_t> align_face(const Frame& frame, const std::array<Point, 5>& landmarks, std::uint32_t size);

}  // namespace korvo
