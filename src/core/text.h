#pragma once

#include <string>
#include <string_view>

namespace korvo {

// Whether bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

// The bytes as UTF-8 text, each maximal ill-formed subsequence replaced by U+FFFD, the way
// paths and other raw bytes are shown to the user.
std::string utf8_lossy(std::string_view bytes);

}  // namespace korvo
