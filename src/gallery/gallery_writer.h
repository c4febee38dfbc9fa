#pragma once

#include <string>
#include <vector>

#include "gallery/gallery.h"

namespace korvo {

// The exact bytes of a gallery file: compact JSON, keys in declaration order, no final newline,
// template values in their shortest round-trip form. An infinite value is written as +-1e+39, which
// reads back as the same infinity; a NaN value has no readable form and throws FaceError::Json
// before anything is written.
std::string write_gallery_json(const std::vector<Enrollment>& users);

}  // namespace korvo
