#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "commands/command_args.h"
#include "gallery/gallery.h"

namespace korvo {

// Where the models are looked for when --models is not given and ./models is not a directory.
inline constexpr const char* DEFAULT_MODELS_DIR = "/usr/share/selvaran/face-models";
// The capture source of enroll without --source.
inline constexpr const char* DEFAULT_CAMERA = "/dev/video0";

// --models as given; else ./models when it is a directory (symbolic links followed); else
// DEFAULT_MODELS_DIR.
std::filesystem::path resolve_models_dir(const std::optional<std::filesystem::path>& models);

std::string default_camera_source();

// inspect, compare, enroll and identify: loads the models, logs "models loaded" and runs the
// command on the loaded gallery. Returns the exit status (enroll's refusals give 2 or 3); every
// other failure is thrown.
int run_face_command(const Cli& cli, Gallery& gallery);

}  // namespace korvo
