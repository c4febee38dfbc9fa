#pragma once

#include "cli/cli.h"

namespace korvo {

// Loads the gallery (for every command, before anything else) and runs the parsed command.
// Returns the exit status; throws FaceError.
int run_command(Cli cli);

}  // namespace korvo
