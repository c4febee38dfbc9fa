#pragma once

#include <filesystem>

#include "models/model_set.h"

namespace korvo {

// Prints the cosine similarity of the main faces of a and b with four decimals; when either
// image has no usable face, a notice on standard error instead (not an error).
void run_compare(const ModelSet& models, const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace korvo
