#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace korvo {

// An RGB picture, 8 bits per channel, channels interleaved, rows top to bottom.
// Invariant: data.size() == cols * rows * 3. Never changed after it is made.
struct Frame {
    std::vector<std::uint8_t> data;
    std::uint32_t cols = 0;
    std::uint32_t rows = 0;

    // Decodes a PNG or JPEG file (chosen by the file-name extension alone) into 8-bit RGB.
    // Throws FaceError::Image on every failure.
    static Frame open(const std::filesystem::path& path);

    // Bilinear sample of one channel (0 red, 1 green, 2 blue) at (x, y); the pixel (i, j) lies at
    // the point (i, j); neighbours outside the frame read 0.
    float sample(unsigned channel, float x, float y) const noexcept;
};

// Interleaved 8-bit RGB to a planar float tensor, (v - mean) / std per value; with swap_red_blue
// plane 0 holds blue and plane 2 red.
std::vector<float> to_chw(const std::uint8_t* data, std::size_t width, std::size_t height, bool swap_red_blue,
                          float mean, float std);

// Nearest whole number, halves away from zero (roundf), as a float.
float round_half_away(float v) noexcept;

// The one way a float becomes a pixel byte: rounded as above, clamped to 0..255, NaN to 0.
std::uint8_t to_pixel_byte(float v) noexcept;

}  // namespace korvo
