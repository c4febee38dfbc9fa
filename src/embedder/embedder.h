#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "embedder/embedding.h"
#include "onnx/session.h"

namespace korvo {

inline constexpr std::uint32_t EMBEDDER_INPUT_SIZE = 112;

// The embedding model (auraface.onnx), fed under the name of its own first input.
struct Embedder {
    Session session;
    std::string input_name;

    // Opens the model; FaceError::ModelOutput holding "input" when it declares no input.
    static Embedder load(const std::filesystem::path& path, std::size_t threads);

    // The unit-length embedding of a 112x112 aligned crop (37,632 RGB bytes).
    Embedding embed(std::span<const std::uint8_t> crop) const;
};

// The model's raw output scaled to unit length, the norm floored at the 32-bit epsilon (a NaN norm
// too). FaceError::ModelOutput when it does not hold exactly 512 values.
Embedding normalize_embedding(std::span<const float> values);

}  // namespace korvo
