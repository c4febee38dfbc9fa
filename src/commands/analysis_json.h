#pragma once

#include "commands/json_output.h"
#include "models/analysis.h"

namespace korvo {

// The "main" object of the inspect line and of identify's per-frame line.
JsonValue analysis_to_json(const Analysis& analysis);

}  // namespace korvo
