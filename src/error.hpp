// Error values of the bundle reader and the conversion.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

namespace corvane_core::error {
class Error;
}

namespace error {

// One failure of the operating system, or one the reader raises itself
// (for example a short read).
struct IoError {
  std::error_code code;  // empty when the reader raised it itself
  std::string text;      // display text: "{message} (os error {n})" or the reader's own text

  static IoError from_errno(int err);
  static IoError own(std::string text);
  const std::string& message() const { return text; }
};

// One failure of the SQLite access layer; its message is the layer's message.
struct SqliteError {
  enum class Kind { Sqlite, NoRow, WrongType, OutOfRange, InvalidText };
  Kind kind = Kind::Sqlite;
  int primary_code = 0;
  int extended_code = 0;
  std::string text;

  static SqliteError no_row();
  const std::string& message() const { return text; }
};

enum class Kind {
  Io,
  Sqlite,
  Zstd,
  UnsupportedCodec,
  MissingFile,
  CorruptFrame,
  InvalidMetadata,
  LockPoisoned,
  Core,
};

const char* kind_name(Kind kind);

class Error {
 public:
  static Error io(IoError e);
  static Error sqlite(SqliteError e);
  static Error zstd(std::string name);
  static Error unsupported_codec(std::string value);
  static Error missing_file(std::string path);
  static Error corrupt_frame(uint32_t frame_id, std::string message);
  static Error invalid_metadata(std::string message);
  static Error lock_poisoned();
  static Error core(corvane_core::error::Error inner);  // defined with the record-library glue

  Kind kind() const { return kind_; }
  std::string message() const;
  // The underlying error, when the kind has one: Io gives its I/O error,
  // Core whatever the inner error exposes.
  std::optional<std::string> cause() const;
  // "Kind(payload)", or "LockPoisoned".
  std::string debug() const;

  // Payload access.
  const IoError* io_error() const { return std::get_if<IoError>(&payload_); }
  const SqliteError* sqlite_error() const { return std::get_if<SqliteError>(&payload_); }
  uint32_t frame_id() const { return frame_id_; }
  const std::string& text() const;  // the text payload of the text-carrying kinds
  const corvane_core::error::Error* core_error() const;

  // Hand the error to the record library: Core passes its inner error on,
  // every other kind is wrapped whole as a vendor error.
  corvane_core::error::Error into_core() &&;

 private:
  Error(Kind kind, std::variant<std::monostate, IoError, SqliteError, std::string,
                                std::shared_ptr<corvane_core::error::Error>>
                       payload,
        uint32_t frame_id = 0);

  Kind kind_;
  std::variant<std::monostate, IoError, SqliteError, std::string,
               std::shared_ptr<corvane_core::error::Error>>
      payload_;
  uint32_t frame_id_ = 0;
};

}  // namespace error
