/*
 * Turns one Analysis into a JSON object, building the box array and the quality and timing objects
 * separately and then moving them into the outer object. Absent liveness or reject values become
 * JSON null rather than being left out, so every key is present on every line.
 */
#include "commands/analysis_json.h"

#include <utility>

#include "frame/frame.h"

namespace korvo {

JsonValue analysis_to_json(const Analysis& analysis) {
    const BBox& box = analysis.face.bbox;
    // Rounded like pixel bytes but not clamped: a box may reach past the frame.
    JsonValue bbox = JsonValue::array();
    // The array order is x, y, w, h, and each of the four values is rounded on its own.
    for (const float v : {box.x, box.y, box.w, box.h}) bbox.push(JsonValue::number(round_half_away(v)));

    JsonValue quality = JsonValue::object();
    quality.set("eye_distance", JsonValue::number(analysis.quality.eye_distance))
        .set("in_frame", JsonValue::boolean(analysis.quality.in_frame))
        .set("sharpness", JsonValue::number(analysis.quality.sharpness))
        .set("yaw", JsonValue::number(analysis.quality.yaw));

    JsonValue timings = JsonValue::object();
    timings.set("detect_ms", JsonValue::number(analysis.detect_ms))
        .set("embed_ms", JsonValue::number(analysis.embed_ms))
        .set("liveness_ms", JsonValue::number(analysis.liveness_ms));

    JsonValue out = JsonValue::object();
    // The "embedded" key reports only whether an embedding exists; the vector itself is never
    // written to the line.
    out.set("bbox", std::move(bbox))
        .set("embedded", JsonValue::boolean(analysis.embedding.has_value()))
        .set("liveness", analysis.liveness ? JsonValue::number(*analysis.liveness) : JsonValue::null())
        .set("quality", std::move(quality))
        .set("reject", analysis.reject ? JsonValue::string(reject_reason_json(*analysis.reject)) : JsonValue::null())
        .set("score", JsonValue::number(analysis.face.score))
        .set("timings", std::move(timings));
    return out;
}

}  // namespace korvo
