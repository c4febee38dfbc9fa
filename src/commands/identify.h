#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "commands/command_args.h"
#include "gallery/gallery.h"
#include "models/model_set.h"

namespace korvo {

// Streak and cooldown state of one identify run.
struct IdentifyTracker {
    using Clock = std::chrono::steady_clock;

    std::optional<std::string> candidate;
    std::uint32_t streak = 0;
    std::optional<std::string> last_reported;
    Clock::time_point last_report_time{};

    // Counts one analysed frame. A match is confident when present with a score of at least
    // threshold. True when this frame brings the streak of `candidate` to exactly `confirm` and
    // the cooldown does not hold it back (`candidate` was not the last user reported less than
    // cooldown_secs ago).
    bool observe(const std::optional<BestMatch>& match, float threshold, std::uint32_t confirm,
                 std::uint64_t cooldown_secs, Clock::time_point now);
    // Records that `candidate` has just been reported.
    void mark_reported(Clock::time_point now);
};

// Reports enrolled users seen by the camera or video until the stream ends: one "identified"
// line per confirmed streak, and with verbose one "frame" line per analysed frame. Throws
// StdoutClosed once standard output's reader has gone, noticed at the latest one frame later even
// when nothing is printed. ffmpeg is killed and reaped before it returns or throws.
void run_identify(const ModelSet& models, const Gallery& gallery, const CliCommand::Identify& options);

}  // namespace korvo
