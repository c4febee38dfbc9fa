#include "cli/cli_main.h"

#include <csignal>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "capture/child_process.h"
#include "cli/cli.h"
#include "core/logging.h"
#include "core/output.h"
#include "cli/run_command.h"
#include "core/error.h"

namespace korvo {

int cli_main(int argc, char** argv) {
    // A reader that closes the pipe must not kill the process mid-command: writes then fail with
    // EPIPE and the run ends in order.
    std::signal(SIGPIPE, SIG_IGN);
#if defined(__GLIBC__)
    // Every camera frame allocates the detector's 4.9 MB input; above glibc's mmap threshold that
    // is fresh mapped memory each time, and faulting its pages in cost more than filling it. Kept
    // in the heap and untrimmed, the same memory serves frame after frame. (bench/models.cpp sets
    // the same values.)
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
    try {
        setup_logging();
        std::vector<std::string> args(argv, argv + argc);
        std::variant<Cli, CliExit> parsed = parse_cli(args);
        if (auto* exit = std::get_if<CliExit>(&parsed)) {
            write_stdout(exit->out);
            write_stderr(exit->err);
            return exit->status;
        }
        // Before the models start their threads, which must not take the signals themselves.
        stop_children_on_termination_signals();
        return run_command(std::move(std::get<Cli>(parsed)));
    } catch (const StdoutClosed&) {
        return 0;
    } catch (const FaceError& e) {
        print_stderr_line("error: " + e.display());
        return 1;
    }
}

}  // namespace korvo
