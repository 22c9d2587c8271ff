/*
 * Builds XML text by appending to a caller-owned std::string; no function here clears `out`, so
 * callers assemble a document piece by piece. A cvParam line is written in three steps, in this
 * order: open_param, then one value writer (append_double, append_int, append_uint or
 * append_escaped), then close_param. The order matters because open_param leaves the value
 * attribute's quote open and close_param closes it. append_double reshapes the scientific output
 * of std::to_chars into positional or exponent form. append_base64 sizes the output once with
 * base64_length and then fills it in place.
 */
#include "output/xml_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace output {

void append_escaped(std::string& out, std::string_view text) {
  // Runs of characters that need no escape are copied with one append each, not character by
  // character; flush(end) copies text[plain, end).
  size_t plain = 0;  // start of the run not yet copied
  auto flush = [&](size_t end) { out.append(text.substr(plain, end - plain)); };
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const char* replacement = nullptr;
    switch (c) {
      case '&':
        replacement = "&amp;";
        break;
      case '<':
        replacement = "&lt;";
        break;
      case '>':
        replacement = "&gt;";
        break;
      case '"':
        replacement = "&quot;";
        break;
      case '\t':
        replacement = "&#9;";
        break;
      case '\n':
        replacement = "&#10;";
        break;
      case '\r':
        replacement = "&#13;";
        break;
      default:
        // Other control bytes below 0x20 become the three UTF-8 bytes of U+FFFD. Bytes 0x80 and up
        // are not touched, so multibyte UTF-8 sequences pass through intact.
        if (c < 0x20) replacement = "\xEF\xBF\xBD";
        break;
    }
    if (replacement) {
      flush(i);
      out.append(replacement);
      // The next plain run starts after the replaced character. Example: for "a<b", the loop
      // copies "a", appends "&lt;" and sets plain to 2; the final flush then copies "b".
      plain = i + 1;
    }
  }
  // Copies the tail run; empty text appends nothing.
  flush(text.size());
}

void append_double(std::string& out, double value) {
  if (std::isnan(value)) {
    out.append("nan");
    return;
  }
  if (std::isinf(value)) {
    out.append(value < 0 ? "-inf" : "inf");
    return;
  }
  // Shortest round-trip digits and the decimal exponent, from the scientific form.
  char sci[32];
  // Without a precision, the scientific form gives the shortest digits that read back as the same
  // double. Example: 1050318.0 gives "1.050318e+06". 32 characters hold any double in this form.
  const auto done = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  std::string_view s(sci, static_cast<size_t>(done.ptr - sci));
  const bool negative = s.front() == '-';
  if (negative) s.remove_prefix(1);
  const size_t e_at = s.find('e');
  // Example: "1.050318e+06" gives exponent 6, and the loop below, by dropping the point, gives
  // digits "1050318". For -0.0 the sign is kept, so the output is "-0.0".
  const int exponent = std::atoi(std::string(s.substr(e_at + 1)).c_str());
  std::string digits;
  for (char c : s.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  if (negative) out.push_back('-');
  // Exponent form below 1e-4 or from 1e16 up. Example: 1.5e16 has digits "15" and exponent 16 and
  // is written "1.5e+16"; 1e-5 is written "1e-05".
  if (exponent < -4 || exponent >= 16) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    const int magnitude = std::abs(exponent);
    // Pads a one-digit exponent to two digits.
    if (magnitude < 10) out.push_back('0');
    append_uint(out, static_cast<uint64_t>(magnitude));
  } else if (exponent < 0) {
    // An exponent of -k puts k-1 zeros after the point. Example: 0.000123 has digits "123" and
    // exponent -4, giving "0.000123".
    out.append("0.");
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out.append(digits);
  } else {
    // Number of digits before the point. Example: 1e6 has digits "1" and whole 7, giving "1" plus
    // six zeros plus ".0", which is "1000000.0". For 1.5, whole is 1 and the digits "15" are
    // longer, giving "1.5".
    const size_t whole = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= whole) {
      out.append(digits);
      out.append(whole - digits.size(), '0');
      out.append(".0");
    } else {
      out.append(digits, 0, whole);
      out.push_back('.');
      out.append(digits, whole);
    }
  }
}

void indent(std::string& out, int n) { out.append(static_cast<size_t>(n), ' '); }

namespace {
const char* vocabulary(const Term& term) {
  // The vocabulary is chosen from the accession's first character: 'U' gives "UO", 'I' gives
  // "IMS", anything else gives "PSI-MS". The accession must not be null.
  if (term.accession[0] == 'U') return "UO";
  return term.accession[0] == 'I' ? "IMS" : "PSI-MS";
}
}  // namespace

void open_param(std::string& out, int depth, const Term& term) {
  indent(out, depth);
  out.append("<cvParam cvRef=\"");
  out.append(vocabulary(term));
  out.append("\" accession=\"");
  // Accession and name are appended unescaped, so they must contain nothing that needs escaping in
  // an attribute.
  out.append(term.accession);
  out.append("\" name=\"");
  out.append(term.name);
  out.append("\" value=\"");
}

void close_param(std::string& out, const std::optional<Term>& unit) {
  // Closes the value attribute that open_param left open.
  out.push_back('"');
  if (unit) {
    out.append(" unitCvRef=\"");
    out.append(vocabulary(*unit));
    out.append("\" unitAccession=\"");
    out.append(unit->accession);
    out.append("\" unitName=\"");
    out.append(unit->name);
    out.push_back('"');
  }
  out.append("/>\n");
}

void param(std::string& out, int depth, const Term& term, const std::optional<Term>& unit) {
  // Nothing is written between the two halves, so the line carries value="".
  open_param(out, depth, term);
  close_param(out, unit);
}

void param(std::string& out, int depth, const Term& term, double value,
           const std::optional<Term>& unit) {
  // Returns before writing anything, so a non-finite value leaves no partial line in `out`.
  if (!std::isfinite(value)) return;
  open_param(out, depth, term);
  append_double(out, value);
  close_param(out, unit);
}

void param_int(std::string& out, int depth, const Term& term, int64_t value) {
  open_param(out, depth, term);
  append_int(out, value);
  close_param(out, std::nullopt);
}

void param_uint(std::string& out, int depth, const Term& term, uint64_t value) {
  open_param(out, depth, term);
  append_uint(out, value);
  close_param(out, std::nullopt);
}

void param_text(std::string& out, int depth, const Term& term, std::string_view value) {
  open_param(out, depth, term);
  append_escaped(out, value);
  close_param(out, std::nullopt);
}

void append_uint(std::string& out, uint64_t value) {
  // 24 bytes hold any 64-bit integer in decimal, which takes at most 20 characters including a
  // minus sign.
  char buf[24];
  const auto done = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, done.ptr);
}

void append_int(std::string& out, int64_t value) {
  char buf[24];
  const auto done = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, done.ptr);
}

// Four characters for each started group of three bytes, padding included. 0 bytes give 0, 1 to 3
// bytes give 4, 4 bytes give 8.
size_t base64_length(size_t bytes) { return (bytes + 2) / 3 * 4; }

void append_base64(std::string& out, std::span<const std::byte> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const size_t at = out.size();
  // Grows `out` once to its final size and writes the characters in place through dst; text
  // already before `at` is kept.
  out.resize(at + base64_length(bytes.size()));
  char* dst = out.data() + at;
  const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Packs three bytes into 24 bits and splits them, from the high end, into four 6-bit alphabet
    // indices.
    const uint32_t v = (uint32_t{src[i]} << 16) | (uint32_t{src[i + 1]} << 8) | src[i + 2];
    dst[0] = kAlphabet[v >> 18];
    dst[1] = kAlphabet[(v >> 12) & 63];
    dst[2] = kAlphabet[(v >> 6) & 63];
    dst[3] = kAlphabet[v & 63];
    dst += 4;
  }
  if (const size_t rest = bytes.size() - i; rest > 0) {
    // One or two bytes are left over; missing bytes count as zero. One byte gives two characters
    // and "==", two bytes give three characters and "=". Example: the single byte 0x4D encodes as
    // "TQ==".
    uint32_t v = uint32_t{src[i]} << 16;
    if (rest == 2) v |= uint32_t{src[i + 1]} << 8;
    dst[0] = kAlphabet[v >> 18];
    dst[1] = kAlphabet[(v >> 12) & 63];
    dst[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    dst[3] = '=';
  }
}

}  // namespace output
