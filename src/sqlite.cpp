/*
 * Implements the SQLite wrapper: an owned read-only connection, statements that bind, step and
 * read the current row, and errors turned into SqliteError values tagged Sqlite, WrongType,
 * OutOfRange or InvalidText. Each Statement keeps a pointer to its Connection to fetch error
 * messages, so the connection must outlive its statements. Column readers check the storage class
 * before reading and do not coerce, except that f64 accepts INTEGER; each opt_ reader maps NULL to
 * an empty optional and otherwise defers to its plain reader.
 */
#include "sqlite.hpp"

#include "text.hpp"

namespace sqlite {

SqliteError last_error(sqlite3* db, int rc) {
  SqliteError e;
  e.kind = SqliteError::Kind::Sqlite;
  // The connection's extended code is preferred; with no handle, or when it reports 0, the passed
  // rc is used. The primary code is the low byte, e.g. extended 266 (SQLITE_IOERR_READ) gives
  // primary 10.
  e.extended_code = db ? sqlite3_extended_errcode(db) : rc;
  if (e.extended_code == 0) e.extended_code = rc;
  e.primary_code = e.extended_code & 0xFF;
  const char* msg = db ? sqlite3_errmsg(db) : nullptr;
  if (msg && *msg) {
    e.text = msg;
  } else {
    e.text = "Error code " + std::to_string(e.extended_code) + ": " +
             sqlite3_errstr(e.extended_code);
  }
  return e;
}

Result<Connection> Connection::open_readonly(const std::string& path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_EXRESCODE,
                           nullptr);
  Connection c;
  // The handle is owned even on failure, since sqlite3_open_v2 can return one that still needs
  // closing; last_error reads its message while c is still alive.
  c.db_.reset(raw);
  if (rc != SQLITE_OK) {
    SqliteError e = last_error(raw, rc);
    // The path passes through lossy_utf8 so the message stays valid UTF-8 even for a non-UTF-8
    // file name.
    if ((e.extended_code & 0xFF) == SQLITE_CANTOPEN) e.text += ": " + text::lossy_utf8(path);
    return std::unexpected(std::move(e));
  }
  sqlite3_busy_timeout(raw, 5000);
  return c;
}

Result<Statement> Statement::prepare(const Connection& conn, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  // The explicit byte count means sql need not be NUL-terminated.
  int rc = sqlite3_prepare_v2(conn.get(), sql.data(), static_cast<int>(sql.size()), &raw,
                              nullptr);
  Statement s;
  s.conn_ = &conn;
  s.stmt_.reset(raw);
  if (rc != SQLITE_OK) return std::unexpected(last_error(conn.get(), rc));
  return s;
}

Result<void> Statement::bind_int(int index, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_.get(), index, value);
  if (rc != SQLITE_OK) return std::unexpected(last_error(conn_->get(), rc));
  return {};
}

Result<void> Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite take its own copy, so value may go out of scope once the call
  // returns.
  int rc = sqlite3_bind_text64(stmt_.get(), index, value.data(), value.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(last_error(conn_->get(), rc));
  return {};
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Any other code, such as SQLITE_BUSY after the 5000 ms timeout, becomes an error.
  return std::unexpected(last_error(conn_->get(), rc));
}

int Statement::column_type(int col) const { return sqlite3_column_type(stmt_.get(), col); }

const char* type_name(int t) {
  switch (t) {
    case SQLITE_NULL: return "Null";
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    // SQLITE_BLOB and any unknown code both print as "Blob".
    default: return "Blob";
  }
}

SqliteError Statement::wrong_type(int col) const {
  SqliteError e;
  e.kind = SqliteError::Kind::WrongType;
  const char* name = sqlite3_column_name(stmt_.get(), col);
  // For example "Invalid column type Real at index: 2, name: charge"; a missing column name leaves
  // the end empty.
  e.text = std::string("Invalid column type ") + type_name(column_type(col)) +
           " at index: " + std::to_string(col) + ", name: " + (name ? name : "");
  return e;
}

Result<int64_t> Statement::i64(int col) const {
  // Strict: a REAL or TEXT value, even "5", is a WrongType error.
  if (column_type(col) != SQLITE_INTEGER) return std::unexpected(wrong_type(col));
  return sqlite3_column_int64(stmt_.get(), col);
}

Result<std::optional<int64_t>> Statement::opt_i64(int col) const {
  if (column_type(col) == SQLITE_NULL) return std::optional<int64_t>();
  return i64(col);
}

Result<uint32_t> Statement::u32(int col) const {
  auto v = i64(col);
  if (!v) return std::unexpected(v.error());
  // -1 or 4294967296 gives OutOfRange, e.g. "Integer -1 out of range at index 3".
  if (*v < 0 || *v > 0xFFFFFFFFll) {
    SqliteError e;
    e.kind = SqliteError::Kind::OutOfRange;
    e.text = "Integer " + std::to_string(*v) + " out of range at index " + std::to_string(col);
    return std::unexpected(std::move(e));
  }
  return static_cast<uint32_t>(*v);
}

Result<std::optional<uint32_t>> Statement::opt_u32(int col) const {
  if (column_type(col) == SQLITE_NULL) return std::optional<uint32_t>();
  return u32(col);
}

Result<uint32_t> Statement::u32_low(int col) const {
  auto v = i64(col);
  if (!v) return std::unexpected(v.error());
  // Keeps only the low 32 bits, with no range check: -1 gives 4294967295 and 4294967296 gives 0.
  return static_cast<uint32_t>(static_cast<uint64_t>(*v));
}

Result<std::optional<uint32_t>> Statement::opt_u32_low(int col) const {
  if (column_type(col) == SQLITE_NULL) return std::optional<uint32_t>();
  return u32_low(col);
}

Result<uint64_t> Statement::u64_bits(int col) const {
  auto v = i64(col);
  if (!v) return std::unexpected(v.error());
  // Reinterprets the two's-complement bits: -1 gives 18446744073709551615.
  return static_cast<uint64_t>(*v);
}

Result<std::optional<uint64_t>> Statement::opt_u64_bits(int col) const {
  if (column_type(col) == SQLITE_NULL) return std::optional<uint64_t>();
  return u64_bits(col);
}

Result<double> Statement::f64(int col) const {
  int t = column_type(col);
  if (t == SQLITE_FLOAT) return sqlite3_column_double(stmt_.get(), col);
  if (t == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_.get(), col));
  return std::unexpected(wrong_type(col));
}

Result<std::optional<double>> Statement::opt_f64(int col) const {
  if (column_type(col) == SQLITE_NULL) return std::optional<double>();
  return f64(col);
}

Result<std::string> Statement::text(int col) const {
  if (column_type(col) != SQLITE_TEXT) return std::unexpected(wrong_type(col));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), col));
  int n = sqlite3_column_bytes(stmt_.get(), col);
  // A null pointer yields an empty string; taking the length from the byte count keeps any
  // embedded NUL bytes.
  std::string value(p ? p : "", p ? static_cast<size_t>(n) : 0);
  if (auto bad = text::utf8_error(value)) {
    SqliteError e;
    e.kind = SqliteError::Kind::InvalidText;
    e.text = *bad + " at index " + std::to_string(col);
    return std::unexpected(std::move(e));
  }
  return value;
}

Result<std::optional<std::string>> Statement::opt_text(int col) const {
  if (column_type(col) == SQLITE_NULL) return std::optional<std::string>();
  return text(col);
}

}  // namespace sqlite
