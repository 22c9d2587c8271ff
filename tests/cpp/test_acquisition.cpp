// The engine's own reads of the Frames and acquisition tables: which rows it
// takes where the module's records refuse them, and that it refuses the rest
// with the module's message.
#include <gtest/gtest.h>

#include <string>

#include "bundle_fixture.hpp"
#include "engine/acquisition.hpp"
#include "reader.hpp"

namespace {

using testing_bundle::TempBundle;

constexpr const char* kFrames =
    "CREATE TABLE Frames (Id, Time, Polarity, ScanMode, MsMsType, TimsId, MaxIntensity, "
    "SummedIntensities, NumScans, NumPeaks, MzCalibration, AccumulationTime);";

struct FrameCase {
  const char* name;
  const char* tims_id;
  const char* num_scans;
  bool no_data;
  const char* error;  // empty: the row reads
};

class FrameRows : public testing::TestWithParam<FrameCase> {};

// Each case writes one Frames row with Id 1 and MzCalibration 1, varying only TimsId and NumScans.
// The test then checks whether engine::read_frame_rows accepts the row and, if it does, what it
// reports.
TEST_P(FrameRows, TakeOnlyFramesRecordedWithoutData) {
  const FrameCase& c = GetParam();
  TempBundle b;
  // TimsId and NumScans are spliced in as SQL literals, so "NULL" stores a SQL NULL rather than
  // the text NULL.
  b.sql(std::string(kFrames) + "INSERT INTO Frames VALUES (1, 0.5, '+', 8, 0, " + c.tims_id +
        ", 0, 0, " + c.num_scans + ", 0, 1, 100.0);");
  auto rows = engine::read_frame_rows(b.path());
  // A non-empty expected message means the engine must refuse the row. The test then also asks
  // reader::Reader for the frames, so a change to either read's wording fails here.
  if (*c.error) {
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().message(), c.error);
    // The module refuses the row with the same message.
    auto module = reader::Reader::open(b.path());
    // Opening the bundle succeeds even with the bad row; only frames() reports it.
    ASSERT_TRUE(module);
    EXPECT_EQ(module->frames().error().message(), c.error);
    return;
  }
  // Streaming the message into the assertion shows the engine's own text if a row that should read
  // is refused.
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->frames.size(), 1u);
  // Of the two readable cases, only a NULL TimsId with zero scans is flagged as a row without
  // data; TimsId 0 with zero scans is not.
  EXPECT_EQ(rows->no_data[0] != 0, c.no_data);
  // The NULL and the 0 TimsId are both reported as 0.
  EXPECT_EQ(rows->frames[0].tims_id, 0u);
}

// The lambda names each instantiation after FrameCase::name, so a failure reads as
// Cases/FrameRows.NullBlockWithScans. The index and column name are part of the expected text, so
// they must match what the read reports exactly.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameRows,
    testing::Values(FrameCase{"NullBlockNoScans", "NULL", "0", true, ""},
                    FrameCase{"BlockAtZeroNoScans", "0", "0", false, ""},
                    FrameCase{"NullBlockWithScans", "NULL", "5", false,
                              "sqlite: Invalid column type Null at index: 4, name: TimsId"},
                    FrameCase{"NullBlockNullScans", "NULL", "NULL", false,
                              "sqlite: Invalid column type Null at index: 2, name: NumScans"}),
    [](const testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.name); });

// The bundle has only Frames, so no PASEF, PRM or MALDI table exists. read_acquisition_rows must
// return empty lists and imaging false instead of an error.
TEST(AcquisitionRows, AbsentTablesAreEmptyAndNullPrecursorsAreWindows) {
  TempBundle b;
  b.sql(std::string(kFrames));
  auto none = engine::read_acquisition_rows(b.path());
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->pasef.empty() && none->prm.empty() && none->maldi.empty());
  EXPECT_FALSE(none->imaging);

  // The rows go in with ScanNumBegin 30 before 10, so the test can see the reader reorder them.
  b.sql(
      "CREATE TABLE PasefFrameMsMsInfo (Frame, ScanNumBegin, ScanNumEnd, IsolationMz, "
      "IsolationWidth, CollisionEnergy, Precursor);"
      "INSERT INTO PasefFrameMsMsInfo VALUES (2, 30, 40, 600.0, 2.0, 30.0, NULL),"
      " (2, 10, 20, 500.0, 2.0, 25.0, 7);");
  auto rows = engine::read_acquisition_rows(b.path());
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->pasef.size(), 2u);
  // In ScanNumBegin order; the NULL one is a window without a precursor.
  EXPECT_EQ(rows->pasef[0].info.scan_num_begin, 10u);
  EXPECT_TRUE(rows->pasef[0].has_precursor);
  EXPECT_EQ(rows->pasef[0].info.precursor_id, 7u);
  EXPECT_FALSE(rows->pasef[1].has_precursor);
  // Isolation m/z 600 belongs to the row with ScanNumBegin 30, confirming that whole rows were
  // reordered and not just the precursor flag.
  EXPECT_EQ(rows->pasef[1].info.isolation_mz, 600.0);

  // A NULL ScanNumBegin is not tolerated the way a NULL Precursor is: this one extra row fails the
  // whole read.
  b.sql("INSERT INTO PasefFrameMsMsInfo VALUES (3, NULL, 40, 600.0, 2.0, 30.0, 1);");
  auto bad = engine::read_acquisition_rows(b.path());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "sqlite: Invalid column type Null at index: 1, name: ScanNumBegin");
}

// MaldiFrameInfo is created with only six columns. The second row mixes NULLs and a text LaserInfo
// to show how each column's NULL is mapped.
TEST(AcquisitionRows, MaldiSpotsTakeTheColumnsTheTableHas) {
  TempBundle b;
  b.sql(
      "CREATE TABLE MaldiFrameInfo (Frame, SpotName, XIndexPos, YIndexPos, LaserInfo, "
      "LaserShots);"
      "INSERT INTO MaldiFrameInfo VALUES (2, 'R00X012Y003', 12, 3, 4, 200),"
      " (1, NULL, 11, 3, 'MALDI', NULL);");
  auto rows = engine::read_acquisition_rows(b.path());
  ASSERT_TRUE(rows) << rows.error().message();
  // imaging becomes true once MaldiFrameInfo exists.
  EXPECT_TRUE(rows->imaging);
  ASSERT_EQ(rows->maldi.size(), 2u);
  // Rows come back ordered by Frame, so the row inserted second (Frame 1) is maldi[0].
  const engine::MaldiSpot& a = rows->maldi[0];
  const engine::MaldiSpot& c = rows->maldi[1];
  EXPECT_EQ(a.frame_id, 1u);
  EXPECT_EQ(a.x, 11);
  // A NULL SpotName becomes an empty string, while a NULL LaserShots becomes nullopt.
  EXPECT_EQ(a.spot_name, "");
  EXPECT_EQ(a.laser_info, std::optional<std::string>("MALDI"));
  EXPECT_EQ(a.laser_shots, std::nullopt);
  EXPECT_EQ(c.spot_name, "R00X012Y003");
  EXPECT_EQ(c.laser_info, std::optional<std::string>("4"));  // a number read as its text
  EXPECT_EQ(c.laser_shots, std::optional<int64_t>(200));
  EXPECT_EQ(c.region, std::nullopt);  // a column the table lacks
  EXPECT_EQ(c.motor_x, std::nullopt);
}

}  // namespace
