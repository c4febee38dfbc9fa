/*
 * Collects enrollment embeddings from a live frame stream. It accepts only faces the analyzer
 * embedded, and it spaces accepted samples at least MIN_SAMPLE_GAP apart. collect_camera_samples
 * opens an ffmpeg source, wraps it in a FrameReceiver and passes it, with ModelSet::analyze, to
 * collect_samples. A missing or rejected face produces a hint on standard error, printed only when
 * it differs from the last hint.
 */
#include "commands/camera_enrollment.h"

#include <chrono>
#include <utility>

#include "capture/ffmpeg_source.h"
#include "core/output.h"

namespace korvo {

namespace {

using Clock = std::chrono::steady_clock;

// Far beyond any real collection; a longer limit waits for frames without a deadline, which also
// keeps start + limit from overflowing the clock.
constexpr std::uint64_t MAX_DEADLINE_SECS = 100ull * 365 * 24 * 3600;

// Called only when no embedding was produced; an analysis without a reject reason yields null, so
// nothing is printed for it.
const char* hint_for(const std::optional<Analysis>& analysis) {
    if (!analysis) return "no face in view";
    if (!analysis->reject) return nullptr;
    switch (*analysis->reject) {
    case RejectReason::OutOfFrame: return "center your face in the camera";
    case RejectReason::TooFar: return "come closer";
    case RejectReason::Blurry: return "hold still";
    case RejectReason::NotFrontal: return "look straight at the camera";
    case RejectReason::Spoof: return "liveness check failed";
    }
    return nullptr;
}

std::uint64_t whole_secs_since(Clock::time_point start) {
    const auto now = Clock::now();
    // A clock reading behind start counts as zero elapsed rather than as a negative duration.
    if (now < start) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - start).count());
}

}  // namespace

std::vector<Embedding> collect_samples(FrameReceiver& frames, const FrameAnalyzer& analyze, std::size_t wanted,
                                       std::uint64_t timeout_secs) {
    const auto start = Clock::now();
    // The first acceptable face is taken at once.
    auto last_accept = start.time_since_epoch() >= MIN_SAMPLE_GAP ? start - MIN_SAMPLE_GAP : start;
    const std::optional<Clock::time_point> deadline =
        timeout_secs <= MAX_DEADLINE_SECS
            ? std::optional(start + std::chrono::seconds(static_cast<std::int64_t>(timeout_secs)))
            : std::nullopt;
    std::optional<std::string> last_hint;
    std::vector<Embedding> samples;

    print_stderr_line("look at the camera; move your head slightly between samples");
    while (samples.size() < wanted) {
        // Checked before each receive, so a timeout of 0 returns no samples without reading any
        // frame.
        if (whole_secs_since(start) >= timeout_secs) break;
        Frame frame;
        // The deadline also ends a wait on a camera that has stopped delivering frames.
        const auto status = deadline ? frames.receive_until(frame, *deadline) : frames.receive(frame);
        if (status != ReceiveStatus::Received) break;
        std::optional<Analysis> analysis = analyze(frame);
        if (analysis && analysis->embedding) {
            const auto now = Clock::now();
            // The now >= last_accept test keeps a clock reading earlier than the last acceptance
            // from counting as a gap.
            if (now >= last_accept && now - last_accept >= MIN_SAMPLE_GAP) {
                samples.push_back(std::move(*analysis->embedding));
                last_accept = Clock::now();
                print_stderr_line("sample " + std::to_string(samples.size()) + "/" + std::to_string(wanted));
            }
        } else if (const char* hint = hint_for(analysis); hint && last_hint != hint) {
            print_stderr_line(hint);
            last_hint = hint;
        }
    }
    return samples;
}

std::vector<Embedding> collect_camera_samples(const ModelSet& models, const std::string& source, std::size_t wanted,
                                              std::uint64_t timeout_secs, const CameraArgs& camera) {
    FrameReceiver frames =
        FfmpegSource::spawn_reader(FfmpegSource::open(source, camera.width, camera.height, camera.fps));
    return collect_samples(
        frames, [&models](const Frame& frame) { return models.analyze(frame); }, wanted, timeout_secs);
}

}  // namespace korvo
