#include "cli/run_command.h"

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "cli/list_remove.h"
#include "cli/output.h"
#include "gallery/gallery.h"

namespace korvo {

namespace {

const char* command_name(const CliCommand& command) {
    static constexpr const char* kNames[] = {"inspect", "compare", "enroll", "identify", "list", "remove"};
    return kNames[command.value.index()];
}

// The four commands that analyse faces. Until they are wired in they stop here, after the gallery
// load, with an error line and status 1.
int run_face_command(Cli& cli, Gallery& gallery) {
    (void)gallery;
    print_stderr_line(std::string("error: the ") + command_name(cli.command) + " command is not available in this build");
    return 1;
}

}  // namespace

int run_command(Cli cli) {
    // The gallery comes first for every command, so a damaged file stops even the face commands
    // before any model is loaded.
    Gallery gallery = Gallery::load(cli.gallery);

    if (std::holds_alternative<CliCommand::List>(cli.command.value)) {
        run_list(gallery);
        return 0;
    }
    if (auto* remove = std::get_if<CliCommand::Remove>(&cli.command.value)) {
        run_remove(gallery, remove->user);
        return 0;
    }
    return run_face_command(cli, gallery);
}

}  // namespace korvo
