// The Frames table: row mapping, storage-class rules and the two queries.
#include <gtest/gtest.h>

#include <cmath>

#include "bundle_fixture.hpp"
#include "reader.hpp"

namespace {

using testing_bundle::TempBundle;

// The columns carry no declared types, so SQLite keeps each value in the storage class of its
// literal. That is how the tests below feed Integer, Real, Text, Blob or Null into any column. The
// row helper takes its values in this column order.
constexpr const char* kFramesTable =
    "CREATE TABLE Frames (Id, Time, Polarity, ScanMode, MsMsType, TimsId, MaxIntensity, "
    "SummedIntensities, NumScans, NumPeaks, MzCalibration, AccumulationTime);";

// Columns in the order of kFramesTable.
std::string row(const std::string& values) { return "INSERT INTO Frames VALUES (" + values + ");"; }

// Uses EXPECT_TRUE rather than ASSERT_TRUE because gtest's ASSERT macros return from the enclosing
// function, so they only work in functions that return void. A failed open is reported with the
// reader's own message.
reader::Reader open(const TempBundle& b) {
  auto r = reader::Reader::open(b.path());
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return std::move(*r);
}

// Row 1 fills every column; row 2 leaves the nullable ones NULL. A NULL ScanMode or MsMsType reads
// as 0, and a NULL MzCalibration reads as 1. A NULL AccumulationTime, SummedIntensities or
// MaxIntensity reads as an empty optional.
TEST(Frames, MapsEveryColumnWithDefaultsForNulls) {
  TempBundle b;
  b.sql(kFramesTable);
  b.sql(row("1, 0.5, '+', 8, 0, 16, 900, 12345, 927, 20311, 2, 100.0"));
  b.sql(row("2, 60, '-', NULL, NULL, 0, NULL, NULL, 10, 0, NULL, NULL"));
  auto r = open(b);

  auto full = r.frame(1);
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->id, 1u);
  EXPECT_EQ(full->time, 0.5);
  EXPECT_EQ(full->num_scans, 927u);
  EXPECT_EQ(full->num_peaks, 20311u);
  EXPECT_EQ(full->tims_id, 16u);
  EXPECT_EQ(full->polarity_symbol, "+");
  EXPECT_EQ(full->scan_mode, 8u);
  EXPECT_EQ(full->msms_type, 0u);
  EXPECT_EQ(full->mz_calibration_id, 2u);
  EXPECT_EQ(full->accumulation_time, std::optional<double>(100.0));
  EXPECT_EQ(full->summed_intensities, std::optional<uint64_t>(12345));
  EXPECT_EQ(full->max_intensity, std::optional<uint64_t>(900));

  auto nulls = r.frame(2);
  ASSERT_TRUE(nulls) << nulls.error().message();
  EXPECT_EQ(nulls->time, 60.0);  // stored as INTEGER
  EXPECT_EQ(nulls->polarity_symbol, "-");
  EXPECT_EQ(nulls->scan_mode, 0u);
  EXPECT_EQ(nulls->msms_type, 0u);
  EXPECT_EQ(nulls->mz_calibration_id, 1u);
  EXPECT_FALSE(nulls->accumulation_time);
  EXPECT_FALSE(nulls->summed_intensities);
  EXPECT_FALSE(nulls->max_intensity);
}

// These fields are not range-checked but cut or reinterpreted. ScanMode -1 keeps its low 32 bits,
// 4294967295. MsMsType 4294967297 (2^32 + 1) becomes 1, and MzCalibration 4294967298 becomes 2.
// TimsId -8, MaxIntensity -1 and SummedIntensities -2 are read bit for bit as 64-bit unsigned
// values: UINT64_MAX - 7, UINT64_MAX and UINT64_MAX - 1. Integer 7 in AccumulationTime reads as
// 7.0, and a Text polarity such as 'x' is kept as given.
TEST(Frames, LowBitsAndBitForBitFieldsWrap) {
  TempBundle b;
  b.sql(kFramesTable);
  b.sql(row("1, 1.0, 'x', -1, 4294967297, -8, -1, -2, 1, 1, 4294967298, 7"));
  auto r = open(b);
  auto f = r.frame(1);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->polarity_symbol, "x");
  EXPECT_EQ(f->scan_mode, 4294967295u);
  EXPECT_EQ(f->msms_type, 1u);
  EXPECT_EQ(f->mz_calibration_id, 2u);
  EXPECT_EQ(f->tims_id, UINT64_MAX - 7);
  EXPECT_EQ(f->max_intensity, std::optional<uint64_t>(UINT64_MAX));
  EXPECT_EQ(f->summed_intensities, std::optional<uint64_t>(UINT64_MAX - 1));
  EXPECT_EQ(f->accumulation_time, std::optional<double>(7.0));
}

// values holds the eleven columns after Id, in table order; message is the exact error text that
// both queries must give.
struct BadRow {
  const char* values;
  const char* message;
};

class FramesBadRow : public ::testing::TestWithParam<BadRow> {};

// Each row breaks one rule; both queries fail with the same message and the
// reader keeps answering afterwards.
TEST_P(FramesBadRow, FailsBothQueriesWithTheColumnsMessage) {
  TempBundle b;
  b.sql(kFramesTable);
  // A valid row 1 lets the end of the test check that frame(1) still succeeds after both failures.
  b.sql(row("1, 1.0, '+', 8, 0, 0, 1, 1, 1, 1, 1, 1.0"));
  b.sql(row(std::string("5, ") + GetParam().values));
  auto r = open(b);
  auto one = r.frame(5);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message(), GetParam().message);
  // The listing fails as a whole because of the one bad row.
  auto all = r.frames();
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message(), GetParam().message);
  auto good = r.frame(1);
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(good->id, 1u);
}

// The indices in the messages follow the reader's query, not the table: Id 0, Time 1, NumScans 2,
// NumPeaks 3, TimsId 4, Polarity 5, ScanMode 6, MsMsType 7, MzCalibration 8, AccumulationTime 9,
// SummedIntensities 10, MaxIntensity 11. NumScans and NumPeaks are range-checked (-1 and 2^32 do
// not fit), and their message names no column. Every other case is a storage class the column
// refuses, such as Real 8.0 for ScanMode or Integer 43 for Polarity.
INSTANTIATE_TEST_SUITE_P(
    Rules, FramesBadRow,
    ::testing::Values(
        BadRow{"1.0, NULL, 8, 0, 0, 1, 1, 1, 1, 1, 1.0",
               "sqlite: Invalid column type Null at index: 5, name: Polarity"},
        BadRow{"1.0, '+', 8, 0, 0, 1, 1, -1, 1, 1, 1.0",
               "sqlite: Integer -1 out of range at index 2"},
        BadRow{"1.0, '+', 8, 0, 0, 1, 1, 1, 4294967296, 1, 1.0",
               "sqlite: Integer 4294967296 out of range at index 3"},
        BadRow{"1.0, '+', 8, 0, NULL, 1, 1, 1, 1, 1, 1.0",
               "sqlite: Invalid column type Null at index: 4, name: TimsId"},
        BadRow{"1.0, '+', 8, 0, 1.5, 1, 1, 1, 1, 1, 1.0",
               "sqlite: Invalid column type Real at index: 4, name: TimsId"},
        BadRow{"'1.0', '+', 8, 0, 0, 1, 1, 1, 1, 1, 1.0",
               "sqlite: Invalid column type Text at index: 1, name: Time"},
        BadRow{"1.0, 43, 8, 0, 0, 1, 1, 1, 1, 1, 1.0",
               "sqlite: Invalid column type Integer at index: 5, name: Polarity"},
        BadRow{"1.0, '+', 8.0, 0, 0, 1, 1, 1, 1, 1, 1.0",
               "sqlite: Invalid column type Real at index: 6, name: ScanMode"},
        BadRow{"1.0, '+', 8, '0', 0, 1, 1, 1, 1, 1, 1.0",
               "sqlite: Invalid column type Text at index: 7, name: MsMsType"},
        BadRow{"1.0, '+', 8, 0, 0, 1, 1, 1, 1, x'01', 1.0",
               "sqlite: Invalid column type Blob at index: 8, name: MzCalibration"},
        BadRow{"1.0, '+', 8, 0, 0, 1, 1, 1, 1, 1, 'fast'",
               "sqlite: Invalid column type Text at index: 9, name: AccumulationTime"},
        BadRow{"1.0, '+', 8, 0, 0, 1, 2.0, 1, 1, 1, 1.0",
               "sqlite: Invalid column type Real at index: 10, name: SummedIntensities"},
        BadRow{"1.0, '+', 8, 0, 0, 'big', 1, 1, 1, 1, 1.0",
               "sqlite: Invalid column type Text at index: 11, name: MaxIntensity"}));

// Rows are inserted as 5, 1, 3 and come back sorted by Id. An absent Id is an error, not an empty
// result.
TEST(Frames, ListsInIdOrderAndFindsNothingForAMissingId) {
  TempBundle b;
  b.sql(kFramesTable);
  for (int id : {5, 1, 3}) {
    b.sql(row(std::to_string(id) + ", 1.0, '+', 8, 0, 0, 1, 1, 1, 1, 1, 1.0"));
  }
  auto r = open(b);
  auto all = r.frames();
  ASSERT_TRUE(all) << all.error().message();
  std::vector<uint32_t> ids;
  for (const auto& f : *all) ids.push_back(f.id);
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 3, 5}));

  auto missing = r.frame(0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "sqlite: Query returned no rows");
}

// The last bundle lacks AccumulationTime and holds no rows. frame(1) therefore fails on the
// missing column itself, not on a missing row.
TEST(Frames, EmptyTableMissingTableAndMissingColumn) {
  TempBundle b;
  auto r = open(b);
  auto no_table = r.frames();
  ASSERT_FALSE(no_table);
  EXPECT_EQ(no_table.error().message(), "sqlite: no such table: Frames");

  b.sql(kFramesTable);
  auto r2 = open(b);
  auto empty = r2.frames();
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());

  TempBundle c;
  c.sql(
      "CREATE TABLE Frames (Id, Time, Polarity, ScanMode, MsMsType, TimsId, MaxIntensity, "
      "SummedIntensities, NumScans, NumPeaks, MzCalibration);");
  auto r3 = open(c);
  auto no_column = r3.frame(1);
  ASSERT_FALSE(no_column);
  EXPECT_EQ(no_column.error().message(), "sqlite: no such column: AccumulationTime");
}

// After poisoning, both queries fail with the LockPoisoned kind. The same reader gives that result
// for the listing and for the single-frame lookup.
TEST(Frames, PoisonedConnectionLockFailsBothQueries) {
  TempBundle b;
  b.sql(kFramesTable);
  auto r = open(b);
  r.poison_connection_lock_for_testing();
  auto all = r.frames();
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().kind(), error::Kind::LockPoisoned);
  auto one = r.frame(1);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message(), "internal sqlite connection lock poisoned by a prior panic");
}

}  // namespace
