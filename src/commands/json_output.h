#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvo {

// A JSON value for the lines printed on standard output. Objects keep their keys in byte-wise
// ascending order whatever the order of insertion, so every printed line has a stable key order.
class JsonValue {
public:
    enum class Type { Null, Bool, Unsigned, Number, String, Array, Object };

    JsonValue() = default;  // null

    static JsonValue null() { return {}; }
    static JsonValue boolean(bool b);
    static JsonValue unsigned_integer(std::uint64_t v);
    // A 32-bit float arrives here widened to 64 bits, which is how it is printed (0.8f prints as
    // 0.800000011920929). NaN and infinities print as null.
    static JsonValue number(double v);
    // Bytes that are not UTF-8 are printed as U+FFFD.
    static JsonValue string(std::string_view s);
    static JsonValue array();
    static JsonValue object();

    // Appends to an array.
    JsonValue& push(JsonValue item);
    // Sets a key of an object, replacing an earlier value of the same key.
    JsonValue& set(std::string_view key, JsonValue value);

    Type type() const noexcept { return type_; }
    // Object members in key order, or array items (keys empty).
    const std::vector<std::string>& keys() const noexcept { return keys_; }
    const std::vector<JsonValue>& items() const noexcept { return items_; }

private:
    Type type_ = Type::Null;
    bool bool_ = false;
    std::uint64_t unsigned_ = 0;
    double number_ = 0.0;
    std::string string_;
    std::vector<std::string> keys_;
    std::vector<JsonValue> items_;

    friend void append_json(std::string& out, const JsonValue& value);
};

// Compact text of the value: no whitespace, numbers by format_json_number.
std::string to_json_text(const JsonValue& value);

}  // namespace korvo
