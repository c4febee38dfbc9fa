/*
 * Dispatches the face-based subcommands after loading the models once, timing the load and logging
 * it. The model directory lookup falls back from --models to ./models and then to a fixed default.
 * Enroll gathers samples from image files when any are given, and otherwise from a camera, then
 * passes them to finish_enrollment.
 */
#include "commands/face_commands.h"

#include <chrono>
#include <system_error>
#include <type_traits>
#include <variant>

#include "commands/camera_enrollment.h"
#include "commands/compare.h"
#include "commands/embed_images.h"
#include "commands/finish_enrollment.h"
#include "commands/identify.h"
#include "commands/inspect.h"
#include "core/logging.h"
#include "models/model_set.h"

namespace korvo {

std::filesystem::path resolve_models_dir(const std::optional<std::filesystem::path>& models) {
    if (models) return *models;
    std::error_code ec;
    // A failed status query counts as "not a directory", like a regular file named models.
    if (std::filesystem::is_directory("models", ec)) return "models";
    return DEFAULT_MODELS_DIR;
}

std::string default_camera_source() { return DEFAULT_CAMERA; }

namespace {

int run_enroll(const ModelSet& models, Gallery& gallery, const CliCommand::Enroll& enroll) {
    std::vector<Embedding> samples =
        enroll.images.empty()
            ? collect_camera_samples(models, enroll.source ? *enroll.source : default_camera_source(),
                                     enroll.samples, enroll.timeout_secs, enroll.camera)
            : embed_images(models, enroll.images);
    return finish_enrollment(gallery, enroll.user, std::move(samples), enroll.force, enroll.camera.threshold);
}

}  // namespace

int run_face_command(const Cli& cli, Gallery& gallery) {
    const auto origin = std::chrono::steady_clock::now();
    ModelSet models = ModelSet::load(resolve_models_dir(cli.models), cli.threads);
    // Set after loading, so it applies to every analyze call made by the commands below.
    models.min_liveness = cli.min_liveness;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - origin);
    log_info("models loaded", {{"ms", std::to_string(ms.count())}});

    return std::visit(
        [&](const auto& command) -> int {
            using Command = std::decay_t<decltype(command)>;
            if constexpr (std::is_same_v<Command, CliCommand::Inspect>) {
                run_inspect(models, command.images, command.save_aligned);
            } else if constexpr (std::is_same_v<Command, CliCommand::Compare>) {
                run_compare(models, command.a, command.b);
            } else if constexpr (std::is_same_v<Command, CliCommand::Identify>) {
                run_identify(models, gallery, command);
            } else if constexpr (std::is_same_v<Command, CliCommand::Enroll>) {
                return run_enroll(models, gallery, command);
            }
            // Only enroll yields a status of its own. Inspect, compare and identify end with 0,
            // and List or Remove, which run_command handles before this call, would also fall
            // through to 0.
            return 0;
        },
        cli.command.value);
}

}  // namespace korvo
