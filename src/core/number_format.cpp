#include "core/number_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace korvo {

namespace {

struct Decimal {
    bool negative;
    std::string digits;  // significant digits, no leading or trailing zeros ("0" for zero)
    int exponent;        // decimal exponent of the first digit
};

template <typename T>
Decimal shortest(T v) {
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
    Decimal d{false, {}, 0};
    if (!text.empty() && text.front() == '-') {
        d.negative = true;
        text.remove_prefix(1);
    }
    const std::size_t e = text.find('e');
    for (char c : text.substr(0, e)) {
        if (c != '.') d.digits += c;
    }
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), d.exponent);
    while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
    return d;
}

std::string lay_out(const Decimal& d, int plain_min, int plain_max, bool plus_sign) {
    std::string out = d.negative ? "-" : "";
    if (d.digits == "0") return out + "0.0";
    const int e = d.exponent;
    const int n = static_cast<int>(d.digits.size());
    if (e >= plain_min && e <= plain_max) {
        if (e < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-e - 1), '0');
            out += d.digits;
        } else if (n <= e + 1) {
            out += d.digits;
            out.append(static_cast<std::size_t>(e + 1 - n), '0');
            out += ".0";
        } else {
            out.append(d.digits, 0, static_cast<std::size_t>(e + 1));
            out += '.';
            out.append(d.digits, static_cast<std::size_t>(e + 1));
        }
        return out;
    }
    out += d.digits[0];
    if (n > 1) {
        out += '.';
        out.append(d.digits, 1);
    }
    out += 'e';
    if (e < 0) {
        out += '-';
    } else if (plus_sign) {
        out += '+';
    }
    out += std::to_string(std::abs(e));
    return out;
}

template <typename T>
std::string log_form(T v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    return lay_out(shortest(v), -4, 15, false);
}

}  // namespace

std::string format_gallery_float(float v) { return lay_out(shortest(v), -6, 12, true); }
std::string format_json_number(double v) { return lay_out(shortest(v), -5, 15, true); }
std::string format_log_float(float v) { return log_form(v); }
std::string format_log_double(double v) { return log_form(v); }

}  // namespace korvo
