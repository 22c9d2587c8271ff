#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>

namespace corvane_core::error {

// Any error that can be displayed and may expose an underlying error. Vendor readers either
// derive their error types from it or hand over any type with a `message()`, which
// Error::vendor wraps.
class AnyError {
 public:
  virtual ~AnyError() = default;
  [[nodiscard]] virtual std::string message() const = 0;
  [[nodiscard]] virtual const AnyError* cause() const noexcept { return nullptr; }

 protected:
  AnyError() = default;
  AnyError(const AnyError&) = default;
  AnyError(AnyError&&) = default;
  AnyError& operator=(const AnyError&) = default;
  AnyError& operator=(AnyError&&) = default;
};

// An operating-system I/O failure ("<system text> (os error <n>)"), or an I/O failure raised
// by a reader itself with a fixed text of its own and no error number.
class IoError final : public AnyError {
 public:
  explicit IoError(std::error_code code);
  explicit IoError(std::string text) : text_(std::move(text)) {}

  [[nodiscard]] std::string message() const override;
  [[nodiscard]] std::optional<int> raw_os_error() const noexcept { return os_error_; }

 private:
  std::string text_;
  std::optional<int> os_error_;
};

template <class E>
concept HasMessage = requires(const E& e) {
  { e.message() } -> std::convertible_to<std::string>;
};

// Type-erased holder for a vendor error type that does not derive from AnyError.
template <HasMessage E>
class VendorErrorHolder final : public AnyError {
 public:
  explicit VendorErrorHolder(E inner) : inner_(std::move(inner)) {}
  [[nodiscard]] std::string message() const override { return std::string(inner_.message()); }
  [[nodiscard]] const E& inner() const noexcept { return inner_; }

 private:
  E inner_;
};

enum class Kind : std::uint8_t { Io, Vendor, Format, Conformance };

[[nodiscard]] std::string_view kind_name(Kind kind) noexcept;

class Error final : public AnyError {
 public:
  [[nodiscard]] static Error io(IoError e);
  // `e` must not be null.
  [[nodiscard]] static Error vendor(std::unique_ptr<const AnyError> e);
  template <HasMessage E>
  [[nodiscard]] static Error vendor(E e) {
    using T = std::remove_cvref_t<E>;
    if constexpr (std::derived_from<T, AnyError>) {
      return vendor(std::unique_ptr<const AnyError>(std::make_unique<T>(std::move(e))));
    } else {
      return vendor(
          std::unique_ptr<const AnyError>(std::make_unique<VendorErrorHolder<T>>(std::move(e))));
    }
  }
  [[nodiscard]] static Error format(std::string text);
  [[nodiscard]] static Error conformance(std::string text);

  Error(Error&&) noexcept = default;
  Error& operator=(Error&&) noexcept = default;
  ~Error() override = default;

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // "I/O error: ...", "vendor parser error: ...", "unsupported or unrecognized format: ...",
  // "conformance violation: ..." with the carried error's message or text.
  [[nodiscard]] std::string message() const override;
  // The I/O error of the Io kind; nothing for the other kinds.
  [[nodiscard]] const AnyError* cause() const noexcept override { return io_error(); }

  [[nodiscard]] const IoError* io_error() const noexcept;
  [[nodiscard]] const AnyError* vendor_error() const noexcept;
  // The vendor error as its own type, whether it was handed over directly or wrapped.
  template <class E>
  [[nodiscard]] const E* vendor_error_as() const noexcept {
    const AnyError* e = vendor_error();
    if (e == nullptr) return nullptr;
    if constexpr (std::derived_from<E, AnyError>) {
      return dynamic_cast<const E*>(e);
    } else {
      const auto* holder = dynamic_cast<const VendorErrorHolder<E>*>(e);
      return holder == nullptr ? nullptr : &holder->inner();
    }
  }
  // The text of the Format and Conformance kinds.
  [[nodiscard]] const std::string* text() const noexcept;

 private:
  using Payload = std::variant<IoError, std::unique_ptr<const AnyError>, std::string>;
  Error(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

}  // namespace corvane_core::error
