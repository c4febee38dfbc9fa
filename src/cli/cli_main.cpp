#include "cli/cli_main.h"

namespace korvo {

int cli_main(int, char**) { return 0; }

}  // namespace korvo
