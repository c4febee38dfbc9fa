#include "cli/run_command.h"

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "commands/face_commands.h"
#include "commands/list_remove.h"
#include "core/output.h"
#include "gallery/gallery.h"

namespace korvo {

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
