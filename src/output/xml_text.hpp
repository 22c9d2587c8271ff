// Pieces of XML text: escaped attribute and element text, numbers written as
// Python writes them (so a value reads back as the same double and looks the
// same as in files that Python tools write), and base64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace output {

// `text` with &, <, >, " and the other characters that cannot stand as they
// are in an attribute value escaped. Control characters that XML 1.0 does not
// allow at all become U+FFFD.
void append_escaped(std::string& out, std::string_view text);

// The shortest decimal that reads back as `value`: positional between 1e-4
// and 1e16 with at least one fraction digit ("1050318.0", "0.302734"),
// otherwise with an exponent of at least two digits ("1e-05", "1.5e+16");
// "nan", "inf", "-inf".
void append_double(std::string& out, double value);

// A term of the PSI-MS vocabulary, of the unit ontology (accession "UO:...")
// or of the imaging vocabulary of imzML ("IMS:...").
struct Term {
  const char* accession;
  const char* name;
};

void indent(std::string& out, int n);
// A cvParam line, `depth` spaces in: open_param() writes up to the value,
// which the caller appends, and close_param() the rest, with the unit.
void open_param(std::string& out, int depth, const Term& term);
void close_param(std::string& out, const std::optional<Term>& unit);
// A cvParam with an empty value (and a unit).
void param(std::string& out, int depth, const Term& term,
           const std::optional<Term>& unit = std::nullopt);
// A cvParam with a number, left out when the number is not finite: "inf" and
// "nan" are no xs:double that every reader takes, and a missing term is the
// honest form of an unknown value.
void param(std::string& out, int depth, const Term& term, double value,
           const std::optional<Term>& unit = std::nullopt);
void param_int(std::string& out, int depth, const Term& term, int64_t value);
void param_uint(std::string& out, int depth, const Term& term, uint64_t value);
void param_text(std::string& out, int depth, const Term& term, std::string_view value);

void append_uint(std::string& out, uint64_t value);
void append_int(std::string& out, int64_t value);

// Standard base64 with padding.
size_t base64_length(size_t bytes);
void append_base64(std::string& out, std::span<const std::byte> bytes);

}  // namespace output
