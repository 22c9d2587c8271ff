// Error values: message, debug form, cause and kind of every kind; the
// SQLite access layer's texts; the hand-over to the record library's error.
#include <gtest/gtest.h>

#include <cerrno>
#include <corvane_core/error.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "error.hpp"
#include "sqlite.hpp"

namespace {

using error::Error;
using error::Kind;

// One parameterized case: make builds the error, cause nullopt means none is expected, and
// debug_payload is a substring that must appear in the debug form.
struct KindCase {
  const char* label;
  Error (*make)();
  Kind kind;
  std::string message;
  std::optional<std::string> cause;
  std::string debug_payload;  // text the debug form must carry between the parentheses
};

// Only the text is set; the other SqliteError fields keep their defaults.
error::SqliteError sqlite_text(std::string text) {
  error::SqliteError e;
  e.text = std::move(text);
  return e;
}

// Expected OS text for ENOENT, used as the message suffix, the cause and the debug payload.
const std::string kEnoent = "No such file or directory (os error 2)";

// Each Kind has at least one case, plus edge cases: an empty codec name, invalid UTF-8 in a path
// replaced by U+FFFD per byte, and the maximum 32-bit frame id printed in full.
std::vector<KindCase> kind_cases() {
  return {
      {"io_os", [] { return Error::io(error::IoError::from_errno(ENOENT)); }, Kind::Io,
       "io: " + kEnoent, kEnoent, kEnoent},
      {"io_own", [] { return Error::io(error::IoError::own("failed to fill whole buffer")); },
       Kind::Io, "io: failed to fill whole buffer", "failed to fill whole buffer",
       "failed to fill whole buffer"},
      {"sqlite_no_row", [] { return Error::sqlite(error::SqliteError::no_row()); }, Kind::Sqlite,
       "sqlite: Query returned no rows", std::nullopt, "Query returned no rows"},
      {"sqlite_text", [] { return Error::sqlite(sqlite_text("no such table: Frames")); },
       Kind::Sqlite, "sqlite: no such table: Frames", std::nullopt, "no such table: Frames"},
      {"zstd", [] { return Error::zstd("Unknown frame descriptor"); }, Kind::Zstd,
       "zstd: Unknown frame descriptor", std::nullopt, "Unknown frame descriptor"},
      {"codec", [] { return Error::unsupported_codec("abc"); }, Kind::UnsupportedCodec,
       "unsupported codec: abc", std::nullopt, "abc"},
      {"codec_empty", [] { return Error::unsupported_codec(""); }, Kind::UnsupportedCodec,
       "unsupported codec: ", std::nullopt, ""},
      {"missing", [] { return Error::missing_file("/data/run.d/analysis.tdf"); }, Kind::MissingFile,
       "bundle missing required file: /data/run.d/analysis.tdf", std::nullopt,
       "/data/run.d/analysis.tdf"},
      {"missing_bad_utf8", [] { return Error::missing_file("/data/r\xff\xfe.d/analysis.tdf"); },
       Kind::MissingFile,
       "bundle missing required file: /data/r\xEF\xBF\xBD\xEF\xBF\xBD.d/analysis.tdf", std::nullopt,
       "/data/r\xEF\xBF\xBD\xEF\xBF\xBD.d/analysis.tdf"},
      {"corrupt",
       [] { return Error::corrupt_frame(17, "decoded 5 peaks but Frames.NumPeaks is 6"); },
       Kind::CorruptFrame, "corrupt frame 17: decoded 5 peaks but Frames.NumPeaks is 6",
       std::nullopt, "decoded 5 peaks but Frames.NumPeaks is 6"},
      {"corrupt_max_id", [] { return Error::corrupt_frame(4294967295u, "x"); }, Kind::CorruptFrame,
       "corrupt frame 4294967295: x", std::nullopt, "4294967295"},
      {"invalid_metadata",
       [] { return Error::invalid_metadata("GlobalMetadata.X \"a\" is not an unsigned integer"); },
       Kind::InvalidMetadata, "invalid metadata: GlobalMetadata.X \"a\" is not an unsigned integer",
       std::nullopt, "GlobalMetadata.X"},
      {"core_format",
       [] { return Error::core(corvane_core::error::Error::format("not a bundle")); }, Kind::Core,
       "unsupported or unrecognized format: not a bundle", std::nullopt,
       "unsupported or unrecognized format: not a bundle"},
      {"core_io",
       [] {
         // Core errors keep the wrapped error's message with no added prefix, and its cause comes
         // through.
         return Error::core(corvane_core::error::Error::io(
             corvane_core::error::IoError(std::error_code(ENOENT, std::generic_category()))));
       },
       Kind::Core, "I/O error: " + kEnoent, kEnoent, kEnoent},
      {"core_vendor",
       [] {
         // A Core error can wrap a vendor error that itself holds one of these errors, so the
         // message nests both prefixes.
         return Error::core(corvane_core::error::Error::vendor(Error::unsupported_codec("7")));
       },
       Kind::Core, "vendor parser error: unsupported codec: 7", std::nullopt,
       "vendor parser error: unsupported codec: 7"},
  };
}

// Cases come from kind_cases via INSTANTIATE_TEST_SUITE_P below.
class ErrorKindTest : public testing::TestWithParam<KindCase> {};

TEST_P(ErrorKindTest, MessageKindCauseAndDebugForm) {
  const KindCase& c = GetParam();
  const Error e = c.make();
  EXPECT_EQ(e.kind(), c.kind);
  EXPECT_EQ(e.message(), c.message);
  EXPECT_EQ(e.cause(), c.cause);
  const std::string debug = e.debug();
  const std::string name = error::kind_name(c.kind);
  // Ensures substr and back below stay in bounds: the debug form is at least the kind name plus
  // "(" and ")".
  ASSERT_GE(debug.size(), name.size() + 2) << debug;
  EXPECT_EQ(debug.substr(0, name.size() + 1), name + "(") << debug;
  EXPECT_EQ(debug.back(), ')') << debug;
  EXPECT_NE(debug.find(c.debug_payload), std::string::npos) << debug;
  // A message never ends with an added period or line break.
  ASSERT_FALSE(c.message.empty());
  EXPECT_NE(e.message().back(), '.');
  EXPECT_NE(e.message().back(), '\n');
}

// Labels become test names, so each must be unique and use only letters, digits and underscores,
// as gtest requires.
INSTANTIATE_TEST_SUITE_P(AllKinds, ErrorKindTest, testing::ValuesIn(kind_cases()),
                         [](const auto& info) { return std::string(info.param.label); });

// LockPoisoned is the one kind whose debug form is the bare name, with no parentheses.
TEST(ErrorTest, LockPoisonedHasNoPayload) {
  const Error e = Error::lock_poisoned();
  EXPECT_EQ(e.kind(), Kind::LockPoisoned);
  EXPECT_EQ(e.message(), "internal sqlite connection lock poisoned by a prior panic");
  EXPECT_EQ(e.debug(), "LockPoisoned");
  EXPECT_EQ(e.cause(), std::nullopt);
}

// Casting indexes to Kind assumes the enumerators run from 0 in this order; adding or reordering a
// kind needs this list updated.
TEST(ErrorTest, KindNamesInDeclarationOrder) {
  const std::vector<std::string> names = {"Io",
                                          "Sqlite",
                                          "Zstd",
                                          "UnsupportedCodec",
                                          "MissingFile",
                                          "CorruptFrame",
                                          "InvalidMetadata",
                                          "LockPoisoned",
                                          "Core"};
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(error::kind_name(static_cast<Kind>(i)), names[i]);
  }
}

// The error is moved into the thread's capture; join comes before reading seen, so the write is
// visible.
TEST(ErrorTest, ValuesCanBeReadOnAnotherThread) {
  Error e = Error::corrupt_frame(3, "bad block");
  std::string seen;
  std::thread t([&seen, moved = std::move(e)] { seen = moved.message(); });
  t.join();
  EXPECT_EQ(seen, "corrupt frame 3: bad block");
}

// Conversion into the record library's error.
TEST(ErrorIntoCoreTest, CorePassesTheInnerErrorThrough) {
  auto inner = corvane_core::error::Error::io(
      corvane_core::error::IoError(std::error_code(ENOENT, std::generic_category())));
  Error e = Error::core(std::move(inner));
  corvane_core::error::Error out = std::move(e).into_core();
  EXPECT_EQ(out.kind(), corvane_core::error::Kind::Io);
  EXPECT_EQ(out.message(), "I/O error: " + kEnoent);
  ASSERT_NE(out.cause(), nullptr);
  EXPECT_EQ(out.cause()->message(), kEnoent);

  Error f = Error::core(corvane_core::error::Error::conformance("two spectra with id 4"));
  corvane_core::error::Error out2 = std::move(f).into_core();
  EXPECT_EQ(out2.kind(), corvane_core::error::Kind::Conformance);
  EXPECT_EQ(out2.message(), "conformance violation: two spectra with id 4");
}

// Every non-Core kind turns into a Vendor error with a prefixed message, and vendor_error_as
// recovers the original kind and message.
TEST(ErrorIntoCoreTest, OtherKindsBecomeVendorErrors) {
  std::vector<Error> errors;
  errors.push_back(Error::io(error::IoError::from_errno(EIO)));
  errors.push_back(Error::sqlite(error::SqliteError::no_row()));
  errors.push_back(Error::zstd("Corrupted block detected"));
  errors.push_back(Error::unsupported_codec("3"));
  errors.push_back(Error::missing_file("/x/analysis.tdf_bin"));
  errors.push_back(Error::corrupt_frame(9, "scan count 0"));
  errors.push_back(Error::invalid_metadata("no calibration"));
  errors.push_back(Error::lock_poisoned());
  for (Error& e : errors) {
    // Kind and message are read before the move, since e must not be used after into_core.
    const std::string message = e.message();
    const Kind kind = e.kind();
    corvane_core::error::Error out = std::move(e).into_core();
    EXPECT_EQ(out.kind(), corvane_core::error::Kind::Vendor) << message;
    EXPECT_EQ(out.message(), "vendor parser error: " + message);
    const Error* back = out.vendor_error_as<Error>();
    ASSERT_NE(back, nullptr) << message;
    EXPECT_EQ(back->kind(), kind);
    EXPECT_EQ(back->message(), message);
  }
}

// The access layer's own texts, produced by real SQLite calls.
class SqliteTextTest : public testing::Test {
 protected:
  // An empty in-memory database: it has no tables, so any table lookup fails at prepare.
  void SetUp() override {
    auto conn = sqlite::Connection::open_readonly(":memory:");
    ASSERT_TRUE(conn.has_value()) << conn.error().text;
    conn_.emplace(std::move(*conn));
  }

  // Steps `sql` to its first row.
  sqlite::Statement row(const std::string& sql) {
    auto stmt = sqlite::Statement::prepare(*conn_, sql);
    EXPECT_TRUE(stmt.has_value()) << sql;
    auto step = stmt->step();
    EXPECT_TRUE(step.has_value() && *step) << sql;
    return std::move(*stmt);
  }

  std::optional<sqlite::Connection> conn_;
};

TEST_F(SqliteTextTest, PrepareFailureCarriesSqliteMessageAndCodes) {
  auto stmt = sqlite::Statement::prepare(*conn_, "SELECT * FROM Frames");
  ASSERT_FALSE(stmt.has_value());
  EXPECT_EQ(stmt.error().text, "no such table: Frames");
  EXPECT_EQ(stmt.error().primary_code, SQLITE_ERROR);
  EXPECT_EQ(Error::sqlite(stmt.error()).message(), "sqlite: no such table: Frames");
}

// With no connection, the text is "Error code N: " followed by SQLite's own string for that code.
TEST_F(SqliteTextTest, WithoutAConnectionMessageIsTheCodeText) {
  EXPECT_EQ(sqlite::last_error(nullptr, SQLITE_CANTOPEN).text,
            "Error code 14: unable to open database file");
  EXPECT_EQ(sqlite::last_error(nullptr, SQLITE_NOMEM).text, "Error code 7: out of memory");
}

TEST(SqliteOpenTest, UnopenableFileNamesThePath) {
  // The text appends the path; the extended code's low byte is the primary code, as SQLite
  // defines.
  auto conn = sqlite::Connection::open_readonly("/no/such/dir/analysis.tdf");
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().text, "unable to open database file: /no/such/dir/analysis.tdf");
  EXPECT_EQ(conn.error().primary_code, SQLITE_CANTOPEN);
  EXPECT_EQ(conn.error().extended_code & 0xFF, SQLITE_CANTOPEN);
}

struct ColumnCase {
  const char* label;
  const char* sql;  // one row; the value under test is column 1
  std::string (*read)(const sqlite::Statement&);
  std::string expected;  // the value, or the error text
};

// Renders any reader result as one string: "error: " plus the text on failure, "absent" for an
// empty optional, a string as is, and numbers via std::to_string (so 3.0 shows as "3.000000").
template <class R>
std::string show(const R& r) {
  if (!r) return "error: " + r.error().text;
  if constexpr (requires { r->has_value(); }) {
    if (!r->has_value()) return "absent";
    if constexpr (std::is_same_v<std::decay_t<decltype(**r)>, std::string>) {
      return **r;
    } else {
      return std::to_string(**r);
    }
  } else if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, std::string>) {
    return *r;
  } else {
    return std::to_string(*r);
  }
}

// Combines the connection fixture with the parameters, so every column case gets its own database.
class ColumnReaderTest : public SqliteTextTest, public testing::WithParamInterface<ColumnCase> {};

TEST_P(ColumnReaderTest, StorageClassRules) {
  const ColumnCase& c = GetParam();
  sqlite::Statement stmt = row(c.sql);
  EXPECT_EQ(c.read(stmt), c.expected) << c.sql;
}

// u32 takes 0..4294967295 and rejects out-of-range integers and every other storage class by name;
// opt_ readers map NULL to absent but still range-check; f64 accepts integer storage; text rejects
// integers and reports where UTF-8 validation fails.
const ColumnCase kColumnCases[] = {
    {"u32_ok", "SELECT 0, 4294967295 AS NumScans", [](auto& s) { return show(s.u32(1)); },
     "4294967295"},
    {"u32_negative", "SELECT 0, -1 AS NumScans", [](auto& s) { return show(s.u32(1)); },
     "error: Integer -1 out of range at index 1"},
    {"u32_too_big", "SELECT 0, 4294967296 AS NumScans", [](auto& s) { return show(s.u32(1)); },
     "error: Integer 4294967296 out of range at index 1"},
    {"u32_null", "SELECT 0, NULL AS Polarity", [](auto& s) { return show(s.u32(1)); },
     "error: Invalid column type Null at index: 1, name: Polarity"},
    {"u32_real", "SELECT 0, 1.0 AS NumScans", [](auto& s) { return show(s.u32(1)); },
     "error: Invalid column type Real at index: 1, name: NumScans"},
    {"u32_text", "SELECT 0, '1' AS NumScans", [](auto& s) { return show(s.u32(1)); },
     "error: Invalid column type Text at index: 1, name: NumScans"},
    {"u32_blob", "SELECT 0, x'01' AS NumScans", [](auto& s) { return show(s.u32(1)); },
     "error: Invalid column type Blob at index: 1, name: NumScans"},
    {"opt_u32_null", "SELECT 0, NULL AS X", [](auto& s) { return show(s.opt_u32(1)); }, "absent"},
    {"opt_u32_range", "SELECT 0, -5 AS X", [](auto& s) { return show(s.opt_u32(1)); },
     "error: Integer -5 out of range at index 1"},
    {"i64_text", "SELECT 0, 'x' AS Id", [](auto& s) { return show(s.i64(1)); },
     "error: Invalid column type Text at index: 1, name: Id"},
    {"i64_min", "SELECT 0, -9223372036854775808 AS Id", [](auto& s) { return show(s.i64(1)); },
     "-9223372036854775808"},
    {"f64_integer", "SELECT 0, 3 AS T1", [](auto& s) { return show(s.f64(1)); }, "3.000000"},
    {"f64_text", "SELECT 0, '3' AS T1", [](auto& s) { return show(s.f64(1)); },
     "error: Invalid column type Text at index: 1, name: T1"},
    {"opt_f64_null", "SELECT 0, NULL AS T1", [](auto& s) { return show(s.opt_f64(1)); }, "absent"},
    {"text_ok", "SELECT 0, 'caf\xC3\xA9' AS Value", [](auto& s) { return show(s.text(1)); },
     "caf\xC3\xA9"},
    {"text_integer", "SELECT 0, 2 AS Value", [](auto& s) { return show(s.text(1)); },
     "error: Invalid column type Integer at index: 1, name: Value"},
    {"text_bad_utf8", "SELECT 0, CAST(x'61ff62' AS TEXT) AS Value",
     [](auto& s) { return show(s.text(1)); },
     "error: invalid utf-8 sequence of 1 bytes from index 1 at index 1"},
    {"text_cut_utf8", "SELECT 0, CAST(x'6162e282' AS TEXT) AS Value",
     [](auto& s) { return show(s.text(1)); },
     "error: incomplete utf-8 byte sequence from index 2 at index 1"},
    {"opt_text_null", "SELECT 0, NULL AS Value", [](auto& s) { return show(s.opt_text(1)); },
     "absent"},
    {"opt_text_blob", "SELECT 0, x'00' AS Value", [](auto& s) { return show(s.opt_text(1)); },
     "error: Invalid column type Blob at index: 1, name: Value"},
};

// Names each instance after its label, as with the kind cases.
INSTANTIATE_TEST_SUITE_P(Columns, ColumnReaderTest, testing::ValuesIn(kColumnCases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
