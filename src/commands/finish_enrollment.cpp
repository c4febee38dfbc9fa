// The order of float operations here is fixed; keep it.
#include "commands/finish_enrollment.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "commands/similarity.h"
#include "core/logging.h"
#include "core/number_format.h"
#include "core/output.h"
#include "core/text.h"

namespace korvo {

namespace {

constexpr float NORM_FLOOR = 1.1920929e-7f;

}  // namespace

Embedding mean_embedding(std::span<const Embedding> embeddings) {
    if (embeddings.empty()) return {};
    const std::size_t n = embeddings.front().size();
    Embedding sum(n, 0.0f);
    for (const Embedding& e : embeddings) {
        const std::size_t m = std::min(n, e.size());
        for (std::size_t i = 0; i < m; ++i) sum[i] = sum[i] + e[i];
    }
    float squares = 0.0f;
    for (const float v : sum) squares = squares + v * v;
    const float norm = std::sqrt(squares);
    // A NaN norm fails the comparison and takes the floor.
    const float divisor = norm > NORM_FLOOR ? norm : NORM_FLOOR;
    for (float& v : sum) v = v / divisor;
    return sum;
}

std::vector<Embedding> keep_consistent_samples(std::vector<Embedding> samples) {
    if (samples.size() < 2) return samples;
    const Embedding mean = mean_embedding(samples);
    const std::size_t total = samples.size();
    std::vector<Embedding> kept;
    for (Embedding& sample : samples) {
        // A NaN similarity, or no component in common (-0.0), fails this test.
        if (similarity(sample, mean) >= CONSISTENCY_MIN_SIMILARITY) kept.push_back(std::move(sample));
    }
    if (2 * kept.size() > total) return kept;
    log_warn("samples disagree with each other; discarding enrollment",
             {{"kept", std::to_string(kept.size())}, {"total", std::to_string(total)}});
    return {};
}

int finish_enrollment(Gallery& gallery, const std::string& user, std::vector<Embedding> samples, bool force,
                      float threshold) {
    samples = keep_consistent_samples(std::move(samples));
    if (samples.empty()) {
        print_stderr_line("enrollment failed: no usable samples");
        return ENROLL_NO_SAMPLES_STATUS;
    }
    const Embedding probe = mean_embedding(samples);
    // The duplicate check and the enrolment both apply to the gallery file as it is under its lock,
    // so that of two runs enrolling one face at once the second sees the first's record; and
    // another run's change made meanwhile stays.
    int status = 0;
    gallery.update([&](Gallery& current) {
        if (const auto best = current.best_match(probe); best && best->user_id != user && best->score >= threshold) {
            if (!force) {
                // The stored id may come from a hand-edited file: escaped, it cannot pass for a log
                // line or steer the terminal.
                print_stderr_line(
                    fmt::format("this face already matches `{}` (score {:.3f}); use --force to enroll anyway",
                                escape_control_characters(best->user_id), static_cast<double>(best->score)));
                status = ENROLL_DUPLICATE_STATUS;
                return false;
            }
            log_warn("enrolling a face that matches another user",
                     {{"other", best->user_id}, {"score", format_log_double(static_cast<double>(best->score))}});
        }
        log_info("enrolled", {{"user", user}, {"templates", std::to_string(samples.size())}});
        current.enroll(user, std::move(samples));
        return true;
    });
    return status;
}

}  // namespace korvo
