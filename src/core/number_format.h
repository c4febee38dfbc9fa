#pragma once

#include <string>

namespace korvo {

// Shortest round-trip decimal forms of floats. The tool's outputs fix these forms byte for byte
// (the gallery file, the JSON lines, the log fields), which no formatting library offers as such;
// they are laid out by hand here on top of std::to_chars, which supplies the shortest digits.
//
// All three write a whole number with ".0" and negative zero as "-0.0". They differ in the range
// of decimal exponents E (value = d.ddd x 10^E) written in plain notation and in the exponent form.

// Gallery templates: 32-bit shortest digits; plain for E in [-6, 12], else "1e-7", "1e+13".
// Only finite values.
std::string format_gallery_float(float v);
// The same, appended to out without a temporary (the gallery writer formats millions of values).
void append_gallery_float(std::string& out, float v);

// Standard-output JSON: 64-bit shortest digits; plain for 1e-5 <= |v| < 1e16, else "1e+16",
// "1.5e-7". Only finite values (the JSON writer prints null for the others).
std::string format_json_number(double v);

// Log fields: plain for 1e-4 <= |v| < 1e16 (and zero), else "5e-5", "1e16"; "NaN", "inf", "-inf".
std::string format_log_float(float v);
std::string format_log_double(double v);

}  // namespace korvo
