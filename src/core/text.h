#pragma once

#include <string>
#include <string_view>

namespace korvo {

// Whether bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

// The bytes as UTF-8 text, each maximal ill-formed subsequence replaced by U+FFFD, the way
// paths and other raw bytes are shown to the user.
std::string utf8_lossy(std::string_view bytes);

// Whether the bytes hold a control character: U+0000 to U+001F, U+007F, or one of U+0080 to U+009F
// (C1, written C2 80 to C2 9F). None of these begins inside another UTF-8 sequence, so ill-formed
// input is judged the same way.
bool has_control_character(std::string_view bytes) noexcept;

// The bytes with each control character written as an escape, so that outside text stays on one
// line and sends nothing to a terminal: \0 \t \n \r, every other one as its code point in
// lower-case hex, \u{1b} or \u{9b}.
// Everything else, UTF-8 and ill-formed bytes alike, is kept as it is.
std::string escape_control_characters(std::string_view bytes);

}  // namespace korvo
