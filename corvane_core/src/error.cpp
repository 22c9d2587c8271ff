/*
 * Builds the library's error values. An I/O error keeps the text of a std::error_code and, for
 * system or generic codes, its number; the other kinds carry a vendor error object or plain text
 * in a variant payload. Factory functions pair each Kind with its payload alternative, message()
 * adds a per-kind label, and the typed accessors return null when the payload holds another
 * alternative.
 */
#include <cassert>
#include <charconv>
#include <corvane_core/error.hpp>

namespace corvane_core::error {

IoError::IoError(std::error_code code) : text_(code.message()) {
  // Only the system and generic categories carry an OS error number worth showing; codes from
  // other categories keep just their message.
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    os_error_ = code.value();
  }
}

std::string IoError::message() const {
  if (!os_error_) return text_;
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, *os_error_).ptr;
  std::string out = text_;
  out += " (os error ";
  out.append(digits, end);
  out += ')';
  return out;
}

std::string_view kind_name(Kind kind) noexcept {
  switch (kind) {
    case Kind::Io:
      return "Io";
    case Kind::Vendor:
      return "Vendor";
    case Kind::Format:
      return "Format";
    case Kind::Conformance:
      return "Conformance";
  }
  return {};
}

Error Error::io(IoError e) { return Error(Kind::Io, std::move(e)); }

Error Error::vendor(std::unique_ptr<const AnyError> e) {
  assert(e != nullptr);
  return Error(Kind::Vendor, std::move(e));
}

Error Error::format(std::string text) { return Error(Kind::Format, std::move(text)); }

Error Error::conformance(std::string text) { return Error(Kind::Conformance, std::move(text)); }

std::string Error::message() const {
  switch (kind_) {
    case Kind::Io:
      return "I/O error: " + std::get<IoError>(payload_).message();
    case Kind::Vendor: {
      const auto& inner = std::get<std::unique_ptr<const AnyError>>(payload_);
      // The assert in vendor() is compiled out under NDEBUG, so a null pointer can still reach
      // here, and it yields the bare label.
      return "vendor parser error: " + (inner ? inner->message() : std::string());
    }
    case Kind::Format:
      return "unsupported or unrecognized format: " + std::get<std::string>(payload_);
    case Kind::Conformance:
      return "conformance violation: " + std::get<std::string>(payload_);
  }
  return {};
}

const IoError* Error::io_error() const noexcept { return std::get_if<IoError>(&payload_); }

const AnyError* Error::vendor_error() const noexcept {
  const auto* p = std::get_if<std::unique_ptr<const AnyError>>(&payload_);
  return p == nullptr ? nullptr : p->get();
}

const std::string* Error::text() const noexcept { return std::get_if<std::string>(&payload_); }

}  // namespace corvane_core::error
