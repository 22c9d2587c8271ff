// Chromatograms: TIC and BPC from the Frames table, PRM target traces from
// the decoded PRM frames, and the all-or-nothing failure.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "mzml/mzml.hpp"
#include "test_mzml_bundle.hpp"

namespace {

namespace cct = corvane_core::types;
using mzml_bundle::TestFrame;
using mzml_bundle::TestRun;

constexpr const char* kPrmTables =
    "CREATE TABLE PrmFrameMsMsInfo (Frame INTEGER, ScanNumBegin INTEGER, ScanNumEnd INTEGER, "
    "IsolationMz REAL, IsolationWidth REAL, CollisionEnergy REAL, Target INTEGER);"
    "CREATE TABLE PrmTargets (Id INTEGER PRIMARY KEY, ExternalId TEXT, Time REAL, "
    "OneOverK0 REAL, MonoisotopicMz REAL, Charge INTEGER, Description TEXT);";

struct Collected {
  std::vector<cct::ChromatogramRecord> records;
  std::vector<std::string> errors;
};

Collected collect(const std::string& path) {
  Collected out;
  auto source = mzml::TdfSource::open(path);
  EXPECT_TRUE(source) << source.error().message();
  if (!source) return out;
  // The borrowing source is the one that lists chromatograms.
  auto borrowed = mzml::TdfSource::make(source->reader(), "run.d");
  EXPECT_TRUE(borrowed) << borrowed.error().message();
  if (!borrowed) return out;
  auto it = borrowed->iter_chromatograms();
  while (auto item = it->next()) {
    if (*item) {
      EXPECT_TRUE(out.errors.empty()) << "record after an error";
      out.records.push_back(std::move(**item));
    } else {
      out.errors.push_back(item->error().message());
    }
  }
  return out;
}

std::vector<std::string> ids(const Collected& c) {
  std::vector<std::string> out;
  for (const auto& r : c.records) out.push_back(r.id);
  return out;
}

void add_prm_run(TestRun& run) {
  // 1: MS1 with a summed intensity and no maximum. 2 and 4: PRM frames.
  // 3: PRM frame without rows and with a broken block (never decoded).
  run.add(TestFrame(1, 1.5, 0).with_peaks({{0, 1, 1}}).with_summed(100));
  run.add(
      TestFrame(2, 2.5, 10)
          .with_peaks({{0, 5, 3000000000u}, {2, 5, 3000000000u}, {3, 6, 7}, {5, 6, 8}, {6, 6, 100}})
          .with_summed(16777217));
  run.add(TestFrame(3, 3.5, 10).broken_block());
  run.add(TestFrame(4, 4.5, 10).with_peaks({{1, 5, 11}}));
  run.sql(kPrmTables);
  run.sql(
      // Frame 2: target 7 over [0, 3), target 3 over [3, 6) and over the empty
      // [10, 12), target 5 (no PrmTargets row) over [0, 20).
      "INSERT INTO PrmFrameMsMsInfo VALUES (2, 0, 3, 700.0, 2.0, 30.0, 7),"
      " (2, 3, 6, 300.0, 2.0, 30.0, 3), (2, 10, 12, 300.0, 2.0, 30.0, 3),"
      " (2, 0, 20, 500.0, 2.0, 30.0, 5), (4, 0, 3, 700.0, 2.0, 30.0, 7);"
      "INSERT INTO PrmTargets VALUES (3, 'pep3', 2.0, 1.0, 300.125, 2, NULL),"
      " (7, 'pep7', 2.0, 1.0, 700.25, 3, 'seven');");
}

TEST(MzmlChromatograms, TicAndPrmTargets) {
  TestRun run;
  add_prm_run(run);
  auto c = collect(run.path());
  ASSERT_TRUE(c.errors.empty()) << c.errors[0];
  // No frame has a maximum intensity: no BPC. Target 5 has no row: no record,
  // and target 7's index closes up behind target 3's.
  ASSERT_EQ(ids(c), (std::vector<std::string>{"TIC", "SRM_3", "SRM_7"}));
  for (size_t i = 0; i < c.records.size(); ++i) EXPECT_EQ(c.records[i].index, i);

  const auto& tic = c.records[0];
  EXPECT_EQ(tic.chromatogram_type, (cct::CvTerm{"MS:1000235", "total ion current chromatogram"}));
  EXPECT_EQ(tic.precursor_mz, std::nullopt);
  EXPECT_EQ(tic.product_mz, std::nullopt);
  EXPECT_EQ(tic.time_sec, (std::vector<float>{1.5f, 2.5f}));
  EXPECT_EQ(tic.intensity, (std::vector<float>{100.0f, 16777216.0f}));

  const auto& t3 = c.records[1];
  EXPECT_EQ(t3.chromatogram_type,
            (cct::CvTerm{"MS:1001473", "selected reaction monitoring chromatogram"}));
  EXPECT_EQ(t3.precursor_mz, 300.125);
  EXPECT_EQ(t3.product_mz, std::nullopt);
  // Two rows of one frame: two points at the same time. [3, 6) holds 7 and 8
  // (scan 6 is outside); [10, 12) holds nothing and gives -0.0.
  EXPECT_EQ(t3.time_sec, (std::vector<float>{2.5f, 2.5f}));
  ASSERT_EQ(t3.intensity.size(), 2u);
  EXPECT_EQ(t3.intensity[0], 15.0f);
  EXPECT_EQ(t3.intensity[1], 0.0f);
  EXPECT_TRUE(std::signbit(t3.intensity[1]));

  const auto& t7 = c.records[2];
  EXPECT_EQ(t7.precursor_mz, 700.25);
  EXPECT_EQ(t7.time_sec, (std::vector<float>{2.5f, 4.5f}));
  // Summed in 64 bits before the 32-bit conversion: 6e9 does not wrap.
  EXPECT_EQ(t7.intensity, (std::vector<float>{6e9f, 11.0f}));
}

TEST(MzmlChromatograms, NothingToReport) {
  TestRun run;
  run.add(TestFrame(1, 1.0, 0).with_peaks({{0, 1, 1}}));
  run.add(TestFrame(2, 2.0, 8).with_peaks({{0, 1, 1}}));
  auto c = collect(run.path());
  EXPECT_TRUE(c.records.empty());
  EXPECT_TRUE(c.errors.empty());
}

TEST(MzmlChromatograms, BpcFollowsTic) {
  TestRun run;
  run.add(TestFrame(1, 1.0, 0).with_max(9));
  run.add(TestFrame(2, 2.0, 9).with_summed(20).with_max(10));
  auto c = collect(run.path());
  ASSERT_EQ(ids(c), (std::vector<std::string>{"TIC", "BPC"}));
  EXPECT_EQ(c.records[0].time_sec, std::vector<float>{2.0f});
  EXPECT_EQ(c.records[1].index, 1u);
  EXPECT_EQ(c.records[1].chromatogram_type, (cct::CvTerm{"MS:1000628", "basepeak chromatogram"}));
  EXPECT_EQ(c.records[1].time_sec, (std::vector<float>{1.0f, 2.0f}));
  EXPECT_EQ(c.records[1].intensity, (std::vector<float>{9.0f, 10.0f}));
}

TEST(MzmlChromatograms, FailingPrmFrameGivesOneErrorOnly) {
  TestRun run;
  add_prm_run(run);
  // Frame 3 gets a row, so its broken block has to be decoded.
  run.sql("INSERT INTO PrmFrameMsMsInfo VALUES (3, 0, 3, 700.0, 2.0, 30.0, 7);");
  auto c = collect(run.path());
  EXPECT_TRUE(c.records.empty());
  ASSERT_EQ(c.errors.size(), 1u);
  EXPECT_EQ(c.errors[0].rfind("vendor parser error: corrupt frame 3: frame block at offset ", 0),
            0u)
      << c.errors[0];
}

TEST(MzmlChromatograms, FailingTargetLookupGivesOneErrorOnly) {
  TestRun run;
  add_prm_run(run);
  run.sql("UPDATE PrmTargets SET Charge = NULL WHERE Id = 7;");
  auto c = collect(run.path());
  EXPECT_TRUE(c.records.empty());
  EXPECT_EQ(c.errors, (std::vector<std::string>{
                          "vendor parser error: sqlite: Invalid column type Null at index: 5, "
                          "name: Charge"}));
}

}  // namespace
