#include "core/text.h"

#include <charconv>
#include <cstdint>

namespace korvo {

namespace {

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when it is ill-formed; on 0,
// *bad is set to the number of bytes that form the maximal ill-formed prefix (at least 1).
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t* bad) noexcept {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t b0 = byte(i);
    *bad = 1;
    if (b0 < 0x80) return 1;
    std::size_t need;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return 0;
        const std::uint8_t b = byte(i + k);
        const std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) return 0;
        *bad = k + 1;
    }
    return need + 1;
}

// The length of the control character at bytes[i], 0 when there is none: one byte for U+0000 to
// U+001F and U+007F, two for U+0080 to U+009F (C2 80 to C2 9F), whose U+009B some terminals take
// for the start of a control sequence.
std::size_t control_length(std::string_view bytes, std::size_t i) noexcept {
    const auto byte = static_cast<std::uint8_t>(bytes[i]);
    if (byte < 0x20 || byte == 0x7F) return 1;
    if (byte == 0xC2 && i + 1 < bytes.size()) {
        const auto next = static_cast<std::uint8_t>(bytes[i + 1]);
        if (next >= 0x80 && next <= 0x9F) return 2;
    }
    return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
    std::size_t bad = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = sequence_length(bytes, i, &bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t bad = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = sequence_length(bytes, i, &bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

bool has_control_character(std::string_view bytes) noexcept {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (control_length(bytes, i) > 0) return true;
    }
    return false;
}

std::string escape_control_characters(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t length = control_length(bytes, i);
        if (length == 0) {
            out += bytes[i++];
            continue;
        }
        const std::uint32_t code = length == 1 ? static_cast<std::uint8_t>(bytes[i])
                                               : static_cast<std::uint8_t>(bytes[i + 1]);  // U+0080 to U+009F
        i += length;
        switch (code) {
        case '\0': out += "\\0"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: {
            char hex[2];
            const auto end = std::to_chars(hex, hex + sizeof hex, code, 16).ptr;
            out += "\\u{";
            out.append(hex, end);
            out += '}';
        }
        }
    }
    return out;
}

}  // namespace korvo
