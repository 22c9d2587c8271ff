/*
 * Builds and formats the library's errors. An Error holds a Kind, a payload variant (nothing, an
 * IoError, a SqliteError, a text, or a shared corvane_core error) and a frame id. The static
 * factories pair each kind with one payload type, which message(), cause() and debug() read back
 * by kind. message() gives the user-facing text with a per-kind prefix, cause() the underlying
 * reason where one is kept, and debug() a Kind(payload) form.
 */
#include "error.hpp"

#include <cstring>

#include "text.hpp"

namespace error {

IoError IoError::from_errno(int err) {
  IoError e;
  e.code = std::error_code(err, std::generic_category());
  // The code uses the generic category so it compares with std::errc values; the text keeps both
  // the C library's description and the raw number, so err 2 ends in "(os error 2)".
  e.text = std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
  return e;
}

IoError IoError::own(std::string text) {
  IoError e;
  // Only the text is set; the error code keeps its default value.
  e.text = std::move(text);
  return e;
}

SqliteError SqliteError::no_row() {
  SqliteError e;
  e.kind = Kind::NoRow;
  e.text = "Query returned no rows";
  return e;
}

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::Io: return "Io";
    case Kind::Sqlite: return "Sqlite";
    case Kind::Zstd: return "Zstd";
    case Kind::UnsupportedCodec: return "UnsupportedCodec";
    case Kind::MissingFile: return "MissingFile";
    case Kind::CorruptFrame: return "CorruptFrame";
    case Kind::InvalidMetadata: return "InvalidMetadata";
    case Kind::LockPoisoned: return "LockPoisoned";
    case Kind::Core: return "Core";
  }
  // Reached only for a value outside the enumerators listed above.
  return "";
}

Error::Error(Kind kind,
             std::variant<std::monostate, IoError, SqliteError, std::string,
                          std::shared_ptr<corvane_core::error::Error>>
                 payload,
             uint32_t frame_id)
    : kind_(kind), payload_(std::move(payload)), frame_id_(frame_id) {}

Error Error::io(IoError e) { return Error(Kind::Io, std::move(e)); }
Error Error::sqlite(SqliteError e) { return Error(Kind::Sqlite, std::move(e)); }
Error Error::zstd(std::string name) { return Error(Kind::Zstd, std::move(name)); }
Error Error::unsupported_codec(std::string value) {
  return Error(Kind::UnsupportedCodec, std::move(value));
}
Error Error::missing_file(std::string path) {
  // The path is passed through text::lossy_utf8 before it is stored as the payload text.
  return Error(Kind::MissingFile, text::lossy_utf8(path));
}
Error Error::corrupt_frame(uint32_t frame_id, std::string message) {
  // corrupt_frame is the only factory here that passes a frame id; message() and debug() print it.
  return Error(Kind::CorruptFrame, std::move(message), frame_id);
}
Error Error::invalid_metadata(std::string message) {
  return Error(Kind::InvalidMetadata, std::move(message));
}
Error Error::lock_poisoned() { return Error(Kind::LockPoisoned, std::monostate{}); }

const std::string& Error::text() const {
  // A function-local static lets kinds whose payload is not a string still return a reference that
  // outlives the call; they get an empty string.
  static const std::string empty;
  if (auto* s = std::get_if<std::string>(&payload_)) return *s;
  return empty;
}

std::string core_message(const corvane_core::error::Error& e);
std::optional<std::string> core_cause(const corvane_core::error::Error& e);

std::string Error::message() const {
  switch (kind_) {
    // std::get relies on the factory having stored the payload type that matches this kind; for Io
    // and Sqlite that is the struct, for the text kinds a string.
    case Kind::Io: return "io: " + std::get<IoError>(payload_).text;
    case Kind::Sqlite: return "sqlite: " + std::get<SqliteError>(payload_).text;
    case Kind::Zstd: return "zstd: " + text();
    case Kind::UnsupportedCodec: return "unsupported codec: " + text();
    case Kind::MissingFile: return "bundle missing required file: " + text();
    case Kind::CorruptFrame:
      return "corrupt frame " + std::to_string(frame_id_) + ": " + text();
    case Kind::InvalidMetadata: return "invalid metadata: " + text();
    case Kind::LockPoisoned: return "internal sqlite connection lock poisoned by a prior panic";
    case Kind::Core: return core_message(*core_error());
  }
  return {};
}

std::optional<std::string> Error::cause() const {
  // An Io error's text serves as its cause too, so it shows both here and after the "io: " prefix;
  // kinds other than Io and Core have no cause.
  if (kind_ == Kind::Io) return std::get<IoError>(payload_).text;
  if (kind_ == Kind::Core) return core_cause(*core_error());
  return std::nullopt;
}

const corvane_core::error::Error* Error::core_error() const {
  if (auto* p = std::get_if<std::shared_ptr<corvane_core::error::Error>>(&payload_)) {
    return p->get();
  }
  return nullptr;
}

std::string Error::debug() const {
  switch (kind_) {
    case Kind::LockPoisoned: return "LockPoisoned";
    case Kind::CorruptFrame:
      return "CorruptFrame(" + std::to_string(frame_id_) + ", " + text::quoted(text()) + ")";
    case Kind::Io: return "Io(" + std::get<IoError>(payload_).text + ")";
    case Kind::Sqlite: return "Sqlite(" + std::get<SqliteError>(payload_).text + ")";
    case Kind::Core: return "Core(" + message() + ")";
    // The remaining kinds print their name and quoted text, so an invalid_metadata error prints
    // InvalidMetadata with its quoted message in parentheses.
    default: return std::string(kind_name(kind_)) + "(" + text::quoted(text()) + ")";
  }
}

}  // namespace error
