#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "embedder/embedding.h"
#include "models/model_set.h"

namespace korvo {

// The embedding of the main face of one image file, or none after a logged "no face" or
// "face rejected" warning. Decoding and model errors are thrown unchanged.
std::optional<Embedding> embed_image(const ModelSet& models, const std::filesystem::path& image);

// The embeddings of every image with a usable face, in path order. The first error ends it:
// later files are not opened and nothing gathered so far is kept.
std::vector<Embedding> embed_images(const ModelSet& models, std::span<const std::filesystem::path> images);

}  // namespace korvo
