#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "frame/frame.h"

namespace korvo {

// Writes 8-bit RGB pixels (rows top to bottom, width * height * 3 bytes) as a PNG file.
// Throws FaceError::Image with the system's or libpng's message on failure.
void write_png_rgb(const std::filesystem::path& path, std::span<const std::uint8_t> rgb, std::uint32_t width,
                   std::uint32_t height);

}  // namespace korvo
