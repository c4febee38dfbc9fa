#pragma once

#include <string>
#include <vector>

#include "gallery/gallery.h"

namespace korvo {

// The exact bytes of a gallery file: compact JSON, keys in declaration order, no final newline,
// template values in their shortest round-trip form. A template value that is not finite has no
// form the reader accepts; it is written as null, and such a file no longer loads until the value
// is mended by hand.
std::string write_gallery_json(const std::vector<Enrollment>& users);

}  // namespace korvo
