#include "commands/compare.h"

#include <fmt/format.h>

#include "commands/embed_images.h"
#include "commands/similarity.h"
#include "core/output.h"

namespace korvo {

void run_compare(const ModelSet& models, const std::filesystem::path& a, const std::filesystem::path& b) {
    // Both images are analysed before either result is looked at, so each gets its own warning.
    const auto ea = embed_image(models, a);
    const auto eb = embed_image(models, b);
    if (!ea || !eb) {
        print_stderr_line("no usable face in one of the images (see `inspect`)");
        return;
    }
    // Widening is exact, so this rounds the 32-bit score itself to four decimals.
    print_line(fmt::format("{:.4f}", static_cast<double>(similarity(*ea, *eb))));
}

}  // namespace korvo
