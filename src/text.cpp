/*
 * Shared text helpers built on one UTF-8 decoder, sequence_at, which lossy_utf8, utf8_error,
 * quoted and trim all use to step through bytes. Number output uses std::to_chars. Number input
 * checks a hand-written grammar, then calls strtod_l in the C locale, so neither direction depends
 * on the process locale. quoted runs lossy_utf8 first, then escapes the code points that a binary
 * search finds in kEscaped.
 */
#include "text.hpp"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>

namespace text {
namespace {

// Inclusive bounds: lo and hi both belong to the range.
struct Range {
  uint32_t lo;
  uint32_t hi;
};

// must_escape's binary search needs these ranges sorted by lo and not overlapping.
constexpr Range kEscaped[] = {
#include "unicode_table.inc"
};

bool must_escape(uint32_t cp) {
  // upper_bound finds the first range starting above cp, so only the range before it can contain
  // cp. With ranges [10,20] and [30,40], cp 25 stops at [30,40], steps back to [10,20] and fails
  // the hi test.
  auto it = std::upper_bound(std::begin(kEscaped), std::end(kEscaped), cp,
                             [](uint32_t c, const Range& r) { return c < r.lo; });
  if (it == std::begin(kEscaped)) return false;
  --it;
  return cp >= it->lo && cp <= it->hi;
}

// Length of the valid UTF-8 sequence at `i`, or the length of the maximal
// invalid prefix as a negative number.
int sequence_at(std::string_view s, size_t i, uint32_t* cp) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  int need;
  uint32_t value;
  // Limits for the first continuation byte: E0 and F0 raise lo to reject overlong forms, ED lowers
  // hi to exclude the surrogates U+D800 to U+DFFF, and F4 lowers hi to stop at U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    value = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    value = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    value = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // Lead bytes C0, C1 and F5 to FF, and stray continuation bytes 80 to BF, are a one-byte
    // invalid prefix.
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    // -k counts the lead byte and the valid continuations before the failure: E2 82 41 returns -2,
    // and E2 82 cut off at the end also returns -2.
    if (i + k >= s.size()) return -k;
    unsigned char d = b(i + k);
    if (k == 1 ? (d < lo || d > hi) : (d < 0x80 || d > 0xBF)) return -k;
    value = (value << 6) | (d & 0x3F);
  }
  *cp = value;
  return need + 1;
}

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string special(double value) {
  if (std::isnan(value)) return "NaN";
  return value < 0 ? "-inf" : "inf";
}

}  // namespace

std::string format_float(double value) {
  if (!std::isfinite(value)) return special(value);
  // The shortest round-trip digits come from the scientific form; fixed
  // notation would print every exact digit of large values instead
  // (1e23 as 99999999999999991611392). Write those digits out positionally.
  std::array<char, 64> buf;
  // Without a precision, to_chars gives the shortest digits that round-trip, e.g. 12.5 as
  // "1.25e+01".
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  std::string_view s(buf.data(), static_cast<size_t>(r.ptr - buf.data()));
  std::string out;
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  const size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  std::string_view exp_text = s.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  int exp = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  // The decimal point goes after `point` digits.
  const long point = static_cast<long>(exp) + 1;
  const long n = static_cast<long>(digits.size());
  // Worked: "1.5e-03" gives digits 15 and point -2, so "0." + "00" + "15" = "0.0015"; "1.25e+01"
  // gives point 2 and "12.5"; -0.0 gives "-0".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

std::string format_fixed(double value, int decimals) {
  if (!std::isfinite(value)) return special(value);
  std::array<char, 400> buf;
  auto r =
      std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, decimals);
  return std::string(buf.data(), r.ptr);
}

std::string format_exp(double value, int decimals) {
  if (!std::isfinite(value)) return special(value);
  std::array<char, 64> buf;
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific,
                         decimals);
  std::string s(buf.data(), r.ptr);
  auto e = s.find('e');
  std::string mantissa = s.substr(0, e);
  std::string exp = s.substr(e + 1);
  bool negative = !exp.empty() && exp[0] == '-';
  size_t digits = exp.find_first_not_of("+-");
  std::string magnitude = exp.substr(digits);
  // Strips leading zeros but keeps at least one digit: 1500 with 4 decimals gives "1.5000e+03",
  // the magnitude "03" becomes "3" and the result is "1.5000e3"; an exponent "+00" becomes "0".
  magnitude.erase(0, std::min(magnitude.find_first_not_of('0'), magnitude.size() - 1));
  return mantissa + "e" + (negative ? "-" : "") + magnitude;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    uint32_t cp;
    int n = sequence_at(bytes, i, &cp);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      // Each maximal invalid prefix becomes one U+FFFD (bytes EF BF BD): E2 82 41 becomes U+FFFD
      // then "A". n is never 0, so the loop always advances.
      out.append("\xEF\xBF\xBD");
      i += -n;
    }
  }
  return out;
}

std::optional<std::string> utf8_error(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    uint32_t cp;
    int n = sequence_at(bytes, i, &cp);
    if (n < 0) {
      // A sequence cut off by the end of the text is incomplete; anything
      // else is invalid.
      if (i + static_cast<size_t>(-n) >= bytes.size() &&
          static_cast<unsigned char>(bytes[i]) >= 0xC2 &&
          static_cast<unsigned char>(bytes[i]) <= 0xF4) {
        return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      }
      return "invalid utf-8 sequence of " + std::to_string(-n) + " bytes from index " +
             std::to_string(i);
    }
    i += n;
  }
  return std::nullopt;
}

std::string quoted(std::string_view raw) {
  std::string valid = lossy_utf8(raw);
  std::string_view s = valid;
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp = 0;
    // After lossy_utf8 every sequence is valid, so n is positive and cp is set on each step.
    int n = sequence_at(s, i, &cp);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (must_escape(cp)) {
          char hex[16];
          auto r = std::to_chars(hex, hex + sizeof hex, cp, 16);
          out += "\\u{";
          out.append(hex, r.ptr);
          out += "}";
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += "\"";
  return out;
}

std::string_view trim(std::string_view s) {
  // Leading.
  size_t begin = 0;
  while (begin < s.size()) {
    uint32_t cp;
    int n = sequence_at(s, begin, &cp);
    if (n < 0 || !is_white_space(cp)) break;
    begin += n;
  }
  // Trailing: walk back to the start of each sequence.
  size_t end = s.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    uint32_t cp;
    int n = sequence_at(s, start, &cp);
    if (n < 0 || start + n != end || !is_white_space(cp)) break;
    end = start;
  }
  // The result views the input's bytes, so the input must outlive it: "\xC2\xA0abc\xE3\x80\x80"
  // gives "abc".
  return s.substr(begin, end - begin);
}

std::optional<uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checking after every digit keeps value at most 4294967295 before the next multiply, so it
    // cannot overflow 64 bits. "4294967296" fails, "0007" gives 7, and "-1" and " 7" both fail.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

double parse_f64(std::string_view s) {
  const double nan = std::nan("");
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  auto iequals = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      char c = a[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != b[i]) return false;
    }
    return true;
  };
  if (iequals(body, "inf") || iequals(body, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (iequals(body, "nan")) return nan;
  // digits [. digits] [(e|E) [sign] digits], with at least one digit in the mantissa.
  size_t i = 0, mantissa_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
  }
  // The grammar is checked first, so strtod_l never sees forms it would otherwise accept, such as
  // leading spaces or hex "0x10". ".5" and "5." pass, while "." and "1e" give NaN.
  if (mantissa_digits == 0) return nan;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return nan;
  }
  if (i != body.size()) return nan;
  // strtod_l needs a NUL-terminated string; the sign was removed above and is reapplied to the
  // result.
  std::string copy(body);
  // Always the "C" rules: the host program may have set a numeric locale
  // with a decimal comma.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  errno = 0;
  double value = strtod_l(copy.c_str(), nullptr, c_locale);
  return negative ? -value : value;
}

}  // namespace text
