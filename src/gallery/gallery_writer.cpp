#include "gallery/gallery_writer.h"

#include <charconv>
#include <cmath>

#include "core/number_format.h"

namespace korvo {

namespace {

void append_string(std::string& out, const std::string& text) {
    out += '"';
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                static constexpr char hex[] = "0123456789abcdef";
                out += "\\u00";
                out += hex[(c >> 4) & 0xF];
                out += hex[c & 0xF];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

void append_value(std::string& out, float v) {
    if (std::isfinite(v)) {
        out += format_gallery_float(v);
    } else {
        out += "null";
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
        append_string(out, rec.user_id);
        out += ",\"templates\":[";
        for (std::size_t t = 0; t < rec.templates.size(); ++t) {
            if (t > 0) out += ',';
            out += '[';
            const std::vector<float>& values = rec.templates[t];
            for (std::size_t i = 0; i < values.size(); ++i) {
                if (i > 0) out += ',';
                append_value(out, values[i]);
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
