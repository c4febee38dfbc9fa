#include "frame/image_file.h"

#include "core/error.h"

namespace korvo {

Frame Frame::open(const std::filesystem::path&) {
    throw FaceError::image("image decoding is not available yet");
}

void write_png_rgb(const std::filesystem::path&, std::span<const std::uint8_t>, std::uint32_t, std::uint32_t) {
    throw FaceError::image("PNG writing is not available yet");
}

}  // namespace korvo
