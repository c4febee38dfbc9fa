/*
 * Parses the JSON text of a gallery into a vector of Enrollment records, repeating serde_json's
 * error messages and positions. read_gallery_json builds a Reader over the text and calls
 * gallery(). gallery() accepts either an object with a "users" member or a one-element array;
 * records() and record() then read each user as an object, or as a three-element array of user_id,
 * templates and enrolled_at. Every method moves one shared cursor, i_, through the borrowed text.
 * Structural helpers check brackets, commas and colons, value readers decode strings and numbers,
 * and ignore_value skips unknown members. Every error is thrown as FaceError::json through
 * fail_at.
 */
#include "gallery/gallery_reader.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include "core/error.h"
#include "core/number_format.h"
#include "core/text.h"

namespace korvo {

namespace {

// Galleries written by earlier versions of the tool were read with serde_json, and users see its
// messages and positions; this reader repeats them. Errors that serde reports "at the peeked byte"
// point one byte past the current index (fail_peek), the others at the index itself (fail).
class Reader {
public:
    // Holds only a pointer and a length into the text, so the text must outlive the Reader; the
    // cursor starts at byte 0.
    explicit Reader(std::string_view text) : s_(text.data()), n_(text.size()) {}

    // Reads the top-level value, then requires that nothing but whitespace follows it.
    std::vector<Enrollment> gallery();

private:
    // A scanned JSON number. Integers that fit are kept exactly; everything else (fractions,
    // exponents, -0, integers beyond 64 bits) is a floating-point number, as serde classes them.
    struct Number {
        // Unsigned and Negative keep the exact magnitude; Float means that double_value must parse
        // the token text again.
        enum class Kind { Unsigned, Negative, Float } kind;
        std::uint64_t magnitude;  // Unsigned and Negative: the absolute value
        std::size_t begin;        // the token, sign included
        std::size_t end;
        // When this is set, the value is zero with the token's sign and from_chars is never
        // called, since the exponent did not fit in 32 bits.
        bool forced_zero;  // an exponent too negative to count: the value is a signed zero
    };

    // Returns -1 at the end of the text, so callers can test for the end with c < 0.
    int peek() const { return i_ < n_ ? static_cast<unsigned char>(s_[i_]) : -1; }
    // Returns 0 at the end, which is not a digit or any mark the callers test for, so digit loops
    // stop at the end without a separate bounds check.
    int peek_or_null() const { return i_ < n_ ? static_cast<unsigned char>(s_[i_]) : 0; }
    static bool is_digit(int c) { return c >= '0' && c <= '9'; }

    // Consumes JSON whitespace only and returns the next byte without consuming it, or -1 at the
    // end; the caller decides what that byte means.
    int skip_whitespace() {
        while (i_ < n_) {
            const char c = s_[i_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
            ++i_;
        }
        return -1;
    }

    // Always throws; the line and column come from the byte index, as fail_at computes them below.
    [[noreturn]] void fail_at(std::size_t index, std::string_view message) const;
    [[noreturn]] void fail(std::string_view message) const { fail_at(i_, message); }
    // Clamped to n_ so that a peek at the end of the text does not point past it.
    [[noreturn]] void fail_peek(std::string_view message) const { fail_at(std::min(n_, i_ + 1), message); }
    // An error raised by a record visitor: serde still closes the object first, and the position
    // is taken after that.
    [[noreturn]] void fail_after_object(const std::string& message) {
        // Consumes the closing brace if it is the next non-space byte, so that the reported
        // position is just after the object.
        if (skip_whitespace() == '}') ++i_;
        fail(message);
    }
    // Consumes the offending token in order to describe it, then reports the position after it.
    [[noreturn]] void fail_invalid_type(std::string_view expected);

    // Structure.
    bool next_element(bool& first);
    void end_sequence();
    bool next_key(bool& first, std::string& key);
    void object_colon();
    void open_sequence(std::string_view expected);

    // Values.
    std::vector<Enrollment> records();
    Enrollment record();
    std::string string_value();
    std::vector<std::vector<float>> templates_value();
    float f32_value();
    std::uint64_t u64_value();
    Number number_after_sign(bool positive);
    // The next value as a number token; anything else is an invalid type, expected `expected`.
    Number number_value(const char* expected);
    double double_value(const Number& n) const;
    std::string describe(const Number& n) const;
    void ident(std::string_view rest);
    void ignore_value();
    void ignore_number();

    // Strings.
    void string_body(std::string& out);
    void escape(std::string& out);
    void ignore_string_body();
    void ignore_escape();
    std::uint16_t hex_escape();

    const char* s_;
    std::size_t n_;
    // The single cursor shared by all methods; each method leaves it just past what it consumed.
    std::size_t i_ = 0;
    // The length of the last template read; the next template reserves this many floats.
    std::size_t template_size_hint_ = 0;
};

void Reader::fail_at(std::size_t index, std::string_view message) const {
    const std::string_view before(s_, index);
    const std::size_t last_newline = before.rfind('\n');
    const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
    const auto line = 1 + std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(line_start), '\n');
    throw FaceError::json(std::string(message) + " at line " + std::to_string(line) + " column " +
                          std::to_string(index - line_start));
}

// Bytes that end the fast scan of a string: the quote, the backslash and the controls below 0x20.
// The cast keeps bytes of 0x80 and above as ordinary text.
bool is_special_in_string(char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; }

// Encodes a code point as one to four UTF-8 bytes. Example: 0xE9 gives 0xC0|(0xE9>>6) = 0xC3, then
// 0x80|(0xE9&0x3F) = 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Returns -1 for a non-hex byte, so that hex_escape can validate all four digits together.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A string as the found value of a message: quoted, with the escapes of Rust's debug form for
// quotes, backslashes and control characters; other text stays as it is.
std::string quoted_for_message(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // The sequence length comes from the lead byte and is clamped at the end of the text. Only
        // two-byte sequences are decoded, which is enough to find U+0080..U+009F; longer sequences
        // keep cp at a lead byte of 0xE0 or more and are copied unchanged.
        std::size_t len = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
        len = std::min(len, text.size() - i);
        std::uint32_t cp = byte;
        if (len == 2) cp = ((byte & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
        switch (cp) {
        case 0: out += "\\0"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        default:
            if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) {
                char buf[8];
                const auto res = std::to_chars(buf, buf + sizeof buf, cp, 16);
                out += "\\u{";
                out.append(buf, res.ptr);
                out += '}';
            } else {
                out.append(text.substr(i, len));
            }
        }
        i += len;
    }
    return out + "\"";
}

// Whether a number token that no floating-point type can hold is too large (rather than too
// small): the decimal exponent of its first significant digit decides.
bool overflows(std::string_view token) {
    // The token is already validated by number_after_sign, so it is digits, an optional fraction
    // and an optional exponent.
    std::size_t i = token.front() == '-' ? 1 : 0;
    long long lead = 0;
    bool found = false;
    long long int_digits = 0;
    for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i, ++int_digits) {
        if (!found && token[i] != '0') {
            found = true;
            // Example: in "00123" the first nonzero digit comes after 2 digits, so lead is -2;
            // after all 5 digits it becomes -2+4 = 2, which is the exponent of 1.23e2.
            lead = -int_digits;  // completed below once the integer digits are counted
        }
    }
    if (found) lead += int_digits - 1;
    if (i < token.size() && token[i] == '.') {
        ++i;
        for (long long k = 1; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i, ++k) {
            if (!found && token[i] != '0') {
                found = true;
                // A first significant digit at fraction place k has exponent -k, so "0.001" gives
                // -3.
                lead = -k;
            }
        }
    }
    // A mantissa made only of zeros is zero whatever its exponent, so it never overflows.
    if (!found) return false;
    long long exp = 0;
    if (i < token.size()) {
        ++i;  // 'e' or 'E'
        const bool negative = token[i] == '-';
        if (token[i] == '+' || token[i] == '-') ++i;
        // Stops reading once the exponent reaches 1e12, which keeps it from overflowing long long
        // while still dwarfing any lead. Example: "1e400" gives 0+400 > 0, which overflows;
        // "0.001e-400" gives -403, which underflows.
        for (; i < token.size() && exp < 1'000'000'000'000LL; ++i) exp = exp * 10 + (token[i] - '0');
        if (negative) exp = -exp;
    }
    return lead + exp > 0;
}

std::vector<Enrollment> Reader::gallery() {
    const int c = skip_whitespace();
    if (c < 0) fail_peek("EOF while parsing a value");
    std::vector<Enrollment> users;
    if (c == '[') {
        ++i_;
        bool first = true;
        // The array form must hold exactly the users list. An empty array consumes its ']' before
        // reporting length 0, and a second element fails in end_sequence.
        if (!next_element(first)) {
            end_sequence();
            fail("invalid length 0, expected struct Gallery with 1 element");
        }
        users = records();
        end_sequence();
    } else if (c == '{') {
        ++i_;
        bool first = true;
        bool have_users = false;
        std::string key;
        while (next_key(first, key)) {
            if (key == "users") {
                // The duplicate check comes before the colon, so the error position falls after
                // the closing brace, as fail_after_object arranges.
                if (have_users) fail_after_object("duplicate field `users`");
                object_colon();
                users = records();
                have_users = true;
            } else {
                object_colon();
                // Unknown members are skipped whole, and their strings are not checked for UTF-8.
                ignore_value();
            }
        }
        // next_key returns false only when it sees '}', which it leaves unconsumed.
        ++i_;  // the '}' that ended the members
        if (!have_users) fail("missing field `users`");
    } else {
        fail_invalid_type("struct Gallery");
    }
    if (skip_whitespace() >= 0) fail_peek("trailing characters");
    return users;
}

// Returns true with the cursor on the first byte of the next element, or false when it sees ']',
// which it leaves unconsumed. The first call needs no comma.
bool Reader::next_element(bool& first) {
    int c = skip_whitespace();
    if (c < 0) fail_peek("EOF while parsing a list");
    if (c == ']') return false;
    if (first) {
        first = false;
        return true;
    }
    if (c != ',') fail_peek("expected `,` or `]`");
    ++i_;
    c = skip_whitespace();
    if (c == ']') fail_peek("trailing comma");
    if (c < 0) fail_peek("EOF while parsing a value");
    return true;
}

// Consumes the closing ']'. It runs after the wanted elements have been read, so any further
// element is reported as trailing characters, or as a trailing comma when ']' follows the comma.
void Reader::end_sequence() {
    const int c = skip_whitespace();
    if (c == ']') {
        ++i_;
        return;
    }
    if (c == ',') {
        ++i_;
        if (skip_whitespace() == ']') fail_peek("trailing comma");
        fail_peek("trailing characters");
    }
    if (c < 0) fail_peek("EOF while parsing a list");
    fail_peek("trailing characters");
}

// Reads the next key into key and returns true, or returns false at '}'. A comma is accepted only
// after the first member, so "{,}" fails with "key must be a string".
bool Reader::next_key(bool& first, std::string& key) {
    int c = skip_whitespace();
    if (c == '}') return false;
    if (c == ',' && !first) {
        ++i_;
        c = skip_whitespace();
    } else if (c < 0) {
        fail_peek("EOF while parsing an object");
    } else if (first) {
        first = false;
    } else {
        fail_peek("expected `,` or `}`");
    }
    if (c == '"') {
        ++i_;
        string_body(key);
        return true;
    }
    if (c == '}') fail_peek("trailing comma");
    if (c < 0) fail_peek("EOF while parsing a value");
    fail_peek("key must be a string");
}

void Reader::object_colon() {
    const int c = skip_whitespace();
    if (c == ':') {
        ++i_;
        return;
    }
    if (c < 0) fail_peek("EOF while parsing an object");
    fail_peek("expected `:`");
}

// Consumes the '[' of a list; any other value fails as an invalid type with the expected
// description.
void Reader::open_sequence(std::string_view expected) {
    const int c = skip_whitespace();
    if (c < 0) fail_peek("EOF while parsing a value");
    if (c != '[') fail_invalid_type(expected);
    ++i_;
}

void Reader::fail_invalid_type(std::string_view expected) {
    std::string found;
    switch (peek_or_null()) {
    // ident checks the rest of the literal, so text such as "nul" fails with "expected ident"
    // before any type message.
    case 'n':
        ++i_;
        ident("ull");
        found = "null";
        break;
    case 't':
        ++i_;
        ident("rue");
        found = "boolean `true`";
        break;
    case 'f':
        ++i_;
        ident("alse");
        found = "boolean `false`";
        break;
    case '-':
        ++i_;
        found = describe(number_after_sign(false));
        break;
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
        found = describe(number_after_sign(true));
        break;
    case '"': {
        ++i_;
        std::string text;
        string_body(text);
        found = "string " + quoted_for_message(text);
        break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: fail_peek("expected value");
    }
    // Example: a string "abc" where a u64 is wanted gives `invalid type: string "abc", expected
    // u64`, positioned after the closing quote.
    fail("invalid type: " + found + ", expected " + std::string(expected));
}

std::vector<Enrollment> Reader::records() {
    // The users member must be a list; each element is read by record().
    open_sequence("a sequence");
    std::vector<Enrollment> out;
    bool first = true;
    while (next_element(first)) out.push_back(record());
    end_sequence();
    return out;
}

Enrollment Reader::record() {
    const int c = skip_whitespace();
    if (c < 0) fail_peek("EOF while parsing a value");
    Enrollment rec;
    if (c == '[') {
        ++i_;
        bool first = true;
        // index is the number of elements already read. Example: ["a", []] fails at need(2) with
        // "invalid length 2, expected struct Enrollment with 3 elements", after its ']' is
        // consumed.
        const auto need = [&](int index) {
            if (!next_element(first)) {
                end_sequence();
                fail("invalid length " + std::to_string(index) + ", expected struct Enrollment with 3 elements");
            }
        };
        need(0);
        rec.user_id = string_value();
        need(1);
        rec.templates = templates_value();
        need(2);
        rec.enrolled_at = u64_value();
        // A fourth element fails here.
        end_sequence();
        return rec;
    }
    if (c != '{') fail_invalid_type("struct Enrollment");
    ++i_;
    bool first = true;
    bool have_user_id = false, have_templates = false, have_enrolled_at = false;
    std::string key;
    while (next_key(first, key)) {
        // Marks the field as seen, then consumes the colon; a repeated field fails before its
        // colon is read.
        const auto take = [&](bool& have, const char* name) {
            if (have) fail_after_object(std::string("duplicate field `") + name + "`");
            have = true;
            object_colon();
        };
        if (key == "user_id") {
            take(have_user_id, "user_id");
            rec.user_id = string_value();
        } else if (key == "templates") {
            take(have_templates, "templates");
            rec.templates = templates_value();
        } else if (key == "enrolled_at") {
            take(have_enrolled_at, "enrolled_at");
            rec.enrolled_at = u64_value();
        } else {
            object_colon();
            ignore_value();
        }
    }
    ++i_;  // the '}' that ended the members
    // When several fields are missing, user_id is reported first, then templates, then
    // enrolled_at.
    if (!have_user_id) fail("missing field `user_id`");
    if (!have_templates) fail("missing field `templates`");
    if (!have_enrolled_at) fail("missing field `enrolled_at`");
    return rec;
}

std::string Reader::string_value() {
    const int c = skip_whitespace();
    if (c < 0) fail_peek("EOF while parsing a value");
    if (c != '"') fail_invalid_type("a string");
    ++i_;
    std::string out;
    string_body(out);
    return out;
}

// Reads a list of lists of f32. An empty outer list or an empty template is accepted.
std::vector<std::vector<float>> Reader::templates_value() {
    open_sequence("a sequence");
    std::vector<std::vector<float>> out;
    bool first = true;
    while (next_element(first)) {
        open_sequence("a sequence");
        std::vector<float>& values = out.emplace_back();
        values.reserve(template_size_hint_);
        bool first_value = true;
        while (next_element(first_value)) values.push_back(f32_value());
        end_sequence();
        // Templates of the same length then each need a single allocation.
        template_size_hint_ = values.size();
    }
    end_sequence();
    return out;
}

Reader::Number Reader::number_value(const char* expected) {
    const int c = skip_whitespace();
    if (c < 0) fail_peek("EOF while parsing a value");
    if (c == '-') {
        ++i_;
        return number_after_sign(false);
    }
    if (!is_digit(c)) fail_invalid_type(expected);
    return number_after_sign(true);
}

float Reader::f32_value() {
    // Peeks at the sign before number_value consumes it, since the signed-zero and infinity
    // results below need it.
    const bool negative = skip_whitespace() == '-';
    const Number n = number_value("f32");
    if (n.forced_zero) return negative ? -0.0f : 0.0f;
    float v = 0.0f;
    const auto res = std::from_chars(s_ + n.begin, s_ + n.end, v);
    // Example: "1e39" exceeds the float range but fits a double, so it becomes +infinity. "1e400"
    // fits neither, and double_value throws "number out of range". "1e-50" underflows to a signed
    // zero.
    if (res.ec == std::errc::result_out_of_range) {
        const std::string_view token(s_ + n.begin, n.end - n.begin);
        if (!overflows(token)) return negative ? -0.0f : 0.0f;
        // Beyond the 32-bit range but within the 64-bit one the value reads as an infinity, as it
        // always has; only what no double holds is an error.
        (void)double_value(n);
        return negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    }
    return v;
}

// Errors are reported after the number. Example: -5 gives `invalid value: integer `-5`, expected
// u64`, while 1.5 gives `invalid type: floating point `1.5`, expected u64`.
std::uint64_t Reader::u64_value() {
    const Number n = number_value("u64");
    switch (n.kind) {
    case Number::Kind::Unsigned: return n.magnitude;
    case Number::Kind::Negative: fail("invalid value: " + describe(n) + ", expected u64");
    case Number::Kind::Float: break;
    }
    fail("invalid type: " + describe(n) + ", expected u64");
}

// The number after its optional minus sign (already consumed when `positive` is false).
Reader::Number Reader::number_after_sign(bool positive) {
    // begin includes the '-' when the number is negative, so the token can be passed to from_chars
    // and overflows as it stands.
    Number n{Number::Kind::Unsigned, 0, positive ? i_ : i_ - 1, 0, false};
    if (i_ >= n_) fail("EOF while parsing a value");
    const char first = s_[i_++];
    bool nonzero = false;
    if (first == '0') {
        // Leading zeros are rejected, so "01" fails here.
        if (is_digit(peek_or_null())) fail_peek("invalid number");
    } else if (first >= '1' && first <= '9') {
        nonzero = true;
        n.magnitude = static_cast<std::uint64_t>(first - '0');
        constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
        while (is_digit(peek_or_null())) {
            const auto digit = static_cast<std::uint64_t>(s_[i_] - '0');
            // max/10 is 1844674407370955161 and max%10 is 5, so 18446744073709551616 becomes
            // Float; after that the magnitude stops accumulating while the digits are still
            // consumed.
            if (n.kind == Number::Kind::Unsigned && (n.magnitude > max / 10 || (n.magnitude == max / 10 && digit > max % 10))) {
                n.kind = Number::Kind::Float;
            }
            if (n.kind == Number::Kind::Unsigned) n.magnitude = n.magnitude * 10 + digit;
            ++i_;
        }
    } else {
        fail("invalid number");
    }
    int c = peek_or_null();
    if (c == '.') {
        n.kind = Number::Kind::Float;
        ++i_;
        const std::size_t digits_start = i_;
        while (is_digit(peek_or_null())) nonzero |= s_[i_++] != '0';
        if (i_ == digits_start) {
            // A '.' with no digit after it is an invalid number, or an EOF error when the text
            // ends there.
            if (i_ < n_) fail_peek("invalid number");
            fail_peek("EOF while parsing a value");
        }
        c = peek_or_null();
    }
    if (c == 'e' || c == 'E') {
        n.kind = Number::Kind::Float;
        ++i_;
        bool positive_exp = true;
        if (peek_or_null() == '+' || peek_or_null() == '-') positive_exp = s_[i_++] == '+';
        if (i_ >= n_) fail("EOF while parsing a value");
        const char d = s_[i_++];
        if (!is_digit(d)) fail("invalid number");
        std::int32_t exp = d - '0';
        while (is_digit(peek_or_null())) {
            const int digit = s_[i_++] - '0';
            // When the exponent passes the int32 range, a nonzero mantissa with a positive
            // exponent is out of range. Otherwise the value is zero, so the remaining digits are
            // skipped and forced_zero is set.
            if (exp > (std::numeric_limits<std::int32_t>::max() - digit) / 10) {
                if (nonzero && positive_exp) fail("number out of range");
                while (is_digit(peek_or_null())) ++i_;
                n.forced_zero = true;
                break;
            }
            exp = exp * 10 + digit;
        }
    }
    if (n.kind == Number::Kind::Unsigned && !positive) {
        // Like serde: -0 and negatives beyond the 64-bit signed range count as floating point.
        constexpr std::uint64_t min_magnitude = std::uint64_t{1} << 63;
        // Example: -0 becomes Float, -9223372036854775808 (magnitude 2^63) stays Negative, and
        // -9223372036854775809 becomes Float.
        n.kind = n.magnitude == 0 || n.magnitude > min_magnitude ? Number::Kind::Float : Number::Kind::Negative;
    }
    n.end = i_;
    return n;
}

// Parses the token again as a double. Underflow gives a signed zero, and overflow throws at the
// current cursor. It is used by describe and by f32_value.
double Reader::double_value(const Number& n) const {
    const bool negative = s_[n.begin] == '-';
    if (n.forced_zero) return negative ? -0.0 : 0.0;
    double v = 0.0;
    const auto res = std::from_chars(s_ + n.begin, s_ + n.end, v);
    if (res.ec == std::errc::result_out_of_range) {
        if (overflows(std::string_view(s_ + n.begin, n.end - n.begin))) fail("number out of range");
        return negative ? -0.0 : 0.0;
    }
    return v;
}

std::string Reader::describe(const Number& n) const {
    switch (n.kind) {
    case Number::Kind::Unsigned: return "integer `" + std::to_string(n.magnitude) + "`";
    case Number::Kind::Negative: return "integer `-" + std::to_string(n.magnitude) + "`";
    case Number::Kind::Float: break;
    }
    // serde_json prints these with ryu: the shortest form, an exponent without "+".
    std::string text = format_json_number(double_value(n));
    // Removes the '+' of an exponent if the formatter writes one, so "1e+300" becomes "1e300".
    if (const auto plus = text.find("e+"); plus != std::string::npos) text.erase(plus + 1, 1);
    return "floating point `" + text + "`";
}

// Consumes the expected remaining letters of null, true or false, one byte at a time.
void Reader::ident(std::string_view rest) {
    for (const char expected : rest) {
        if (i_ >= n_) fail("EOF while parsing a value");
        if (s_[i_++] != expected) fail("expected ident");
    }
}

// Skips one value of any shape. Nesting is kept on an explicit stack, so deeply nested unknown
// members cannot exhaust the call stack.
void Reader::ignore_value() {
    // frames holds the opening bracket of each enclosing container that is still open, outermost
    // first.
    std::string frames;
    for (;;) {
        const int c = skip_whitespace();
        if (c < 0) fail_peek("EOF while parsing a value");
        char opened = 0;
        switch (c) {
        case 'n': ++i_; ident("ull"); break;
        case 't': ++i_; ident("rue"); break;
        case 'f': ++i_; ident("alse"); break;
        case '-':
        case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
            ignore_number();
            break;
        case '"': ++i_; ignore_string_body(); break;
        case '[':
        case '{':
            opened = static_cast<char>(c);
            ++i_;
            break;
        default: fail_peek("expected value");
        }
        // A container that has just opened may be closed at once, but a comma cannot follow its
        // bracket.
        bool accept_comma = true;
        char frame = opened;
        if (opened != 0) {
            accept_comma = false;
        } else if (frames.empty()) {
            return;
        } else {
            frame = frames.back();
            frames.pop_back();
        }
        // Close every container that ends here; stop at the comma before the next value.
        for (;;) {
            const int d = skip_whitespace();
            if (d == ',' && accept_comma) {
                ++i_;
                break;
            }
            // Example for [1,{}]: the '1' pops '[' and the comma pushes it back. The '{' opens a
            // frame and its '}' closes it, popping '['. The ']' then closes that frame with the
            // stack empty, and the function returns.
            if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
                ++i_;
                if (frames.empty()) return;
                frame = frames.back();
                frames.pop_back();
                accept_comma = true;
                continue;
            }
            if (d < 0) fail_peek(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
            if (accept_comma) fail_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
            // Reached only when a container has just opened and is not empty; its first value or
            // key follows.
            break;
        }
        // In an object, each value is preceded by a key and a colon, which are consumed before the
        // loop reads the value.
        if (frame == '{') {
            const int q = skip_whitespace();
            if (q < 0) fail_peek("EOF while parsing an object");
            if (q != '"') fail_peek("key must be a string");
            ++i_;
            ignore_string_body();
            const int colon = skip_whitespace();
            if (colon < 0) fail_peek("EOF while parsing an object");
            if (colon != ':') fail_peek("expected `:`");
            ++i_;
        }
        // Pushed back so that the frame is popped again after the next value is read.
        frames.push_back(frame);
    }
}

// Follows the same grammar as number_after_sign but computes no value and checks no range, so huge
// exponents in ignored members are accepted.
void Reader::ignore_number() {
    if (peek() == '-') ++i_;
    const int first = peek_or_null();
    // Advances only while inside the text, so the error position never goes past its end.
    if (i_ < n_) ++i_;
    if (first == '0') {
        if (is_digit(peek_or_null())) fail_peek("invalid number");
    } else if (first >= '1' && first <= '9') {
        while (is_digit(peek_or_null())) ++i_;
    } else {
        fail("invalid number");
    }
    int c = peek_or_null();
    if (c == '.') {
        ++i_;
        const std::size_t digits_start = i_;
        while (is_digit(peek_or_null())) ++i_;
        if (i_ == digits_start) fail_peek("invalid number");
        c = peek_or_null();
    }
    if (c == 'e' || c == 'E') {
        ++i_;
        if (peek_or_null() == '+' || peek_or_null() == '-') ++i_;
        const int d = peek_or_null();
        if (i_ < n_) ++i_;
        if (!is_digit(d)) fail("invalid number");
        while (is_digit(peek_or_null())) ++i_;
    }
}

// Copies each run of plain bytes with a single append and decodes escapes between runs. The result
// must be valid UTF-8 as a whole, and that check fails at the position after the closing quote.
void Reader::string_body(std::string& out) {
    out.clear();
    std::size_t start = i_;
    for (;;) {
        while (i_ < n_ && !is_special_in_string(s_[i_])) ++i_;
        if (i_ == n_) fail("EOF while parsing a string");
        const char c = s_[i_];
        if (c == '"') {
            out.append(s_ + start, i_ - start);
            ++i_;
            if (!is_valid_utf8(out)) fail("invalid unicode code point");
            return;
        }
        if (c == '\\') {
            out.append(s_ + start, i_ - start);
            ++i_;
            escape(out);
            start = i_;
            continue;
        }
        ++i_;
        // The cursor moves past the control character first, so the error points just after it.
        fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
}

void Reader::escape(std::string& out) {
    if (i_ >= n_) fail("EOF while parsing a string");
    switch (s_[i_++]) {
    case '"': out += '"'; return;
    case '\\': out += '\\'; return;
    case '/': out += '/'; return;
    case 'b': out += '\b'; return;
    case 'f': out += '\f'; return;
    case 'n': out += '\n'; return;
    case 'r': out += '\r'; return;
    case 't': out += '\t'; return;
    case 'u': break;
    default: fail("invalid escape");
    }
    const std::uint16_t high = hex_escape();
    if (high >= 0xDC00 && high <= 0xDFFF) fail("lone leading surrogate in hex escape");
    if (high < 0xD800 || high > 0xDBFF) {
        append_utf8(out, high);
        return;
    }
    for (const char expected : {'\\', 'u'}) {
        if (i_ >= n_) fail("EOF while parsing a string");
        if (s_[i_++] != expected) fail("unexpected end of hex escape");
    }
    const std::uint16_t low = hex_escape();
    if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
    append_utf8(out, ((static_cast<std::uint32_t>(high - 0xD800) << 10) | (low - 0xDC00u)) + 0x10000u);
}

std::uint16_t Reader::hex_escape() {
    // With fewer than four bytes left, the cursor moves to the end and the error is EOF.
    if (n_ - i_ < 4) {
        i_ = n_;
        fail("EOF while parsing a string");
    }
    int value = 0;
    bool valid = true;
    for (int k = 0; k < 4; ++k) {
        const int d = hex_digit(s_[i_ + static_cast<std::size_t>(k)]);
        valid &= d >= 0;
        // Invalid digits are counted as 0 so the loop can finish, and they are reported once all
        // four bytes have been consumed.
        value = value * 16 + std::max(d, 0);
    }
    i_ += 4;
    if (!valid) fail("invalid escape");
    return static_cast<std::uint16_t>(value);
}

// Strings of ignored members are only checked for their syntax, not for their UTF-8.
void Reader::ignore_string_body() {
    for (;;) {
        while (i_ < n_ && !is_special_in_string(s_[i_])) ++i_;
        if (i_ == n_) fail("EOF while parsing a string");
        const char c = s_[i_];
        if (c == '"') {
            ++i_;
            return;
        }
        if (c != '\\') fail("control character (\\u0000-\\u001F) found while parsing a string");
        ++i_;
        ignore_escape();
    }
}

// Checks an escape's syntax without producing any text; surrogates are not paired here.
void Reader::ignore_escape() {
    if (i_ >= n_) fail("EOF while parsing a string");
    switch (s_[i_++]) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return;
    case 'u': (void)hex_escape(); return;
    default: fail("invalid escape");
    }
}

}  // namespace

// The Reader is a temporary, so the text is borrowed only for the length of this call.
std::vector<Enrollment> read_gallery_json(std::string_view text) { return Reader(text).gallery(); }

}  // namespace korvo
