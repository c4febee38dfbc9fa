#pragma once

#include <filesystem>

namespace korvo {

// The temporary file a save writes before renaming it over the gallery file: the gallery path
// with its extension replaced by "json.tmp" ("users.db" -> "users.json.tmp", "gallery" ->
// "gallery.json.tmp", ".gallery" -> ".gallery.json.tmp"). Trailing separators and "." components
// do not count as the file name; a path without a file name, or ending in "..", is returned as
// it is (opening it for writing then fails, since it names a directory or nothing).
std::filesystem::path gallery_temporary_path(const std::filesystem::path& path);

}  // namespace korvo
