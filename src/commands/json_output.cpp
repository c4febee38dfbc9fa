/*
 * Builds JSON values through static factories that each set the type tag and one payload field,
 * then renders them compactly by recursive descent in append_json. An object keeps two parallel
 * vectors, keys_ and items_, which set keeps sorted by key, so the printer walks them by index and
 * never sorts. String values pass through utf8_lossy when stored and through append_json_string
 * when printed. Numbers go through format_json_number only when finite.
 */
#include "commands/json_output.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/json_text.h"
#include "core/number_format.h"
#include "core/text.h"

namespace korvo {

JsonValue JsonValue::boolean(bool b) {
    JsonValue v;
    v.type_ = Type::Bool;
    v.bool_ = b;
    return v;
}

JsonValue JsonValue::unsigned_integer(std::uint64_t n) {
    JsonValue v;
    v.type_ = Type::Unsigned;
    v.unsigned_ = n;
    return v;
}

JsonValue JsonValue::number(double d) {
    JsonValue v;
    v.type_ = Type::Number;
    v.number_ = d;
    return v;
}

JsonValue JsonValue::string(std::string_view s) {
    JsonValue v;
    v.type_ = Type::String;
    v.string_ = utf8_lossy(s);
    return v;
}

JsonValue JsonValue::array() {
    JsonValue v;
    v.type_ = Type::Array;
    return v;
}

JsonValue JsonValue::object() {
    JsonValue v;
    v.type_ = Type::Object;
    return v;
}

JsonValue& JsonValue::push(JsonValue item) {
    items_.push_back(std::move(item));
    return *this;
}

// A binary search finds the first key not less than the new one. An equal key has its value
// replaced in place, so a key never appears twice. Otherwise the key and the value are inserted at
// the same index, which keeps keys_ and items_ aligned: with keys {"a","c"}, set("b") lands at
// index 1 and gives {"a","b","c"}.
JsonValue& JsonValue::set(std::string_view key, JsonValue value) {
    // std::string compares as unsigned bytes, which is the order the printed keys must follow.
    const auto at = std::lower_bound(keys_.begin(), keys_.end(), key,
                                     [](const std::string& a, std::string_view b) { return a < b; });
    const auto index = at - keys_.begin();
    if (at != keys_.end() && *at == key) {
        items_[static_cast<std::size_t>(index)] = std::move(value);
    } else {
        keys_.insert(at, std::string(key));
        items_.insert(items_.begin() + index, std::move(value));
    }
    return *this;
}

void append_json(std::string& out, const JsonValue& value) {
    switch (value.type_) {
    case JsonValue::Type::Null:
        out += "null";
        break;
    case JsonValue::Type::Bool:
        out += value.bool_ ? "true" : "false";
        break;
    case JsonValue::Type::Unsigned:
        out += std::to_string(value.unsigned_);
        break;
    case JsonValue::Type::Number:
        out += std::isfinite(value.number_) ? format_json_number(value.number_) : "null";
        break;
    case JsonValue::Type::String:
        append_json_string(out, value.string_);
        break;
    case JsonValue::Type::Array:
        out += '[';
        // The comma goes before every item but the first, so an empty array prints as "[]" and a
        // single item has no separator.
        for (std::size_t i = 0; i < value.items_.size(); ++i) {
            if (i > 0) out += ',';
            append_json(out, value.items_[i]);
        }
        out += ']';
        break;
    case JsonValue::Type::Object:
        out += '{';
        for (std::size_t i = 0; i < value.items_.size(); ++i) {
            if (i > 0) out += ',';
            // Keys are escaped here but were stored without utf8_lossy, unlike string values.
            append_json_string(out, value.keys_[i]);
            out += ':';
            append_json(out, value.items_[i]);
        }
        out += '}';
        break;
    }
}

std::string to_json_text(const JsonValue& value) {
    std::string out;
    append_json(out, value);
    return out;
}

}  // namespace korvo
