/*
 * Opens a bundle directory made of the analysis.tdf database and the analysis.tdf_bin frame store,
 * and reads their GlobalMetadata values. Reader::open checks both files, keeps a read-only
 * descriptor of the frame store, opens the database read-only, and reads the compression type and
 * the peak limit once. Later metadata reads take the connection lock first, and that lock refuses
 * every caller once it is poisoned. The free helpers run single-row statements and expect their
 * caller to hold the lock.
 */
#include "reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "text.hpp"

namespace reader {

// The self-move check is needed: without it, the descriptor would be closed and then kept as if
// still open.
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// The guard is built before the poison check, so the check runs with the mutex held. A poisoned
// lock returns an error, and the guard's destruction unlocks again.
Result<ConnectionLock::Guard> ConnectionLock::lock() {
  Guard guard(*this);
  if (poisoned_) return std::unexpected(error::Error::lock_poisoned());
  return guard;
}

Reader::Reader(Reader&&) noexcept = default;
Reader::~Reader() = default;

Result<ConnectionLock::Guard> Reader::lock_connection() const { return lock_->lock(); }

namespace {

error::Error sql(error::SqliteError e) { return error::Error::sqlite(std::move(e)); }

// Examples: "" gives "analysis.tdf", "/d/" gives "/d/analysis.tdf", and "/d" gives
// "/d/analysis.tdf".
std::string join(const std::string& dir, const char* name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Runs a single-row statement with `key` bound and reads column 0 as text.
// Expects the connection lock held.
Result<std::optional<std::string>> single_text_locked(const sqlite::Connection& conn,
                                                      std::string_view sql_text,
                                                      std::optional<std::string_view> key) {
  // Only column 0 of the first row is read. When `key` is absent, nothing is bound and the
  // statement must have no parameter. No row gives an empty optional, not an error.
  auto stmt = sqlite::Statement::prepare(conn, sql_text);
  if (!stmt) return std::unexpected(sql(stmt.error()));
  if (key) {
    if (auto b = stmt->bind_text(1, *key); !b) return std::unexpected(sql(b.error()));
  }
  auto row = stmt->step();
  if (!row) return std::unexpected(sql(row.error()));
  if (!*row) return std::optional<std::string>();
  auto value = stmt->text(0);
  if (!value) return std::unexpected(sql(value.error()));
  return std::optional<std::string>(std::move(*value));
}

Result<uint32_t> parse_meta_u32(const std::string& key, const std::string& value) {
  // Whitespace is trimmed first, so " 42 " reads as 42. Anything else, such as "4x", becomes
  // invalid_metadata naming the key and the quoted value.
  if (auto n = text::parse_u32(text::trim(value))) return *n;
  return std::unexpected(error::Error::invalid_metadata(
      "GlobalMetadata." + key + " " + text::quoted(value) + " is not an unsigned integer"));
}

}  // namespace

Result<std::optional<std::string>> global_meta(const sqlite::Connection& conn,
                                               std::string_view key) {
  return single_text_locked(conn, "SELECT Value FROM GlobalMetadata WHERE Key = ?1", key);
}

Result<bool> table_exists(const sqlite::Connection& conn, std::string_view name) {
  auto stmt = sqlite::Statement::prepare(
      conn, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?1");
  if (!stmt) return std::unexpected(sql(stmt.error()));
  if (auto b = stmt->bind_text(1, name); !b) return std::unexpected(sql(b.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(sql(row.error()));
  // COUNT(*) yields a row even with no match, so a missing row is treated as an error.
  if (!*row) return std::unexpected(sql(error::SqliteError::no_row()));
  auto count = stmt->i64(0);
  if (!count) return std::unexpected(sql(count.error()));
  return *count > 0;
}

Result<Reader> Reader::open(const std::string& path) {
  Reader r;
  r.bundle_dir_ = path;
  r.lock_ = std::make_unique<ConnectionLock>();
  const std::string tdf = join(path, "analysis.tdf");
  const std::string tdf_bin = join(path, "analysis.tdf_bin");

  struct stat st;
  // A path holding a NUL byte names no file: the C calls would cut it short there.
  if (path.find('\0') != std::string::npos || ::stat(tdf.c_str(), &st) != 0) {
    return std::unexpected(error::Error::missing_file(tdf));
  }

  int fd;
  // open is retried while a signal interrupts it; any other failure is reported as a missing
  // analysis.tdf_bin.
  do {
    fd = ::open(tdf_bin.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(error::Error::missing_file(tdf_bin));
  // The descriptor is owned at once, so every later failure in this function closes it when `r` is
  // destroyed.
  r.tdf_bin_ = File(fd);

  if (::fstat(fd, &st) != 0) {
    return std::unexpected(error::Error::io(error::IoError::from_errno(errno)));
  }
  r.file_len_ = static_cast<uint64_t>(st.st_size);

  auto conn = sqlite::Connection::open_readonly(tdf);
  if (!conn) return std::unexpected(sql(conn.error()));
  r.conn_ = std::make_unique<sqlite::Connection>(std::move(*conn));

  auto codec = single_text_locked(
      *r.conn_, "SELECT Value FROM GlobalMetadata WHERE Key = 'TimsCompressionType'", std::nullopt);
  if (!codec) return std::unexpected(std::move(codec.error()));
  // A missing TimsCompressionType row is an error, and a non-numeric value becomes
  // unsupported_codec.
  if (!*codec) return std::unexpected(sql(error::SqliteError::no_row()));
  auto type = text::parse_u32(text::trim(**codec));
  if (!type) return std::unexpected(error::Error::unsupported_codec(**codec));
  r.compression_type_ = *type;

  auto max_peaks = global_meta(*r.conn_, "MaxNumPeaksPerScan");
  if (!max_peaks) return std::unexpected(std::move(max_peaks.error()));
  // MaxNumPeaksPerScan is optional. When absent, the limit stays 0; when present, it must parse as
  // an unsigned integer.
  if (*max_peaks) {
    auto n = parse_meta_u32("MaxNumPeaksPerScan", **max_peaks);
    if (!n) return std::unexpected(std::move(n.error()));
    r.max_num_peaks_per_scan_ = *n;
  }
  return r;
}

Result<types::Metadata> Reader::metadata() const {
  // The guard is held for every statement below, so the fields come from one locked sequence.
  auto guard = lock_connection();
  if (!guard) return std::unexpected(std::move(guard.error()));
  types::Metadata m;
  struct NumberField {
    const char* key;
    uint32_t* field;
  };
  for (auto [key, field] : {NumberField{"SchemaVersionMajor", &m.schema_version_major},
                            NumberField{"SchemaVersionMinor", &m.schema_version_minor}}) {
    auto value = global_meta(*conn_, key);
    if (!value) return std::unexpected(std::move(value.error()));
    // Absent keys leave the defaults of types::Metadata. A present but non-numeric value fails the
    // whole call.
    if (*value) {
      auto n = parse_meta_u32(key, **value);
      if (!n) return std::unexpected(std::move(n.error()));
      *field = *n;
    }
  }
  struct TextField {
    const char* key;
    std::string* field;
  };
  for (auto [key, field] :
       {TextField{"InstrumentName", &m.instrument_name},
        TextField{"AcquisitionSoftware", &m.acquisition_software},
        TextField{"AcquisitionSoftwareVersion", &m.acquisition_software_version}}) {
    auto value = global_meta(*conn_, key);
    if (!value) return std::unexpected(std::move(value.error()));
    if (*value) *field = std::move(**value);
  }
  auto date = global_meta(*conn_, "AcquisitionDateTime");
  if (!date) return std::unexpected(std::move(date.error()));
  // The date stays optional and untrimmed, exactly as stored.
  m.acquisition_date_time = std::move(*date);
  m.compression_type = compression_type_;
  return m;
}

// A missing row, a NULL value, or a value that is only whitespace all give an empty result.
// Otherwise the value is returned trimmed.
Result<std::optional<std::string>> Reader::instrument_serial_number() const {
  auto guard = lock_connection();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto stmt = sqlite::Statement::prepare(
      *conn_, "SELECT Value FROM GlobalMetadata WHERE Key = 'InstrumentSerialNumber'");
  if (!stmt) return std::unexpected(sql(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(sql(row.error()));
  if (!*row) return std::optional<std::string>();
  auto value = stmt->opt_text(0);
  if (!value) return std::unexpected(sql(value.error()));
  if (!*value) return std::optional<std::string>();
  std::string_view trimmed = text::trim(**value);
  if (trimmed.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(trimmed));
}

}  // namespace reader
