#pragma once

#include <filesystem>
#include <optional>
#include <span>

#include "models/model_set.h"

namespace korvo {

// One JSON line per image: the number of faces, the path, the main face's analysis and the frame
// size; with crop_dir, the 112x112 aligned crop of each analysed face as a PNG file there. A crop
// replaces an earlier crop of the same name but never one of the input images (the same file by
// device and inode): that is a FaceError::Image naming both paths.
// The first error stops it; lines already printed stay.
void run_inspect(const ModelSet& models, std::span<const std::filesystem::path> images,
                 const std::optional<std::filesystem::path>& crop_dir);

// crop_dir / (stem of image + ".png"); the stem keeps every dot but the last one
// (portrait.left.png gives portrait.left), a leading dot alone is no extension, and a path
// without a file name uses "face".
std::filesystem::path aligned_crop_path(const std::filesystem::path& crop_dir, const std::filesystem::path& image);

}  // namespace korvo
