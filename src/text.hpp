// Number and text formatting shared by messages, reprs and record fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace text {

// Shortest decimal that reads back as the same double, positional notation,
// no fraction for integral values; "NaN", "inf", "-inf".
std::string format_float(double value);

// Exactly `decimals` digits after the point, correctly rounded.
std::string format_fixed(double value, int decimals);

// One digit, a point, `decimals` digits, 'e', exponent without '+' or
// leading zeros (1.5000e3, 1.2300e-3).
std::string format_exp(double value, int decimals);

// Double-quoted, escaped form of a text (invalid UTF-8 is replaced first).
std::string quoted(std::string_view text);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Description of the first UTF-8 decoding error, or nothing for valid text.
std::optional<std::string> utf8_error(std::string_view bytes);

// The text without leading and trailing Unicode White_Space.
std::string_view trim(std::string_view text);

// Optional '+', then one or more ASCII digits, at most 4294967295.
std::optional<uint32_t> parse_u32(std::string_view text);

// A decimal floating-point number (optional sign, digits with optional
// fraction and exponent, or inf / infinity / nan in any case); NaN otherwise.
double parse_f64(std::string_view text);

}  // namespace text
