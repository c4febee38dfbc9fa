#pragma once

#include <cstddef>
#include <vector>

namespace korvo {

inline constexpr std::size_t EMBEDDING_SIZE = 512;

// 512 floats scaled to unit length; the similarity of two embeddings is their dot product.
using Embedding = std::vector<float>;

}  // namespace korvo
