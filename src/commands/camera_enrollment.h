#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "capture/frame_channel.h"
#include "commands/command_args.h"
#include "embedder/embedding.h"
#include "models/analysis.h"
#include "models/model_set.h"

namespace korvo {

// Accepted faces closer together than this are not taken as samples, so that the samples differ.
inline constexpr std::chrono::milliseconds MIN_SAMPLE_GAP{300};

// Gathers up to `wanted` embeddings of accepted faces from a camera or video, guiding the user on
// standard error, until it has them, timeout_secs have passed or the stream has ended. ffmpeg is
// killed and reaped before it returns or throws, also when the camera has stalled.
std::vector<Embedding> collect_camera_samples(const ModelSet& models, const std::string& source, std::size_t wanted,
                                              std::uint64_t timeout_secs, const CameraArgs& camera);

// The collection itself, on frames that are already arriving; the tool passes ModelSet::analyze.
using FrameAnalyzer = std::function<std::optional<Analysis>(const Frame&)>;
std::vector<Embedding> collect_samples(FrameReceiver& frames, const FrameAnalyzer& analyze, std::size_t wanted,
                                       std::uint64_t timeout_secs);

}  // namespace korvo
