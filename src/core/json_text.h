#pragma once

#include <string>
#include <string_view>

namespace korvo {

// Appends text as a JSON string: quote and backslash escaped, \b \t \n \f \r in their short forms,
// every other control character as \u00xx (lower-case hex), everything else as its bytes. Both the
// gallery file and the standard-output JSON write strings this way.
void append_json_string(std::string& out, std::string_view text);

}  // namespace korvo
