// The PASEF, DIA and PRM table queries of reader::Reader.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bundle_fixture.hpp"
#include "reader.hpp"

namespace {

using testing_bundle::TempBundle;

// Columns declared without a type, so every value keeps the storage class
// it was inserted with.
constexpr const char* kPrecursors =
    "CREATE TABLE Precursors (Id, LargestPeakMz, AverageMz, MonoisotopicMz, Charge, ScanNumber,"
    " Intensity, Parent);";
// Column order matters: the index in each type-mismatch message below is the column's position
// here, e.g. ExternalId at index 1 and Charge at index 5.
constexpr const char* kPrmTargets =
    "CREATE TABLE PrmTargets (Id, ExternalId, Time, OneOverK0, MonoisotopicMz, Charge,"
    " Description);";
constexpr const char* kPasefInfo =
    "CREATE TABLE PasefFrameMsMsInfo (Frame, ScanNumBegin, ScanNumEnd, IsolationMz,"
    " IsolationWidth, CollisionEnergy, Precursor);";
constexpr const char* kPrmInfo =
    "CREATE TABLE PrmFrameMsMsInfo (Frame, ScanNumBegin, ScanNumEnd, IsolationMz,"
    " IsolationWidth, CollisionEnergy, Target);";
// Maps a frame to its window group; dia_windows_for_frame then reads the windows of that group
// from DiaFrameMsMsWindows.
constexpr const char* kDiaInfo = "CREATE TABLE DiaFrameMsMsInfo (Frame, WindowGroup);";
constexpr const char* kDiaWindows =
    "CREATE TABLE DiaFrameMsMsWindows (WindowGroup, ScanNumBegin, ScanNumEnd, IsolationMz,"
    " IsolationWidth, CollisionEnergy);";

// All six schemas in one script, with no rows; b.sql runs the semicolon-separated statements in
// turn.
std::string all_tables() {
  return std::string(kPrecursors) + kPrmTargets + kPasefInfo + kPrmInfo + kDiaInfo + kDiaWindows;
}

// Opens the bundle or throws with the reader's message, so a test that cannot open fails at once
// instead of working on an error value; the reader is then moved out of the result.
reader::Reader open(const TempBundle& b) {
  auto r = reader::Reader::open(b.path());
  if (!r) throw std::runtime_error("open failed: " + r.error().message());
  return std::move(*r);
}

// The message of a failed result, or "ok".
template <class R>
std::string outcome(const R& result) {
  // Gives one string to compare, so the failure tests can assert the exact error text with
  // EXPECT_EQ.
  return result ? std::string("ok") : result.error().message();
}

// ---------------------------------------------------------------------------
// Nothing to find: every operation answers absent or an empty list, for a
// missing table as for a table without the row asked for.

struct NothingCase {
  // Becomes the test's name suffix.
  const char* name;
  // SQL script run on the bundle before the reader opens it; a std::string because several setups
  // are built by concatenation.
  std::string setup;
};

class NothingFound : public ::testing::TestWithParam<NothingCase> {};

// Absence is never an error: the single-row lookups and the DIA lookup succeed with an empty
// optional, and the PASEF and PRM lookups succeed with an empty vector.
TEST_P(NothingFound, EveryOperationAnswersNothing) {
  TempBundle b;
  b.sql(GetParam().setup);
  reader::Reader r = open(b);
  // 0, 1 and the largest uint32_t; no setup holds a row for any of them.
  for (uint32_t id : {0u, 1u, 4294967295u}) {
    SCOPED_TRACE(id);
    auto p = r.precursor(id);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_FALSE(p->has_value());
    auto t = r.prm_target(id);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_FALSE(t->has_value());
    auto d = r.dia_windows_for_frame(id);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_FALSE(d->has_value());
    auto prm = r.prm_msms_info_for_frame(id);
    ASSERT_TRUE(prm) << prm.error().message();
    EXPECT_TRUE(prm->empty());
    auto pasef = r.pasef_msms_info_for_frame(id);
    ASSERT_TRUE(pasef) << pasef.error().message();
    EXPECT_TRUE(pasef->empty());
  }
}

// Rows whose first column is 7: present, but never asked for above.
const std::string kRowsForSeven =
    "INSERT INTO Precursors VALUES (7, 1.0, 1.0, NULL, NULL, 1.0, 1.0, 1);"
    "INSERT INTO PrmTargets VALUES (7, 'x', 1.0, 1.0, 1.0, 2, 'd');"
    "INSERT INTO PasefFrameMsMsInfo VALUES (7, 1, 2, 500.0, 2.0, 30.0, 1);"
    "INSERT INTO PrmFrameMsMsInfo VALUES (7, 1, 2, 500.0, 2.0, 30.0, 1);"
    "INSERT INTO DiaFrameMsMsInfo VALUES (7, 1);"
    "INSERT INTO DiaFrameMsMsWindows VALUES (1, 1, 2, 500.0, 25.0, 30.0);";

// Tables whose names differ from the expected ones only in letter case, and
// views with the expected names: SQL would find both, but neither is a table
// of that exact name.
const std::string kLookalikes =
    "CREATE TABLE precursors (Id, LargestPeakMz, AverageMz, MonoisotopicMz, Charge, ScanNumber,"
    " Intensity, Parent);"
    "INSERT INTO precursors VALUES (1, 1.0, 1.0, NULL, NULL, 1.0, 1.0, 1);"
    "INSERT INTO precursors VALUES (0, 1.0, 1.0, NULL, NULL, 1.0, 1.0, 1);"
    "CREATE TABLE pasefframemsmsinfo (Frame, ScanNumBegin, ScanNumEnd, IsolationMz,"
    " IsolationWidth, CollisionEnergy, Precursor);"
    "INSERT INTO pasefframemsmsinfo VALUES (1, 1, 2, 500.0, 2.0, 30.0, 1);"
    "CREATE VIEW PrmTargets AS SELECT 1 AS Id, 'x' AS ExternalId, 1.0 AS Time, 1.0 AS OneOverK0,"
    " 1.0 AS MonoisotopicMz, 2 AS Charge, 'd' AS Description;"
    "CREATE VIEW PrmFrameMsMsInfo AS SELECT 1 AS Frame, 1 AS ScanNumBegin, 2 AS ScanNumEnd,"
    " 500.0 AS IsolationMz, 2.0 AS IsolationWidth, 30.0 AS CollisionEnergy, 1 AS Target;"
    "CREATE VIEW DiaFrameMsMsInfo AS SELECT 1 AS Frame, 1 AS WindowGroup;";

// Four setups: no tables, the six tables empty, rows only for id 7, and lookalikes. In the
// lookalike setup the lowercase tables and the views hold rows for ids 0 and 1, so a query that
// reached them would find something; an empty answer shows none of them was read.
INSTANTIATE_TEST_SUITE_P(
    Tables, NothingFound,
    ::testing::Values(NothingCase{"NoTables", ""}, NothingCase{"EmptyTables", all_tables()},
                      NothingCase{"OtherIdsOnly", all_tables() + kRowsForSeven},
                      NothingCase{"LookalikeNames", kLookalikes}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Row mapping.

TEST(Precursor, MapsEveryColumnWithItsNullAndLowBitRules) {
  // Ids 1 to 4 cover the column mapping, NULLs, integers in real columns and integers wider than
  // 32 bits; the row with id -1 tests how the largest id is bound.
  TempBundle b;
  b.sql(std::string(kPrecursors) +
        "INSERT INTO Precursors VALUES (1, 650.25, 650.75, 649.5, 2, 412.5, 12345.0, 10);"
        // NULL monoisotopic m/z and charge; integers where floats are read.
        "INSERT INTO Precursors VALUES (2, 600, 601, NULL, NULL, 300, 7, 11);"
        // Charge and Parent keep their low 32 bits.
        "INSERT INTO Precursors VALUES (3, 1.0, 1.0, 1.0, -1, 1.0, 1.0, -1);"
        "INSERT INTO Precursors VALUES (4, 1.0, 1.0, 1.0, 4294967299, 1.0, 1.0, 4294967303);"
        // The highest id is bound as itself, not as -1.
        "INSERT INTO Precursors VALUES (-1, 1.0, 1.0, 1.0, 1, 1.0, 1.0, 1);");
  reader::Reader r = open(b);

  auto p1 = r.precursor(1);
  // Both must hold: the call succeeded, and it found a row.
  ASSERT_TRUE(p1 && *p1);
  const types::Precursor& a = **p1;
  EXPECT_EQ(a.id, 1u);
  EXPECT_EQ(a.largest_peak_mz, 650.25);
  EXPECT_EQ(a.average_mz, 650.75);
  EXPECT_EQ(a.monoisotopic_mz, std::optional<double>(649.5));
  EXPECT_EQ(a.charge, std::optional<uint32_t>(2));
  EXPECT_EQ(a.scan_number, 412.5);
  EXPECT_EQ(a.intensity, 12345.0);
  EXPECT_EQ(a.parent_frame_id, 10u);

  // Integers stored where reals are read come back as the same double, and NULL in the two
  // optional columns gives an empty optional.
  auto p2 = r.precursor(2);
  ASSERT_TRUE(p2 && *p2);
  EXPECT_EQ((*p2)->largest_peak_mz, 600.0);
  EXPECT_EQ((*p2)->scan_number, 300.0);
  EXPECT_FALSE((*p2)->monoisotopic_mz.has_value());
  EXPECT_FALSE((*p2)->charge.has_value());

  // -1 is stored as a 64-bit integer; keeping its low 32 bits gives 4294967295 for both Charge and
  // Parent.
  auto p3 = r.precursor(3);
  ASSERT_TRUE(p3 && *p3);
  EXPECT_EQ((*p3)->charge, std::optional<uint32_t>(4294967295u));
  EXPECT_EQ((*p3)->parent_frame_id, 4294967295u);

  // 4294967299 is 2^32 + 3 and 4294967303 is 2^32 + 7, so the low 32 bits give 3 and 7 rather than
  // a range error.
  auto p4 = r.precursor(4);
  ASSERT_TRUE(p4 && *p4);
  EXPECT_EQ((*p4)->charge, std::optional<uint32_t>(3));
  EXPECT_EQ((*p4)->parent_frame_id, 7u);

  // A row with Id -1 exists, but asking for 4294967295 finds nothing: the id is bound as that
  // positive integer, which SQL does not equate with -1.
  auto top = r.precursor(4294967295u);
  ASSERT_TRUE(top) << top.error().message();
  EXPECT_FALSE(top->has_value());
}

// Two rows share id 5 and the second has a NULL Parent, which PrecursorNullParent below shows is
// an error when read; success with Parent 20 proves the lookup stops at the first row.
TEST(Precursor, FirstRowWinsAndLaterRowsAreNotRead) {
  TempBundle b;
  b.sql(std::string(kPrecursors) +
        "INSERT INTO Precursors VALUES (5, 1.5, 1.5, NULL, 3, 1.0, 1.0, 20);"
        "INSERT INTO Precursors VALUES (5, NULL, NULL, NULL, NULL, NULL, NULL, NULL);");
  reader::Reader r = open(b);
  auto p = r.precursor(5);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(p->has_value());
  EXPECT_EQ((*p)->parent_frame_id, 20u);
}

// In row 2, NULL text columns read as empty strings rather than failing, the integer Time reads as
// 10.0, and Charge -1 keeps its low 32 bits as in Precursor. Charge is not optional here, so a
// NULL fails (PrmTargetNullCharge).
TEST(PrmTarget, MapsEveryColumnNullTextsAreEmpty) {
  TempBundle b;
  b.sql(std::string(kPrmTargets) +
        "INSERT INTO PrmTargets VALUES (1, 'PEPTIDE_2+', 1234.5, 0.95, 785.8421, 2, 'target a');"
        "INSERT INTO PrmTargets VALUES (2, NULL, 10, 1, 500, -1, NULL);");
  reader::Reader r = open(b);

  auto t1 = r.prm_target(1);
  ASSERT_TRUE(t1 && *t1);
  EXPECT_EQ((*t1)->id, 1u);
  EXPECT_EQ((*t1)->external_id, "PEPTIDE_2+");
  EXPECT_EQ((*t1)->time, 1234.5);
  EXPECT_EQ((*t1)->one_over_k0, 0.95);
  EXPECT_EQ((*t1)->monoisotopic_mz, 785.8421);
  EXPECT_EQ((*t1)->charge, 2u);
  EXPECT_EQ((*t1)->description, "target a");

  auto t2 = r.prm_target(2);
  ASSERT_TRUE(t2 && *t2);
  EXPECT_EQ((*t2)->external_id, "");
  EXPECT_EQ((*t2)->description, "");
  EXPECT_EQ((*t2)->time, 10.0);
  EXPECT_EQ((*t2)->charge, 4294967295u);
}

// Rows inserted with ScanNumBegin 300, 100, 200, mixed with rows of another
// frame or group, come back in ascending ScanNumBegin.
TEST(MsMsInfo, PasefRowsOfTheFrameInAscendingScanOrder) {
  // Frame 3's row is excluded. The stored Precursor values keep their low 32 bits: -2 gives
  // 4294967294, and 4294967298 (2^32 + 2) gives 2; the integers 30 and 3 read as 30.0 and 3.0.
  TempBundle b;
  b.sql(std::string(kPasefInfo) +
        "INSERT INTO PasefFrameMsMsInfo VALUES (2, 300, 320, 700.5, 2.0, 35.0, 3);"
        "INSERT INTO PasefFrameMsMsInfo VALUES (3, 150, 170, 999.0, 3.0, 40.0, 9);"
        "INSERT INTO PasefFrameMsMsInfo VALUES (2, 100, 120, 500.25, 2.0, 30, -2);"
        "INSERT INTO PasefFrameMsMsInfo VALUES (2, 200, 220, 600.0, 3, 32.5, 4294967298);");
  reader::Reader r = open(b);
  auto rows = r.pasef_msms_info_for_frame(2);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 3u);
  const types::PasefMsMsInfo& first = (*rows)[0];
  EXPECT_EQ(first.frame_id, 2u);
  EXPECT_EQ(first.scan_num_begin, 100u);
  EXPECT_EQ(first.scan_num_end, 120u);
  EXPECT_EQ(first.isolation_mz, 500.25);
  EXPECT_EQ(first.isolation_width, 2.0);
  EXPECT_EQ(first.collision_energy, 30.0);
  EXPECT_EQ(first.precursor_id, 4294967294u);
  EXPECT_EQ((*rows)[1].scan_num_begin, 200u);
  EXPECT_EQ((*rows)[1].isolation_width, 3.0);
  EXPECT_EQ((*rows)[1].precursor_id, 2u);
  EXPECT_EQ((*rows)[2].scan_num_begin, 300u);
  EXPECT_EQ((*rows)[2].precursor_id, 3u);
}

// The frame-5 row is excluded, and Target values follow their rows through the sort: begin 100
// carries -1, read as 4294967295, then 200 carries 11 and 300 carries 12.
TEST(MsMsInfo, PrmRowsOfTheFrameInAscendingScanOrder) {
  TempBundle b;
  b.sql(std::string(kPrmInfo) +
        "INSERT INTO PrmFrameMsMsInfo VALUES (4, 300, 330, 800.0, 1.5, 25.0, 12);"
        "INSERT INTO PrmFrameMsMsInfo VALUES (4, 100, 130, 400.0, 1.5, 20.0, -1);"
        "INSERT INTO PrmFrameMsMsInfo VALUES (5, 50, 60, 1.0, 1.0, 1.0, 1);"
        "INSERT INTO PrmFrameMsMsInfo VALUES (4, 200, 230, 600.0, 1.5, 22.0, 11);");
  reader::Reader r = open(b);
  auto rows = r.prm_msms_info_for_frame(4);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 3u);
  std::vector<uint32_t> begins, targets;
  for (const auto& row : *rows) {
    EXPECT_EQ(row.frame_id, 4u);
    begins.push_back(row.scan_num_begin);
    targets.push_back(row.target_id);
  }
  EXPECT_EQ(begins, (std::vector<uint32_t>{100, 200, 300}));
  EXPECT_EQ(targets, (std::vector<uint32_t>{4294967295u, 11, 12}));
  EXPECT_EQ((*rows)[0].scan_num_end, 130u);
  EXPECT_EQ((*rows)[0].isolation_mz, 400.0);
  EXPECT_EQ((*rows)[0].isolation_width, 1.5);
  EXPECT_EQ((*rows)[0].collision_energy, 20.0);
}

// Frame 8 resolves to group 2, whose three windows come back sorted while group 1's window is
// excluded. Frame 9 has an info row but its group 3 has no windows, so the result is present with
// an empty list, unlike a frame with no info row, which gives an empty optional.
TEST(DiaWindows, WindowsOfTheFramesGroupInAscendingScanOrder) {
  TempBundle b;
  b.sql(std::string(kDiaInfo) + kDiaWindows +
        "INSERT INTO DiaFrameMsMsInfo VALUES (8, 2);"
        "INSERT INTO DiaFrameMsMsInfo VALUES (9, 3);"  // a group without windows
        "INSERT INTO DiaFrameMsMsWindows VALUES (2, 300, 399, 900.0, 25.0, 45.0);"
        "INSERT INTO DiaFrameMsMsWindows VALUES (1, 0, 99, 1.0, 1.0, 1.0);"
        "INSERT INTO DiaFrameMsMsWindows VALUES (2, 100, 199, 500.0, 25, 35.0);"
        "INSERT INTO DiaFrameMsMsWindows VALUES (2, 200, 299, 700.0, 25.0, 40.0);");
  reader::Reader r = open(b);

  auto d = r.dia_windows_for_frame(8);
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_TRUE(d->has_value());
  EXPECT_EQ((*d)->frame_id, 8u);
  EXPECT_EQ((*d)->window_group, 2u);
  ASSERT_EQ((*d)->windows.size(), 3u);
  std::vector<uint32_t> begins;
  for (const auto& w : (*d)->windows) {
    EXPECT_EQ(w.window_group, 2u);
    begins.push_back(w.scan_num_begin);
  }
  EXPECT_EQ(begins, (std::vector<uint32_t>{100, 200, 300}));
  const types::DiaWindow& w0 = (*d)->windows[0];
  EXPECT_EQ(w0.scan_num_end, 199u);
  EXPECT_EQ(w0.isolation_mz, 500.0);
  // Stored as the integer 25, read as 25.0.
  EXPECT_EQ(w0.isolation_width, 25.0);
  EXPECT_EQ(w0.collision_energy, 35.0);

  auto empty = r.dia_windows_for_frame(9);
  ASSERT_TRUE(empty) << empty.error().message();
  ASSERT_TRUE(empty->has_value());
  EXPECT_EQ((*empty)->frame_id, 9u);
  EXPECT_EQ((*empty)->window_group, 3u);
  EXPECT_TRUE((*empty)->windows.empty());
}

// Ids are bound as integers: a row whose id is stored as the text '7' does
// not match 7.
TEST(Binding, IdsAreBoundAsIntegers) {
  // The columns have no declared type, so '7' stays text, and SQL does not consider text equal to
  // the integer 7; every lookup succeeds and finds nothing. DiaFrameMsMsWindows exists but is
  // empty.
  TempBundle b;
  b.sql(all_tables() +
        "INSERT INTO Precursors VALUES ('7', 1.0, 1.0, NULL, NULL, 1.0, 1.0, 1);"
        "INSERT INTO PrmTargets VALUES ('7', 'x', 1.0, 1.0, 1.0, 2, 'd');"
        "INSERT INTO PasefFrameMsMsInfo VALUES ('7', 1, 2, 500.0, 2.0, 30.0, 1);"
        "INSERT INTO PrmFrameMsMsInfo VALUES ('7', 1, 2, 500.0, 2.0, 30.0, 1);"
        "INSERT INTO DiaFrameMsMsInfo VALUES ('7', 1);");
  reader::Reader r = open(b);
  EXPECT_EQ(outcome(r.precursor(7)), "ok");
  EXPECT_FALSE(r.precursor(7)->has_value());
  EXPECT_FALSE(r.prm_target(7)->has_value());
  EXPECT_TRUE(r.pasef_msms_info_for_frame(7)->empty());
  EXPECT_TRUE(r.prm_msms_info_for_frame(7)->empty());
  EXPECT_FALSE(r.dia_windows_for_frame(7)->has_value());
}

// ---------------------------------------------------------------------------
// Failures: the exact message, and a reader that still answers afterwards.

enum class Op { Precursor, PrmTarget, Dia, Prm, Pasef };

// Runs one of the five table queries and reduces its result to outcome's string, so a failure case
// can name the query as an Op; the final return is reached only for a value outside the five
// enumerators.
std::string run(const reader::Reader& r, Op op, uint32_t id) {
  switch (op) {
    case Op::Precursor:
      return outcome(r.precursor(id));
    case Op::PrmTarget:
      return outcome(r.prm_target(id));
    case Op::Dia:
      return outcome(r.dia_windows_for_frame(id));
    case Op::Prm:
      return outcome(r.prm_msms_info_for_frame(id));
    case Op::Pasef:
      return outcome(r.pasef_msms_info_for_frame(id));
  }
  return "unreachable";
}

// name becomes the test name, setup is the SQL run first, op and id choose the call, and message
// is the exact text outcome must return.
struct FailureCase {
  const char* name;
  std::string setup;
  Op op;
  uint32_t id;
  const char* message;
};

class TableFailure : public ::testing::TestWithParam<FailureCase> {};

// Each case breaks one table, then checks that the error text is exact, that repeating the call
// fails the same way, and that other queries and metadata still succeed on the same reader.
TEST_P(TableFailure, ExactMessageAndReaderStaysUsable) {
  const FailureCase& c = GetParam();
  TempBundle b;
  b.sql(c.setup);
  // A healthy table beside the broken one, to show the reader still answers.
  b.sql(
      "CREATE TABLE IF NOT EXISTS PrmTargets (Id, ExternalId, Time, OneOverK0, MonoisotopicMz,"
      " Charge, Description);"
      "INSERT INTO PrmTargets VALUES (4000000000, 'ok', 1.0, 1.0, 1.0, 1, 'ok');");
  // If the setup created PrmTargets itself, CREATE TABLE IF NOT EXISTS kept it, so the good row
  // sits beside the broken id 1 row in the same table.
  reader::Reader r = open(b);
  EXPECT_EQ(run(r, c.op, c.id), c.message);
  // The same call fails the same way again; other calls still work.
  EXPECT_EQ(run(r, c.op, c.id), c.message);
  // 4000000000 exceeds the 32-bit signed range, so this also checks that a large id is bound as
  // its unsigned value.
  auto t = r.prm_target(4000000000u);
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_TRUE(t->has_value());
  EXPECT_EQ((*t)->external_id, "ok");
  // A metadata query still succeeds after the failed table query.
  EXPECT_TRUE(r.metadata().has_value());
}

// Joins a CREATE statement with its INSERTs into one script.
std::string with(const char* create, const std::string& inserts) { return create + inserts; }

// The messages show the reader's rules: every error is prefixed with sqlite:; a wrong storage
// class names the class, the column's position in the query and its name; a scan number or window
// group outside 0 to 4294967295 is a range error giving the value and position, unlike Precursor's
// Charge and Parent, which keep their low 32 bits; a missing table or column, or text that is not
// valid UTF-8, is reported too; and one bad row fails the whole list.
INSTANTIATE_TEST_SUITE_P(
    Tables, TableFailure,
    ::testing::Values(
        FailureCase{"PrecursorMissingColumn",
                    "CREATE TABLE Precursors (Id, LargestPeakMz, AverageMz, MonoisotopicMz, Charge,"
                    " ScanNumber, Intensity);",
                    Op::Precursor, 1, "sqlite: no such column: Parent"},
        FailureCase{"PrecursorNullParent",
                    with(kPrecursors,
                         "INSERT INTO Precursors VALUES (1, 1.0, 1.0, 1.0, 2, 1.0, 1.0, NULL);"),
                    Op::Precursor, 1, "sqlite: Invalid column type Null at index: 7, name: Parent"},
        // 5.0 = 5 in SQL, so the row matches and its id is of the wrong class.
        FailureCase{"PrecursorRealId",
                    with(kPrecursors,
                         "INSERT INTO Precursors VALUES (5.0, 1.0, 1.0, 1.0, 2, 1.0, 1.0, 1);"),
                    Op::Precursor, 5, "sqlite: Invalid column type Real at index: 0, name: Id"},
        FailureCase{"PrecursorTextMz",
                    with(kPrecursors,
                         "INSERT INTO Precursors VALUES (1, '650.3', 1.0, 1.0, 2, 1.0, 1.0, 1);"),
                    Op::Precursor, 1,
                    "sqlite: Invalid column type Text at index: 1, name: LargestPeakMz"},
        FailureCase{"PrecursorRealCharge",
                    with(kPrecursors,
                         "INSERT INTO Precursors VALUES (1, 1.0, 1.0, 1.0, 2.0, 1.0, 1.0, 1);"),
                    Op::Precursor, 1, "sqlite: Invalid column type Real at index: 4, name: Charge"},
        FailureCase{
            "PrmTargetNullCharge",
            with(kPrmTargets, "INSERT INTO PrmTargets VALUES (1, 'a', 1.0, 1.0, 1.0, NULL, 'd');"),
            Op::PrmTarget, 1, "sqlite: Invalid column type Null at index: 5, name: Charge"},
        FailureCase{
            "PrmTargetBlobExternalId",
            with(kPrmTargets, "INSERT INTO PrmTargets VALUES (1, X'6162', 1.0, 1.0, 1.0, 2, 'd');"),
            Op::PrmTarget, 1, "sqlite: Invalid column type Blob at index: 1, name: ExternalId"},
        FailureCase{"PrmTargetInvalidUtf8",
                    with(kPrmTargets,
                         "INSERT INTO PrmTargets VALUES (1, 'a', 1.0, 1.0, 1.0, 2,"
                         " CAST(X'61FF' AS TEXT));"),
                    Op::PrmTarget, 1,
                    "sqlite: invalid utf-8 sequence of 1 bytes from index 1 at index 6"},
        FailureCase{"DiaGroupOutOfRange",
                    with(kDiaInfo, "INSERT INTO DiaFrameMsMsInfo VALUES (1, -1);"), Op::Dia, 1,
                    "sqlite: Integer -1 out of range at index 0"},
        FailureCase{"DiaGroupText", with(kDiaInfo, "INSERT INTO DiaFrameMsMsInfo VALUES (1, '2');"),
                    Op::Dia, 1, "sqlite: Invalid column type Text at index: 0, name: WindowGroup"},
        FailureCase{"DiaInfoMissingColumn", "CREATE TABLE DiaFrameMsMsInfo (Frame);", Op::Dia, 1,
                    "sqlite: no such column: WindowGroup"},
        // Only DiaFrameMsMsInfo is looked up; its windows table is then required.
        FailureCase{"DiaWindowsTableMissing",
                    with(kDiaInfo, "INSERT INTO DiaFrameMsMsInfo VALUES (1, 2);"), Op::Dia, 1,
                    "sqlite: no such table: DiaFrameMsMsWindows"},
        FailureCase{"DiaWindowsMissingColumn",
                    with(kDiaInfo,
                         "INSERT INTO DiaFrameMsMsInfo VALUES (1, 2);"
                         "CREATE TABLE DiaFrameMsMsWindows (WindowGroup, ScanNumBegin, ScanNumEnd,"
                         " IsolationMz, CollisionEnergy);"),
                    Op::Dia, 1, "sqlite: no such column: IsolationWidth"},
        FailureCase{"DiaWindowScanTooLarge",
                    with(kDiaInfo, "INSERT INTO DiaFrameMsMsInfo VALUES (1, 2);" +
                                       with(kDiaWindows,
                                            "INSERT INTO DiaFrameMsMsWindows VALUES"
                                            " (2, 4294967296, 5, 1.0, 1.0, 1.0);")),
                    Op::Dia, 1, "sqlite: Integer 4294967296 out of range at index 1"},
        FailureCase{
            "PasefNegativeScanBegin",
            with(kPasefInfo, "INSERT INTO PasefFrameMsMsInfo VALUES (1, -1, 5, 1.0, 1.0, 1.0, 1);"),
            Op::Pasef, 1, "sqlite: Integer -1 out of range at index 1"},
        FailureCase{"PasefScanEndTooLarge",
                    with(kPasefInfo,
                         "INSERT INTO PasefFrameMsMsInfo VALUES"
                         " (1, 1, 4294967296, 1.0, 1.0, 1.0, 1);"),
                    Op::Pasef, 1, "sqlite: Integer 4294967296 out of range at index 2"},
        FailureCase{"PasefRealFrame",
                    with(kPasefInfo,
                         "INSERT INTO PasefFrameMsMsInfo VALUES (1.0, 1, 2, 1.0, 1.0, 1.0, 1);"),
                    Op::Pasef, 1, "sqlite: Invalid column type Real at index: 0, name: Frame"},
        FailureCase{"PasefNullScanBegin",
                    with(kPasefInfo,
                         "INSERT INTO PasefFrameMsMsInfo VALUES (1, NULL, 2, 1.0, 1.0, 1.0, 1);"),
                    Op::Pasef, 1,
                    "sqlite: Invalid column type Null at index: 1, name: ScanNumBegin"},
        // A good first row does not make a partial list.
        FailureCase{"PasefSecondRowNullMz",
                    with(kPasefInfo,
                         "INSERT INTO PasefFrameMsMsInfo VALUES (1, 100, 2, 1.0, 1.0, 1.0, 1);"
                         "INSERT INTO PasefFrameMsMsInfo VALUES (1, 200, 2, NULL, 1.0, 1.0, 1);"),
                    Op::Pasef, 1,
                    "sqlite: Invalid column type Null at index: 3, name: IsolationMz"},
        FailureCase{"PasefNullPrecursor",
                    with(kPasefInfo,
                         "INSERT INTO PasefFrameMsMsInfo VALUES (1, 1, 2, 1.0, 1.0, 1.0, NULL);"),
                    Op::Pasef, 1, "sqlite: Invalid column type Null at index: 6, name: Precursor"},
        FailureCase{
            "PrmNullTarget",
            with(kPrmInfo, "INSERT INTO PrmFrameMsMsInfo VALUES (1, 1, 2, 1.0, 1.0, 1.0, NULL);"),
            Op::Prm, 1, "sqlite: Invalid column type Null at index: 6, name: Target"},
        FailureCase{
            "PrmTextWidth",
            with(kPrmInfo, "INSERT INTO PrmFrameMsMsInfo VALUES (1, 1, 2, 1.0, 'wide', 1.0, 1);"),
            Op::Prm, 1, "sqlite: Invalid column type Text at index: 4, name: IsolationWidth"},
        FailureCase{"PrmMissingColumn",
                    "CREATE TABLE PrmFrameMsMsInfo (Frame, ScanNumBegin, ScanNumEnd, IsolationMz,"
                    " IsolationWidth, Target);",
                    Op::Prm, 1, "sqlite: no such column: CollisionEnergy"}),
    [](const auto& info) { return std::string(info.param.name); });

// Once the connection lock is poisoned, each of the five queries fails with the same fixed
// message, even though every table exists and is well formed.
TEST(TableLock, PoisonedLockFailsEveryOperation) {
  TempBundle b;
  b.sql(all_tables());
  reader::Reader r = open(b);
  r.poison_connection_lock_for_testing();
  for (Op op : {Op::Precursor, Op::PrmTarget, Op::Dia, Op::Prm, Op::Pasef}) {
    EXPECT_EQ(run(r, op, 1), "internal sqlite connection lock poisoned by a prior panic");
  }
}

}  // namespace
