#include "cli/cli_main.h"

#include <cerrno>
#include <csignal>
#include <new>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "capture/child_process.h"
#include "cli/cli.h"
#include "cli/run_command.h"
#include "core/error.h"
#include "core/logging.h"
#include "core/output.h"

namespace korvo {

int cli_main(int argc, char** argv) {
    // A reader that closes the pipe must not kill the process mid-command: writes then fail with
    // EPIPE and the run ends in order.
    std::signal(SIGPIPE, SIG_IGN);
    // Nor must a file size limit (ulimit -f) kill it in the middle of a save: the write then fails
    // like one to a full disk, and the failed save cleans up after itself.
    std::signal(SIGXFSZ, SIG_IGN);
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
    } catch (const std::bad_alloc&) {
        // Memory ran out (a huge image, a gallery that does not fit): the run ends like any failed
        // one, with the system's text for it, never with an abort.
        print_stderr_line("error: " + FaceError::io_errno(ENOMEM).display());
        return 1;
    }
}

}  // namespace korvo
