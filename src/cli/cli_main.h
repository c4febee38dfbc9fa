#pragma once

namespace korvo {

// The process entry: logging, command line, dispatch, exit status.
int cli_main(int argc, char** argv);

}  // namespace korvo
