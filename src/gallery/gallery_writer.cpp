#include "gallery/gallery_writer.h"

#include <charconv>
#include <cmath>

#include "core/error.h"
#include "core/json_text.h"
#include "core/number_format.h"

namespace korvo {

namespace {

void append_value(std::string& out, float v, const Enrollment& record) {
    if (std::isfinite(v)) {
        append_gallery_float(out, v);
    } else if (std::isinf(v)) {
        // An infinity has no JSON form, but any number beyond the float range reads back as the
        // same infinity, so it survives the round trip.
        out += v < 0 ? "-1e+39" : "1e+39";
    } else {
        // Not-a-number has no form the reader accepts: writing it would leave a file that no
        // command can load any more. Refuse the save instead; the old file stays as it was.
        throw FaceError::json("a template of user `" + record.user_id +
                              "` holds a value that is not a number; the gallery was not saved");
    }
}

}  // namespace

std::string write_gallery_json(const std::vector<Enrollment>& users) {
    std::string out;
    out.reserve(128);
    out += "{\"users\":[";
    for (std::size_t u = 0; u < users.size(); ++u) {
        const Enrollment& rec = users[u];
        if (u > 0) out += ',';
        out += "{\"user_id\":";
        append_json_string(out, rec.user_id);
        out += ",\"templates\":[";
        for (std::size_t t = 0; t < rec.templates.size(); ++t) {
            if (t > 0) out += ',';
            out += '[';
            const std::vector<float>& values = rec.templates[t];
            for (std::size_t i = 0; i < values.size(); ++i) {
                if (i > 0) out += ',';
                append_value(out, values[i], rec);
            }
            out += ']';
        }
        out += "],\"enrolled_at\":";
        char digits[24];
        const auto res = std::to_chars(digits, digits + sizeof digits, rec.enrolled_at);
        out.append(digits, res.ptr);
        out += '}';
    }
    out += "]}";
    return out;
}

}  // namespace korvo
