/*
 * Runs live identification. Each frame from an ffmpeg reader is analysed, and its embedding is
 * matched against the gallery. An IdentifyTracker then decides when one user has been seen in
 * enough consecutive frames to report. Reports, and with verbose the per-frame details, are
 * written as JSON lines on standard output. Each true result of observe is followed by
 * mark_reported, which starts that user's cooldown.
 */
#include "commands/identify.h"

#include <utility>

#include "capture/ffmpeg_source.h"
#include "capture/frame_channel.h"
#include "commands/analysis_json.h"
#include "commands/json_output.h"
#include "core/logging.h"
#include "core/output.h"

namespace korvo {

namespace {

using Clock = IdentifyTracker::Clock;

JsonValue frame_line(const std::optional<Analysis>& analysis, const std::optional<BestMatch>& best, float total_ms) {
    JsonValue best_json;
    if (best) {
        best_json = JsonValue::object();
        best_json.set("score", JsonValue::number(best->score)).set("user_id", JsonValue::string(best->user_id));
    }
    JsonValue line = JsonValue::object();
    line.set("best", std::move(best_json))
        .set("event", JsonValue::string("frame"))
        .set("main", analysis ? analysis_to_json(*analysis) : JsonValue::null())
        .set("total_ms", JsonValue::number(total_ms));
    return line;
}

JsonValue identified_line(const std::string& user_id, float score, std::optional<float> liveness) {
    JsonValue line = JsonValue::object();
    line.set("event", JsonValue::string("identified"))
        .set("liveness", liveness ? JsonValue::number(*liveness) : JsonValue::null())
        .set("score", JsonValue::number(score))
        .set("user_id", JsonValue::string(user_id));
    return line;
}

}  // namespace

bool IdentifyTracker::observe(const std::optional<BestMatch>& match, float threshold, std::uint32_t confirm,
                              std::uint64_t cooldown_secs, Clock::time_point now) {
    // A NaN score fails this test.
    if (!match || !(match->score >= threshold)) {
        // Any frame without a confident match breaks the streak; the streak count itself restarts
        // at 1 when the next candidate appears.
        candidate.reset();
        return false;
    }
    if (candidate == match->user_id) {
        ++streak;
    } else {
        candidate = match->user_id;
        streak = 1;
    }
    // Only the frame that brings the streak to exactly confirm can report; later frames of the
    // same streak pass it and stay silent. With confirm 3, user A is reported on frame 3 and not
    // on frame 4.
    if (streak != confirm) return false;
    // A user other than the last one reported is announced at once, without waiting for the
    // cooldown.
    if (last_reported != candidate) return true;
    // Comparing whole elapsed seconds with the whole-second cooldown is the same as comparing the
    // exact durations, and cannot overflow for any cooldown.
    const auto elapsed = now < last_report_time ? Clock::duration::zero() : now - last_report_time;
    const auto whole_secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
    return whole_secs >= cooldown_secs;
}

void IdentifyTracker::mark_reported(Clock::time_point now) {
    last_reported = candidate;
    last_report_time = now;
}

void run_identify(const ModelSet& models, const Gallery& gallery, const CliCommand::Identify& options) {
    if (gallery.users.empty()) log_warn("gallery is empty; every face will be unknown");
    const CameraArgs& camera = options.camera;
    FrameReceiver frames = FfmpegSource::spawn_reader(
        FfmpegSource::open(options.source, camera.width, camera.height, camera.fps));
    IdentifyTracker tracker;
    for (;;) {
        Frame frame;
        if (frames.receive(frame) != ReceiveStatus::Received) return;
        // Taken after the frame arrives, so total_ms covers analysis and matching but not the wait
        // for the frame.
        const auto start = Clock::now();
        const std::optional<Analysis> analysis = models.analyze(frame);
        std::optional<BestMatch> best;
        // A rejected face without an embedding is matched against nothing, and the tracker treats
        // it like no face.
        if (analysis && analysis->embedding) best = gallery.best_match(*analysis->embedding);
        if (options.verbose) {
            const float total_ms = elapsed_ms(Clock::now() - start);
            print_line(to_json_text(frame_line(analysis, best, total_ms)));
        }
        if (tracker.observe(best, camera.threshold, options.confirm, options.cooldown_secs, Clock::now())) {
            // observe returns true only with a present match, and best is set only from an
            // embedded analysis, so both hold values here.
            print_line(to_json_text(identified_line(*tracker.candidate, best->score, analysis->liveness)));
            tracker.mark_reported(Clock::now());
        }
        // Without --verbose the next line may be far off (cooldown, the same user in view): a
        // reader that has left is noticed here, not only at the next write.
        check_stdout_reader();
    }
}

}  // namespace korvo
