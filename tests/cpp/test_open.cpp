// Opening a bundle: every failure of the open sequence, the GlobalMetadata
// number rules as open and metadata apply them, the two lookups, and the
// poisoned connection lock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bundle_fixture.hpp"
#include "reader.hpp"

namespace {

using testing_bundle::TempBundle;

// Counts this process's open descriptors by listing /proc/self/fd, so it works only on Linux. The
// listing may include the iterator's own descriptor, but it does so on every call, so only
// differences between two counts are meaningful.
size_t open_fds() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// Turns an open attempt into one string, either "opened" or the error message, so cases compare
// with a single equality.
std::string open_error(const std::string& path) {
  auto r = reader::Reader::open(path);
  if (r) return "opened";
  return r.error().message();
}

// A GlobalMetadata value written as an SQL literal.
std::string set_meta(const std::string& key, const std::string& sql_value) {
  // The delete comes first so the insert replaces the key instead of adding a second row.
  // sql_value is pasted in as SQL, so callers choose the storage class by passing quoted text, a
  // bare number, NULL, a blob literal or an expression.
  return "DELETE FROM GlobalMetadata WHERE Key = '" + key +
         "'; INSERT INTO GlobalMetadata VALUES ('" + key + "', " + sql_value + ");";
}

// ---------------------------------------------------------------------------
// Files

TEST(OpenFilesTest, MissingPathsNameTheFirstMissingFile) {
  {
    // The database file is checked first, and the message names it by joining the directory and
    // the file name.
    EXPECT_EQ(open_error("/no/such/dir"),
              "bundle missing required file: /no/such/dir/analysis.tdf");
    auto r = reader::Reader::open("/no/such/dir");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::Kind::MissingFile);
  }
  TempBundle b;
  // Neither file: the database is named, not the frame store.
  std::filesystem::remove(b.file("analysis.tdf"));
  // With both files gone, only the first missing file checked, the database, is reported.
  std::filesystem::remove(b.file("analysis.tdf_bin"));
  EXPECT_EQ(open_error(b.path()), "bundle missing required file: " + b.path() + "/analysis.tdf");
  // A trailing separator is not doubled.
  EXPECT_EQ(open_error(b.path() + "/"),
            "bundle missing required file: " + b.path() + "/analysis.tdf");
}

TEST(OpenFilesTest, PathWithNulNamesNoFile) {
  TempBundle b;
  // Cut at the NUL, the path would name the database itself.
  const std::string path = b.file("analysis.tdf").string() + std::string("\0x", 2);
  // The reported path keeps the NUL and the trailing character, which shows the full string was
  // used rather than one cut at the NUL.
  EXPECT_EQ(open_error(path), "bundle missing required file: " + path + "/analysis.tdf");
}

TEST(OpenFilesTest, PlainFileInsteadOfDirectory) {
  TempBundle b;
  const std::string file = b.file("analysis.tdf").string();
  // A regular file given as the bundle is treated as a directory with no database inside it.
  EXPECT_EQ(open_error(file), "bundle missing required file: " + file + "/analysis.tdf");
}

TEST(OpenFilesTest, MissingFrameStore) {
  TempBundle b;
  std::filesystem::remove(b.file("analysis.tdf_bin"));
  EXPECT_EQ(open_error(b.path()),
            "bundle missing required file: " + b.path() + "/analysis.tdf_bin");
  // A dangling link cannot be opened either.
  std::filesystem::create_symlink(b.file("nowhere"), b.file("analysis.tdf_bin"));
  // Both a removed file and a link whose target does not exist count as missing.
  EXPECT_EQ(open_error(b.path()),
            "bundle missing required file: " + b.path() + "/analysis.tdf_bin");
}

TEST(OpenFilesTest, DanglingDatabaseLinkIsMissing) {
  TempBundle b;
  std::filesystem::remove(b.file("analysis.tdf"));
  std::filesystem::create_symlink(b.file("nowhere"), b.file("analysis.tdf"));
  EXPECT_EQ(open_error(b.path()), "bundle missing required file: " + b.path() + "/analysis.tdf");
}

// The existence check accepts a directory named analysis.tdf. Opening it then fails inside SQLite,
// so the error kind and the "sqlite: " prefix come from that layer.
TEST(OpenFilesTest, DatabaseThatIsADirectoryPassesTheExistenceCheck) {
  TempBundle b;
  std::filesystem::remove(b.file("analysis.tdf"));
  std::filesystem::create_directory(b.file("analysis.tdf"));
  auto r = reader::Reader::open(b.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::Sqlite) << r.error().message();
  // rfind with position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(r.error().message().rfind("sqlite: ", 0), 0u) << r.error().message();
}

TEST(OpenFilesTest, NotADatabase) {
  TempBundle b;
  {
    std::ofstream out(b.file("analysis.tdf"), std::ios::trunc);
    out << std::string(4096, 'x');
  }
  // 4096 bytes of 'x' are rejected by SQLite itself before any table is queried.
  EXPECT_EQ(open_error(b.path()), "sqlite: file is not a database");
  // An empty file is an empty database.
  { std::ofstream out(b.file("analysis.tdf"), std::ios::trunc); }
  EXPECT_EQ(open_error(b.path()), "sqlite: no such table: GlobalMetadata");
}

// The bundle path is kept exactly as given, including the trailing slash. The frame store length
// is measured once at open, so the later write of 5000 bytes leaves it at 1234. The default bundle
// yields codec 2 and 0 for MaxNumPeaksPerScan.
TEST(OpenFilesTest, KeepsThePathAndTheFrameStoreLength) {
  TempBundle b;
  b.write_bin(std::vector<uint8_t>(1234, 7));
  auto r = reader::Reader::open(b.path() + "/");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->bundle_dir(), b.path() + "/");
  EXPECT_EQ(r->file_len(), 1234u);
  EXPECT_EQ(r->compression_type(), 2u);
  EXPECT_EQ(r->max_num_peaks_per_scan(), 0u);
  // Appending after open is not seen.
  b.write_bin(std::vector<uint8_t>(5000, 7));
  EXPECT_EQ(r->file_len(), 1234u);
}

// ---------------------------------------------------------------------------
// TimsCompressionType and MaxNumPeaksPerScan

struct MetaCase {
  // The label becomes the parameterised test name, so it must be a valid gtest name of letters,
  // digits and underscores.
  const char* label;
  std::string sql;       // run on a default bundle (codec "2") before opening
  std::string expected;  // "opened codec=N max=M" or the error message
};

// Formats both values read at open, so one string comparison covers success and every failure.
std::string open_outcome(const TempBundle& b) {
  auto r = reader::Reader::open(b.path());
  if (!r) return r.error().message();
  return "opened codec=" + std::to_string(r->compression_type()) +
         " max=" + std::to_string(r->max_num_peaks_per_scan());
}

class OpenMetaTest : public testing::TestWithParam<MetaCase> {};

// Each case gets a fresh default bundle and runs its SQL before opening.
TEST_P(OpenMetaTest, Outcome) {
  TempBundle b;
  b.sql(GetParam().sql);
  EXPECT_EQ(open_outcome(b), GetParam().expected);
}

// Helper that writes the TimsCompressionType key with a raw SQL literal.
std::string codec(const std::string& literal) { return set_meta("TimsCompressionType", literal); }
std::string max_peaks(const std::string& literal) {
  return set_meta("MaxNumPeaksPerScan", literal);
}

// The codec must be stored as valid UTF-8 text. Other storage classes fail with SQLite's column
// type error, and a missing key, or a key in another case, finds no row. ASCII and Unicode blanks
// are trimmed and a leading '+' is allowed. Any value from 0 to 4294967295 opens, including 3. A
// sign, decimal, hex, overflow, empty text or a zero-width space is rejected, and the message
// quotes the untrimmed value.
const MetaCase kMetaCases[] = {
    {"codec_2", codec("'2'"), "opened codec=2 max=0"},
    {"codec_blanks", codec("' 2 '"), "opened codec=2 max=0"},
    {"codec_plus", codec("'+2'"), "opened codec=2 max=0"},
    {"codec_unicode_blanks", codec("char(160) || '1' || char(12288, 10)"), "opened codec=1 max=0"},
    {"codec_3_opens", codec("'3'"), "opened codec=3 max=0"},
    {"codec_max", codec("'4294967295'"), "opened codec=4294967295 max=0"},
    {"codec_abc", codec("'abc'"), "unsupported codec: abc"},
    {"codec_negative", codec("'-2'"), "unsupported codec: -2"},
    {"codec_decimal", codec("'2.0'"), "unsupported codec: 2.0"},
    {"codec_hex", codec("'0x2'"), "unsupported codec: 0x2"},
    {"codec_overflow", codec("'4294967296'"), "unsupported codec: 4294967296"},
    {"codec_empty", codec("''"), "unsupported codec: "},
    {"codec_untrimmed_in_message", codec("' x '"), "unsupported codec:  x "},
    {"codec_zero_width_space", codec("char(8203) || '2'"),
     "unsupported codec: \xE2\x80\x8B"
     "2"},
    {"codec_integer", codec("2"), "sqlite: Invalid column type Integer at index: 0, name: Value"},
    {"codec_real", codec("2.0"), "sqlite: Invalid column type Real at index: 0, name: Value"},
    {"codec_null", codec("NULL"), "sqlite: Invalid column type Null at index: 0, name: Value"},
    {"codec_blob", codec("x'32'"), "sqlite: Invalid column type Blob at index: 0, name: Value"},
    {"codec_bad_utf8", codec("CAST(x'32ff' AS TEXT)"),
     "sqlite: invalid utf-8 sequence of 1 bytes from index 1 at index 0"},
    {"codec_absent", "DELETE FROM GlobalMetadata;", "sqlite: Query returned no rows"},
    {"codec_key_case", "UPDATE GlobalMetadata SET Key = 'timscompressiontype';",
     "sqlite: Query returned no rows"},
    {"no_table", "DROP TABLE GlobalMetadata;", "sqlite: no such table: GlobalMetadata"},
    {"no_value_column", "DROP TABLE GlobalMetadata; CREATE TABLE GlobalMetadata (Key, Val);",
     "sqlite: no such column: Value"},
    // The first row SQLite returns wins.
    {"codec_duplicate", "INSERT INTO GlobalMetadata VALUES ('TimsCompressionType', 'abc');",
     "opened codec=2 max=0"},
    {"max_blanks", max_peaks("' 7 '"), "opened codec=2 max=7"},
    {"max_plus", max_peaks("'+7'"), "opened codec=2 max=7"},
    {"max_abc", max_peaks("'abc'"),
     "invalid metadata: GlobalMetadata.MaxNumPeaksPerScan \"abc\" is not an unsigned integer"},
    {"max_quoted_untrimmed", max_peaks("' 1.5' || char(10)"),
     "invalid metadata: GlobalMetadata.MaxNumPeaksPerScan \" 1.5\\n\" is not an unsigned "
     "integer"},
    {"max_escapes", max_peaks("'a\"b\\c' || char(9, 13, 0, 1, 769)"),
     "invalid metadata: GlobalMetadata.MaxNumPeaksPerScan \"a\\\"b\\\\c\\t\\r\\0\\u{1}\\u{301}\" "
     "is not an unsigned integer"},
    {"max_empty", max_peaks("''"),
     "invalid metadata: GlobalMetadata.MaxNumPeaksPerScan \"\" is not an unsigned integer"},
    {"max_overflow", max_peaks("'4294967296'"),
     "invalid metadata: GlobalMetadata.MaxNumPeaksPerScan \"4294967296\" is not an unsigned "
     "integer"},
    {"max_integer", max_peaks("7"), "sqlite: Invalid column type Integer at index: 0, name: Value"},
    {"max_null", max_peaks("NULL"), "sqlite: Invalid column type Null at index: 0, name: Value"},
    // The codec is checked before MaxNumPeaksPerScan.
    {"codec_before_max", codec("'x'") + max_peaks("'y'"), "unsupported codec: x"},
};

// Uses each case's label as the instance name so failures name the case.
INSTANTIATE_TEST_SUITE_P(GlobalMetadata, OpenMetaTest, testing::ValuesIn(kMetaCases),
                         [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// Nothing stays open after a failed open.

TEST(OpenFilesTest, FailedOpenLeavesNoDescriptorOpen) {
  // Each damage is applied to a fresh bundle. The "opens" entry checks that a successful open
  // releases its descriptors too once the reader is dropped.
  const std::vector<std::pair<const char*, std::function<void(TempBundle&)>>> damages = {
      {"no tdf", [](TempBundle& b) { std::filesystem::remove(b.file("analysis.tdf")); }},
      {"no tdf_bin", [](TempBundle& b) { std::filesystem::remove(b.file("analysis.tdf_bin")); }},
      {"not a database",
       [](TempBundle& b) {
         std::ofstream out(b.file("analysis.tdf"), std::ios::trunc);
         out << std::string(4096, 'x');
       }},
      {"tdf is a directory",
       [](TempBundle& b) {
         std::filesystem::remove(b.file("analysis.tdf"));
         std::filesystem::create_directory(b.file("analysis.tdf"));
       }},
      {"no table", [](TempBundle& b) { b.sql("DROP TABLE GlobalMetadata;"); }},
      {"no codec", [](TempBundle& b) { b.sql("DELETE FROM GlobalMetadata;"); }},
      {"bad codec", [](TempBundle& b) { b.sql(codec("'abc'")); }},
      {"bad max", [](TempBundle& b) { b.sql(max_peaks("'abc'")); }},
      {"opens", [](TempBundle&) {}},
  };
  for (const auto& [label, damage] : damages) {
    TempBundle b;
    damage(b);
    // The count is taken after damaging, so descriptors opened by the fixture itself cancel out.
    const size_t before = open_fds();
    for (int i = 0; i < 3; ++i) {
      // r goes out of scope on each pass, so a leak on either failure or success would raise the
      // final count.
      auto r = reader::Reader::open(b.path());
      EXPECT_EQ(r.has_value(), std::string(label) == "opens") << label;
    }
    EXPECT_EQ(open_fds(), before) << label;
  }
}

// ---------------------------------------------------------------------------
// metadata() and instrument_serial_number()

reader::Reader open_ok(const TempBundle& b) {
  // Throws rather than asserting so it can be used inside expressions and return the reader by
  // move.
  auto r = reader::Reader::open(b.path());
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(*r);
}

// Renders the fields joined by '|'. The date is bracketed so blanks stay visible, and it reads
// "absent" when missing.
std::string show(const types::Metadata& m) {
  return std::to_string(m.schema_version_major) + "." + std::to_string(m.schema_version_minor) +
         "|" + m.instrument_name + "|" + m.acquisition_software + "|" +
         m.acquisition_software_version + "|" + std::to_string(m.compression_type) + "|" +
         (m.acquisition_date_time ? "[" + *m.acquisition_date_time + "]" : "absent");
}

TEST(MetadataTest, NoOptionalKeys) {
  // The constructor argument supplies the TimsCompressionType text, so this bundle has codec 1 and
  // no optional keys. Missing numbers read as 0, missing text as empty, and a missing date as
  // absent.
  TempBundle b("1");
  auto m = open_ok(b).metadata();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(show(*m), "0.0||||1|absent");
}

TEST(MetadataTest, AllKeysTextUntrimmedNumbersTrimmed) {
  // The codec " 2 " is trimmed at open, while text fields such as the instrument name and the date
  // keep their blanks. Numeric fields accept blanks and a leading '+'.
  TempBundle b(" 2 ");
  b.sql(set_meta("SchemaVersionMajor", "' 3 '") + set_meta("SchemaVersionMinor", "'+7'") +
        set_meta("InstrumentName", "' timsTOF Pro '") +
        set_meta("AcquisitionSoftware", "'Bruker otofControl'") +
        set_meta("AcquisitionSoftwareVersion", "'6.2'") +
        set_meta("AcquisitionDateTime", "' 2023-05-04T10:11:12+02:00'"));
  auto m = open_ok(b).metadata();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(show(*m), "3.7| timsTOF Pro |Bruker otofControl|6.2|2|[ 2023-05-04T10:11:12+02:00]");
}

// An empty date string counts as present, unlike the serial number, where blank text means absent.
TEST(MetadataTest, EmptyDateIsPresent) {
  TempBundle b;
  b.sql(set_meta("AcquisitionDateTime", "''"));
  auto m = open_ok(b).metadata();
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_TRUE(m->acquisition_date_time.has_value());
  EXPECT_EQ(*m->acquisition_date_time, "");
}

struct MetadataFailure {
  const char* label;
  std::string sql;
  std::string message;
};

class MetadataFailureTest : public testing::TestWithParam<MetadataFailure> {};

// metadata() queries the database on each call, so damage made after opening shows up. A failure
// does not stop instrument_serial_number() or a later metadata() call on the same reader.
TEST_P(MetadataFailureTest, FailsAndReaderStaysUsable) {
  TempBundle b;
  b.sql(set_meta("InstrumentSerialNumber", "'42'"));
  reader::Reader r = open_ok(b);
  // The value is read on every call: damage it after opening.
  b.sql(GetParam().sql);
  auto m = r.metadata();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), GetParam().message);
  auto serial = r.instrument_serial_number();
  ASSERT_TRUE(serial) << serial.error().message();
  EXPECT_EQ(*serial, "42");
  // Repaired, the same reader reads it.
  b.sql(
      "DELETE FROM GlobalMetadata WHERE Key <> 'TimsCompressionType' AND Key <> "
      "'InstrumentSerialNumber';");
  auto again = r.metadata();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(show(*again), "0.0||||2|absent");
}

// Bad schema numbers fail as invalid metadata, with the major version checked before the minor. A
// non-text value, including NULL, fails in SQLite even for text fields and the date.
const MetadataFailure kMetadataFailures[] = {
    {"major_decimal", set_meta("SchemaVersionMajor", "'3.1'"),
     "invalid metadata: GlobalMetadata.SchemaVersionMajor \"3.1\" is not an unsigned integer"},
    {"minor_blank", set_meta("SchemaVersionMinor", "' '"),
     "invalid metadata: GlobalMetadata.SchemaVersionMinor \" \" is not an unsigned integer"},
    {"major_before_minor",
     set_meta("SchemaVersionMajor", "'x'") + set_meta("SchemaVersionMinor", "'y'"),
     "invalid metadata: GlobalMetadata.SchemaVersionMajor \"x\" is not an unsigned integer"},
    {"major_integer", set_meta("SchemaVersionMajor", "3"),
     "sqlite: Invalid column type Integer at index: 0, name: Value"},
    {"name_null", set_meta("InstrumentName", "NULL"),
     "sqlite: Invalid column type Null at index: 0, name: Value"},
    {"software_real", set_meta("AcquisitionSoftware", "1.5"),
     "sqlite: Invalid column type Real at index: 0, name: Value"},
    {"version_blob", set_meta("AcquisitionSoftwareVersion", "x'00'"),
     "sqlite: Invalid column type Blob at index: 0, name: Value"},
    {"date_null", set_meta("AcquisitionDateTime", "NULL"),
     "sqlite: Invalid column type Null at index: 0, name: Value"},
};

INSTANTIATE_TEST_SUITE_P(Metadata, MetadataFailureTest, testing::ValuesIn(kMetadataFailures),
                         [](const auto& info) { return std::string(info.param.label); });

// compression_type in the result comes from the value fixed at open, so a codec damaged later does
// not show up or fail.
TEST(MetadataTest, CompressionTypeIsNotQueriedAgain) {
  TempBundle b;
  reader::Reader r = open_ok(b);
  b.sql(codec("'abc'"));
  auto m = r.metadata();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->compression_type, 2u);
}

// Both lookups query the table again, so a table dropped after open fails each of them with
// SQLite's error.
TEST(MetadataTest, MissingTableAfterOpen) {
  TempBundle b;
  reader::Reader r = open_ok(b);
  b.sql("DROP TABLE GlobalMetadata;");
  auto m = r.metadata();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "sqlite: no such table: GlobalMetadata");
  auto s = r.instrument_serial_number();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "sqlite: no such table: GlobalMetadata");
}

// Absent, NULL, empty or blank-only values, including Unicode blanks, all give a successful
// "absent". Other text is trimmed, including U+2003 and U+2028, and otherwise kept as written, for
// example the decimal value. Integer, real and blob values fail.
TEST(SerialNumberTest, Values) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "absent"},  // key absent
      {"NULL", "absent"},
      {"''", "absent"},
      {"'  '", "absent"},
      {"char(160, 12288, 10)", "absent"},
      {"' 1234 '", "[1234]"},
      {"char(8195) || 'SN 1' || char(8232)", "[SN 1]"},
      {"'1843852.10226'", "[1843852.10226]"},
      {"1234", "error: sqlite: Invalid column type Integer at index: 0, name: Value"},
      {"12.5", "error: sqlite: Invalid column type Real at index: 0, name: Value"},
      {"x'31'", "error: sqlite: Invalid column type Blob at index: 0, name: Value"},
  };
  for (const auto& [literal, expected] : cases) {
    TempBundle b;
    // An empty literal means the key is not written at all.
    if (!literal.empty()) b.sql(set_meta("InstrumentSerialNumber", literal));
    auto s = open_ok(b).instrument_serial_number();
    // s is a result wrapping an optional, so three outcomes are folded into one string: an error,
    // absent, or the bracketed value.
    std::string got = !s ? "error: " + s.error().message() : (*s ? "[" + **s + "]" : "absent");
    EXPECT_EQ(got, expected) << literal;
  }
}

// ---------------------------------------------------------------------------
// global_meta and table_exists

TEST(LookupTest, GlobalMetaAndTableExists) {
  TempBundle b;
  // Doubled quotes store an apostrophe in both the key and the value. The view, the index and the
  // quoted name with a space test what table_exists counts.
  b.sql(
      "INSERT INTO GlobalMetadata VALUES ('O''Brien', 'x''y');"
      "CREATE TABLE Frames (Id); CREATE VIEW FramesView AS SELECT * FROM Frames;"
      "CREATE INDEX FramesIdx ON Frames(Id); CREATE TABLE \"Odd Name\" (a);");
  // The connection is opened directly, without a Reader, so the two lookups are tested on their
  // own.
  auto conn = sqlite::Connection::open_readonly(b.file("analysis.tdf").string());
  ASSERT_TRUE(conn) << conn.error().text;

  auto codec_value = reader::global_meta(*conn, "TimsCompressionType");
  ASSERT_TRUE(codec_value);
  EXPECT_EQ(*codec_value, std::optional<std::string>("2"));
  // Apostrophes in both the key and the value survive the lookup.
  auto quoted = reader::global_meta(*conn, "O'Brien");
  ASSERT_TRUE(quoted);
  EXPECT_EQ(*quoted, std::optional<std::string>("x'y"));
  // Key matching is case-sensitive, and a missing key is a successful empty optional rather than
  // an error.
  auto absent = reader::global_meta(*conn, "timscompressiontype");
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, std::nullopt);

  // Matching is exact and case-sensitive: LIKE wildcards % and _ match nothing. Views, indexes,
  // SQLite's own sqlite_master and the empty name all report false.
  const std::pair<const char*, bool> tables[] = {
      {"GlobalMetadata", true}, {"Frames", true},
      {"Odd Name", true},       {"frames", false},
      {"FRAMES", false},        {"FramesView", false},
      {"FramesIdx", false},     {"Frame%", false},
      {"Frame_", false},        {"", false},
      {"Precursors", false},    {"sqlite_master", false},
  };
  for (const auto& [name, exists] : tables) {
    auto r = reader::table_exists(*conn, name);
    ASSERT_TRUE(r) << name << ": " << r.error().message();
    EXPECT_EQ(*r, exists) << name;
  }
}

TEST(LookupTest, GlobalMetaWithoutTable) {
  TempBundle b;
  b.sql("DROP TABLE GlobalMetadata;");
  auto conn = sqlite::Connection::open_readonly(b.file("analysis.tdf").string());
  ASSERT_TRUE(conn) << conn.error().text;
  // Without the table, the lookup fails instead of returning absent.
  auto v = reader::global_meta(*conn, "X");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "sqlite: no such table: GlobalMetadata");
}

// ---------------------------------------------------------------------------
// The connection lock

TEST(ConnectionLockTest, PoisonedReaderFailsEveryLockingOperation) {
  TempBundle b;
  b.sql(set_meta("InstrumentSerialNumber", "'7'"));
  reader::Reader r = open_ok(b);
  ASSERT_TRUE(r.metadata());
  // Test hook that puts the reader's connection lock into the poisoned state.
  r.poison_connection_lock_for_testing();
  // Repeated calls show that poisoning persists and that both lookups are refused.
  for (int i = 0; i < 2; ++i) {
    auto m = r.metadata();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind(), error::Kind::LockPoisoned);
    EXPECT_EQ(m.error().message(), "internal sqlite connection lock poisoned by a prior panic");
    auto s = r.instrument_serial_number();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), error::Kind::LockPoisoned);
  }
  // Values fixed at open time stay readable.
  EXPECT_EQ(r.compression_type(), 2u);
  // A moved reader keeps its poisoned lock.
  reader::Reader moved = std::move(r);
  auto m = moved.metadata();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind(), error::Kind::LockPoisoned);
}

// A guard dropped while an exception escapes its scope poisons the lock, whereas a normal scope
// exit does not.
TEST(ConnectionLockTest, EscapingExceptionPoisonsOrdinaryEndDoesNot) {
  reader::ConnectionLock lock;
  {
    auto guard = lock.lock();
    ASSERT_TRUE(guard);
  }
  EXPECT_FALSE(lock.poisoned());
  // After a normal release, the lock can be taken again.
  EXPECT_TRUE(lock.lock());
  try {
    auto guard = lock.lock();
    ASSERT_TRUE(guard);
    throw std::runtime_error("unexpected");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(lock.poisoned());
  auto again = lock.lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), error::Kind::LockPoisoned);
}

TEST(ConnectionLockTest, TakingTheLockDuringUnwindingDoesNotPoison) {
  // A guard taken and released inside a destructor that runs while an
  // unrelated exception unwinds ended normally.
  reader::ConnectionLock lock;
  struct UsesLock {
    reader::ConnectionLock* lock;
    // The guard starts and ends while the outer exception is already unwinding. Poisoning must
    // therefore depend on an exception arising after the guard was taken, not on any unwinding
    // being under way.
    ~UsesLock() { auto g = lock->lock(); }
  };
  try {
    UsesLock u{&lock};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(lock.poisoned());
}

}  // namespace
