#pragma once

#include <span>

namespace korvo {

// Cosine similarity of two unit-length embeddings: their dot product over the shorter length,
// summed in index order from -0.0 in 32-bit floats.
float similarity(std::span<const float> a, std::span<const float> b) noexcept;

}  // namespace korvo
