#pragma once

#include <filesystem>

namespace korvo {

// The temporary file a save writes before renaming it over the gallery file: the gallery path
// with its extension replaced by "json.tmp" ("users.db" -> "users.json.tmp", "gallery" ->
// "gallery.json.tmp", ".gallery" -> ".gallery.json.tmp"). Trailing separators and "." components
// do not count as the file name; a path without a file name, or ending in "..", is returned as
// it is (opening it for writing then fails, since it names a directory or nothing).
std::filesystem::path gallery_temporary_path(const std::filesystem::path& path);

// The lock file that serialises the runs changing a gallery: the temporary path with "tmp"
// replaced by "lock" ("users.db" -> "users.json.lock"), so that galleries sharing a temporary file
// share the lock. It is never renamed or removed, and is made readable by all, since the lock
// needs only a read-only descriptor. A path without a file name is returned as it is.
std::filesystem::path gallery_lock_path(const std::filesystem::path& path);

}  // namespace korvo
