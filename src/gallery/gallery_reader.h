#pragma once

#include <string_view>
#include <vector>

#include "gallery/gallery.h"

namespace korvo {

// Parses the bytes of a gallery file into its records. Besides the compact form the writer
// produces, it takes whitespace, members in any order, unknown members (read and dropped) and the
// array forms of the gallery and of a record. Throws FaceError::Json whose message ends with
// " at line L column C" (bytes, lines from 1), in the wording and at the positions of serde_json,
// the reader earlier galleries were written against.
std::vector<Enrollment> read_gallery_json(std::string_view text);

}  // namespace korvo
