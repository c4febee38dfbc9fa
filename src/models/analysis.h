#pragma once

#include <optional>

#include "detector/detection.h"
#include "embedder/embedding.h"
#include "quality/quality.h"

namespace korvo {

// The result for one frame with a face: the largest face, its metrics and verdict.
struct Analysis {
    Detection face;
    QualityMetrics quality;
    std::optional<RejectReason> reject;
    std::optional<float> liveness;
    std::optional<Embedding> embedding;
    float detect_ms = 0.0f;
    float liveness_ms = 0.0f;
    float embed_ms = 0.0f;
};

}  // namespace korvo
