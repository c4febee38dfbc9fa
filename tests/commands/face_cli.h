#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace korvo::test {

// Runs korvo-face with the real models (--models) and the given gallery, without colour codes in
// its log lines.
RunResult korvo(const std::filesystem::path& gallery, const std::vector<std::string>& args);

// A photo of ../shared/faces, as a command-line argument.
std::string photo(const char* relative);

// The lines of a text, without their line feeds.
std::vector<std::string> lines_of(const std::string& text);
// The lines that contain `needle`.
std::vector<std::string> lines_with(const std::string& text, const std::string& needle);

// The line with every number outside strings replaced by its form: "#" for a number with a
// fraction ("12.5", "1e+16" is no such form), "i" for an integer, "?" for anything else that looks
// like a number. Strings are kept as they are.
std::string json_shape(const std::string& line);
// Whether the text is one number with exactly `decimals` digits after the point, then a line feed.
bool is_fixed_point_line(const std::string& text, std::size_t decimals);

// A 640x480 video at 10 frames per second made of still photos, each shown for its seconds
// (aspect kept, black bars).
struct Still {
    std::filesystem::path photo;
    double seconds;
};
void make_video(const std::filesystem::path& out, const std::vector<Still>& stills);

// A copy of a photo scaled to the given width (height in proportion).
void scale_photo(const std::filesystem::path& in, const std::filesystem::path& out, int width);

}  // namespace korvo::test
