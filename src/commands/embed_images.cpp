/*
 * Turns image files into embeddings of their main faces, logging a warning with the image path
 * when no face is found or the face is rejected. embed_images runs embed_image over each path and
 * keeps only the successes, so a skipped image leaves no gap in the result.
 */
#include "commands/embed_images.h"

#include <string>
#include <utility>

#include "core/logging.h"
#include "core/number_format.h"
#include "core/text.h"
#include "frame/frame.h"

namespace korvo {

namespace {

std::string format_optional_liveness(std::optional<float> liveness) {
    // Renders the liveness for the log as Some(x) or None.
    return liveness ? "Some(" + format_log_float(*liveness) + ")" : "None";
}

}  // namespace

std::optional<Embedding> embed_image(const ModelSet& models, const std::filesystem::path& image) {
    const Frame frame = Frame::open(image);
    std::optional<Analysis> analysis = models.analyze(frame);
    if (!analysis) {
        log_warn("no face", {{"image", utf8_lossy(image.native())}});
        return std::nullopt;
    }
    if (!analysis->embedding) {
        log_warn("face rejected", {{"image", utf8_lossy(image.native())},
                                   {"reject", format_optional_reject(analysis->reject)},
                                   {"liveness", format_optional_liveness(analysis->liveness)}});
        return std::nullopt;
    }
    // Moves the vector out of the analysis, which is discarded on return.
    return std::move(analysis->embedding);
}

std::vector<Embedding> embed_images(const ModelSet& models, std::span<const std::filesystem::path> images) {
    std::vector<Embedding> samples;
    for (const auto& image : images) {
        if (auto embedding = embed_image(models, image)) samples.push_back(std::move(*embedding));
    }
    return samples;
}

}  // namespace korvo
