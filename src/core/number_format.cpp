/*
 * Formats floats in two stages. First, shortest parses the scientific output of std::to_chars into
 * sign, digits and a decimal exponent. Then lay_out writes those digits in plain or exponent
 * notation. The callers differ only in the window of exponents that stay plain and in whether a
 * positive exponent gets a "+": the gallery uses -6..12 with "+", JSON -5..15 with "+", and the
 * log -4..15 without it.
 */
#include "core/number_format.h"

#include <charconv>
#include <cmath>

namespace korvo {

namespace {

// A finite value's shortest round-trip decimal: value = 0.d1d2d3... x 10^(exponent + 1).
struct Decimal {
    bool negative = false;
    char digits[24];  // significant digits, no trailing zeros ("0" for zero)
    int count = 0;
    int exponent = 0;  // decimal exponent of the first digit
};

template <typename T>
Decimal shortest(T v) {
    // std::to_chars gives the shortest digits that round-trip, nearest to the exact value, ties to
    // even; everything else about the layout is ours.
    char buf[64];
    // The scientific form has one digit before the point; zero comes out as "0e+00".
    const char* const end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
    const char* p = buf;
    Decimal d;
    if (*p == '-') {
        d.negative = true;
        ++p;
    }
    // For example, "-1.25e+02" yields negative, the digits "125" and exponent 2.
    for (; *p != 'e'; ++p) {
        if (*p != '.') d.digits[d.count++] = *p;
    }
    ++p;
    const bool negative_exponent = *p == '-';
    ++p;  // to_chars always writes the exponent's sign
    for (; p != end; ++p) d.exponent = d.exponent * 10 + (*p - '0');
    if (negative_exponent) d.exponent = -d.exponent;
    while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
    return d;
}

void lay_out(std::string& out, const Decimal& d, int plain_min, int plain_max, bool plus_sign) {
    char buf[80];
    char* w = buf;
    if (d.negative) *w++ = '-';
    const int e = d.exponent;
    const int n = d.count;
    auto put = [&w](char c, int times) {
        for (int i = 0; i < times; ++i) *w++ = c;
    };
    auto put_digits = [&w, &d](int from, int to) {
        for (int i = from; i < to; ++i) *w++ = d.digits[i];
    };
    // Zero of either sign prints as "0.0", with the "-" already written for negative zero.
    if (n == 1 && d.digits[0] == '0') {
        put_digits(0, 1);
        *w++ = '.';
        *w++ = '0';
    } else if (e >= plain_min && e <= plain_max) {
        // Digits "15" with e = -3 give 2 zeros after "0.", so the output is "0.0015".
        if (e < 0) {
            *w++ = '0';
            *w++ = '.';
            put('0', -e - 1);
            put_digits(0, n);
        } else if (n <= e + 1) {
            put_digits(0, n);
            put('0', e + 1 - n);
            *w++ = '.';
            *w++ = '0';
        } else {
            // Digits "125" with e = 0 split after the first digit, giving "1.25".
            put_digits(0, e + 1);
            *w++ = '.';
            put_digits(e + 1, n);
        }
    } else {
        // Digits "15" with e = -7 give "1.5e-7", and digits "1" with e = 16 give "1e+16" when
        // plus_sign is set. The exponent is written without leading zeros.
        put_digits(0, 1);
        if (n > 1) {
            *w++ = '.';
            put_digits(1, n);
        }
        *w++ = 'e';
        if (e < 0) {
            *w++ = '-';
        } else if (plus_sign) {
            *w++ = '+';
        }
        w = std::to_chars(w, buf + sizeof buf, e < 0 ? -e : e).ptr;
    }
    out.append(buf, w);
}

template <typename T>
std::string log_form(T v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    std::string out;
    lay_out(out, shortest(v), -4, 15, false);
    return out;
}

}  // namespace

void append_gallery_float(std::string& out, float v) { lay_out(out, shortest(v), -6, 12, true); }

std::string format_gallery_float(float v) {
    std::string out;
    append_gallery_float(out, v);
    return out;
}

std::string format_json_number(double v) {
    std::string out;
    lay_out(out, shortest(v), -5, 15, true);
    return out;
}

std::string format_log_float(float v) { return log_form(v); }
std::string format_log_double(double v) { return log_form(v); }

}  // namespace korvo
