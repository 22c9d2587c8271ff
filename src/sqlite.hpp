// A small wrapper over SQLite: an owned connection, statements prepared and
// finalised within one call, and typed column readers that hold the
// storage-class rules in one place.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace sqlite {

using error::SqliteError;
template <class T>
using Result = std::expected<T, SqliteError>;

struct ConnectionCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

class Connection {
 public:
  // Read-only, extended result codes, default VFS, 5000 ms busy timeout.
  static Result<Connection> open_readonly(const std::string& path);
  sqlite3* get() const { return db_.get(); }

 private:
  std::unique_ptr<sqlite3, ConnectionCloser> db_;
};

// The error the connection reports for its last failed call.
SqliteError last_error(sqlite3* db, int rc);

struct StatementFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

class Statement {
 public:
  static Result<Statement> prepare(const Connection& conn, std::string_view sql);

  Result<void> bind_int(int index, int64_t value);
  Result<void> bind_text(int index, std::string_view value);
  // True when a row is ready, false when the statement is done.
  Result<bool> step();

  // Typed column readers of the current row.
  Result<uint32_t> u32(int col) const;                       // INTEGER in 0..4294967295
  Result<uint32_t> u32_low(int col) const;                   // INTEGER, low 32 bits
  Result<std::optional<uint32_t>> opt_u32(int col) const;    // NULL or u32
  Result<std::optional<uint32_t>> opt_u32_low(int col) const;  // NULL or low 32 bits
  Result<int64_t> i64(int col) const;                        // INTEGER
  Result<std::optional<int64_t>> opt_i64(int col) const;     // NULL or INTEGER
  Result<uint64_t> u64_bits(int col) const;                  // INTEGER, kept bit for bit
  Result<std::optional<uint64_t>> opt_u64_bits(int col) const;
  Result<double> f64(int col) const;                         // REAL, or INTEGER as float
  Result<std::optional<double>> opt_f64(int col) const;
  Result<std::string> text(int col) const;                   // TEXT, valid UTF-8
  Result<std::optional<std::string>> opt_text(int col) const;

  int column_type(int col) const;
  sqlite3_stmt* get() const { return stmt_.get(); }

 private:
  SqliteError wrong_type(int col) const;
  const Connection* conn_ = nullptr;
  std::unique_ptr<sqlite3_stmt, StatementFinalizer> stmt_;
};

// Name of a storage class as messages print it: "Null", "Integer", ...
const char* type_name(int sqlite_type);

}  // namespace sqlite
