// Spectrum records: peak selection and calibration, record fields, and the
// iterator over a mixed run (MS1, PASEF, DIA, PRM, other frames, a broken
// frame).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "mzml/mzml.hpp"
#include "test_mzml_bundle.hpp"

namespace {

namespace cct = corvane_core::types;
namespace enums = corvane_core::enums;
using mzml_bundle::inv_mobility_of;
using mzml_bundle::mz_of;
using mzml_bundle::TestFrame;
using mzml_bundle::TestRun;

// sqrt(m/z) = 10 + 0.01 * tof; 1/K0 = 1.6 - 0.05 * scan.
calibration::Calibration test_calibration() {
  // Sets the same laws as the comment above on the range model. The helpers mz and im below then
  // compute expected values by hand without calling the calibration code. For example, TOF 100
  // gives (10 + 1)^2 = 121 and scan 4 gives 1.6 - 0.2 = 1.4.
  calibration::Calibration c;
  c.mz.model = calibration::RangeMzModel{10.0, 0.01};
  c.im_intercept = 1.6;
  c.im_slope = -0.05;
  return c;
}

double mz(uint32_t tof) {
  double root = 10.0 + 0.01 * tof;
  return root * root;
}
double im(uint32_t scan) { return 1.6 + -0.05 * scan; }

TEST(MzmlMaterializePeaks, SortsStablyByMzAndSummarises) {
  // Two peaks share TOF 300 (equal m/z): they keep their decoding order,
  // seen through their per-peak mobility. The two largest intensities tie:
  // the lower m/z is the base peak. 16777217 is not a float and rounds.
  const std::vector<types::Peak> peaks = {
      {4, 300, 9}, {1, 500, 16777217}, {2, 100, 16777216}, {7, 300, 2}};
  auto out = mzml::materialize_peaks(peaks, test_calibration(), std::nullopt, std::nullopt);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->mz, (std::vector<double>{mz(100), mz(300), mz(300), mz(500)}));
  // Sorted by m/z the peaks run TOF 100 (scan 2), 300 (scan 4), 300 (scan 7), 500 (scan 1), and
  // the intensities follow that order.
  EXPECT_EQ(out->intensity, (std::vector<float>{16777216.0f, 9.0f, 2.0f, 16777216.0f}));
  ASSERT_TRUE(out->inv_mobility_per_peak);
  EXPECT_EQ(*out->inv_mobility_per_peak,
            (std::vector<float>{static_cast<float>(im(2)), static_cast<float>(im(4)),
                                static_cast<float>(im(7)), static_cast<float>(im(1))}));
  // The total adds the intensities after the float conversion. 16777217 enters as 16777216, so the
  // sum is 33554443, not 33554444.
  EXPECT_EQ(out->total_ion_current, 16777216.0 + 9.0 + 2.0 + 16777216.0);
  EXPECT_EQ(out->base_peak_mz, mz(100));
  EXPECT_EQ(out->base_peak_intensity, 16777216.0);
  EXPECT_EQ(out->low_mz, mz(100));
  EXPECT_EQ(out->high_mz, mz(500));
  // Mean scan (4 + 1 + 2 + 7) / 4 = 3.5, halves away from zero: scan 4.
  EXPECT_EQ(out->inv_mobility, im(4));
}

// Even scans sit at TOF 700 and odd scans at TOF 300. The expected order is every odd scan
// ascending, then every even scan ascending. The per-peak mobility shows which scan each output
// peak came from.
TEST(MzmlMaterializePeaks, EqualMzKeepDecodingOrderInLargeFrames) {
  // Enough peaks that a non-stable sort would reorder equal keys.
  std::vector<types::Peak> peaks;
  for (uint32_t scan = 0; scan < 200; ++scan)
    peaks.push_back({scan, scan % 2 == 0 ? 700u : 300u, 1});
  auto out = mzml::materialize_peaks(peaks, test_calibration(), std::nullopt, std::nullopt);
  ASSERT_TRUE(out);
  std::vector<float> expected;
  for (uint32_t scan = 1; scan < 200; scan += 2) expected.push_back(static_cast<float>(im(scan)));
  for (uint32_t scan = 0; scan < 200; scan += 2) expected.push_back(static_cast<float>(im(scan)));
  EXPECT_EQ(out->inv_mobility_per_peak, expected);
}

// The input lists TOF 200 first, so getting mz(100) shows the base peak is picked from the sorted
// order. The total must be +0.0, not -0.0.
TEST(MzmlMaterializePeaks, AllZeroIntensitiesGiveLowestMzAsBasePeak) {
  const std::vector<types::Peak> peaks = {{0, 200, 0}, {0, 100, 0}};
  auto out = mzml::materialize_peaks(peaks, test_calibration(), std::nullopt, std::nullopt);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->base_peak_mz, mz(100));
  EXPECT_EQ(out->base_peak_intensity, 0.0);
  EXPECT_EQ(out->total_ion_current, 0.0);
  EXPECT_FALSE(std::signbit(out->total_ion_current));
}

// One selection. lower and upper are the scan bounds passed in, with empty meaning unbounded.
// mean_scan is the scan whose 1/K0 the result's mobility must equal.
struct BoundsCase {
  std::optional<uint32_t> lower;
  std::optional<uint32_t> upper;
  std::vector<uint32_t> tofs;  // selected peaks, ascending m/z; empty: nothing
  std::optional<uint32_t> mean_scan;
};

TEST(MzmlMaterializePeaks, ScanBoundsLowerInclusiveUpperExclusive) {
  // Each peak's TOF is ten times its scan, so every surviving TOF names the scan it came from.
  const std::vector<types::Peak> peaks = {{9, 90, 1}, {10, 100, 1}, {11, 110, 1}, {12, 120, 1}};
  const std::vector<BoundsCase> cases = {
      {10, 12, {100, 110}, 11},  // mean 10.5 is taken as 11
      {std::nullopt, 10, {90}, 9},
      {12, std::nullopt, {120}, 12},
      {std::nullopt, std::nullopt, {90, 100, 110, 120}, 11},  // 10.5 again
      {13, 20, {}, std::nullopt},
      {10, 10, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "lower=" << c.lower.value_or(999) << " upper=" << c.upper.value_or(999));
    auto out = mzml::materialize_peaks(peaks, test_calibration(), c.lower, c.upper);
    // An empty selection, such as [13, 20) or the zero-width [10, 10), gives no result at all
    // rather than empty arrays.
    if (c.tofs.empty()) {
      EXPECT_FALSE(out);
      continue;
    }
    ASSERT_TRUE(out);
    std::vector<double> expected;
    for (uint32_t t : c.tofs) expected.push_back(mz(t));
    EXPECT_EQ(out->mz, expected);
    EXPECT_EQ(out->inv_mobility, im(*c.mean_scan));
  }
}

// The summed 500 and max 90 differ from the peak arrays' totals, so a record that took the frame's
// values instead would show it.
types::Frame sample_frame() {
  types::Frame f;
  f.id = 12;
  f.time = 61.25;
  f.polarity_symbol = "+";
  f.accumulation_time = 100.0;
  f.summed_intensities = 500;
  f.max_intensity = 90;
  return f;
}

TEST(MzmlBaseRecord, FillsFieldsFromFrameAndPeaks) {
  mzml::PeakArrays peaks;
  peaks.inv_mobility = 1.1;
  peaks.mz = {100.0, 200.0};
  peaks.intensity = {3.0f, 4.0f};
  peaks.inv_mobility_per_peak = std::vector<float>{1.0f, 1.2f};
  peaks.total_ion_current = 7.0;
  peaks.base_peak_mz = 200.0;
  peaks.base_peak_intensity = 4.0;
  peaks.low_mz = 100.0;
  peaks.high_mz = 200.0;
  auto r = mzml::base_record(5, "frame=12 scan=1", 1, sample_frame(), peaks);

  // The index is the scan number minus one: scan 5 gives index 4.
  EXPECT_EQ(r.index, 4u);
  EXPECT_EQ(r.scan_number, 5u);
  EXPECT_EQ(r.native_id, "frame=12 scan=1");
  EXPECT_EQ(r.ms_level, 1u);
  EXPECT_EQ(r.polarity, enums::Polarity::Positive);
  EXPECT_EQ(r.scan_mode, enums::ScanMode::Centroid);
  EXPECT_EQ(r.analyzer, enums::Analyzer::TOFMS);
  EXPECT_EQ(r.acquisition_event_id, std::nullopt);
  EXPECT_EQ(r.filter, std::nullopt);
  EXPECT_EQ(r.faims_cv, std::nullopt);
  EXPECT_EQ(r.precursor, std::nullopt);
  EXPECT_EQ(r.retention_time_sec, 61.25);
  EXPECT_EQ(r.ion_injection_time_ms, 100.0);
  // The frame's own summaries (500, 90) do not enter the record's totals.
  EXPECT_EQ(r.total_ion_current, 7.0);
  EXPECT_EQ(r.base_peak_mz, 200.0);
  EXPECT_EQ(r.base_peak_intensity, 4.0);
  EXPECT_EQ(r.low_mz, 100.0);
  EXPECT_EQ(r.high_mz, 200.0);
  EXPECT_EQ(r.inv_mobility, 1.1);
  EXPECT_EQ(r.mz, peaks.mz);
  EXPECT_EQ(r.intensity, peaks.intensity);
  EXPECT_EQ(r.inv_mobility_per_peak, peaks.inv_mobility_per_peak);
  // base_record leaves extra empty; the records of the mixed run below do carry the velmora keys.
  EXPECT_TRUE(r.extra.empty());
}

// Only the exact one-character symbols map to a polarity. Empty, doubled, padded or unknown
// symbols give none. With accumulation_time reset, the record has no injection time either.
TEST(MzmlBaseRecord, PolarityFromExactSymbolOnly) {
  const std::vector<std::pair<std::string, std::optional<enums::Polarity>>> cases = {
      {"+", enums::Polarity::Positive},
      {"-", enums::Polarity::Negative},
      {"", std::nullopt},
      {"++", std::nullopt},
      {"+ ", std::nullopt},
      {"x", std::nullopt},
  };
  for (const auto& [symbol, polarity] : cases) {
    auto frame = sample_frame();
    frame.polarity_symbol = symbol;
    frame.accumulation_time.reset();
    auto r = mzml::base_record(1, "n", 1, frame, {});
    EXPECT_EQ(r.polarity, polarity) << "'" << symbol << "'";
    EXPECT_EQ(r.ion_injection_time_ms, std::nullopt);
  }
}

// ---------------------------------------------------------------------------
// A mixed run, end to end.

constexpr uint32_t kPasefFrame = 2;

// Frames 3 and 4 have broken blocks, yet the tests below get neither records nor errors from them.
// This shows those types are skipped without decoding. Frame 8 is the one broken frame that has to
// be decoded.
void build_mixed_run(TestRun& run) {
  // 1: MS1, two peaks of equal m/z (TOF 100) in scans 3 and 5.
  run.add(TestFrame(1, 1.5, 0)
              .with_peaks({{3, 100, 50}, {5, 50, 70}, {5, 100, 50}})
              .with_accumulation(100.0)
              .with_summed(170)
              .with_max(70));
  // 2: PASEF, three selections.
  run.add(TestFrame(kPasefFrame, 2.5, 8)
              .with_peaks({{2, 10, 1}, {5, 20, 2}, {10, 30, 3}, {11, 40, 4}})
              .with_polarity("-")
              .with_accumulation(0.5));
  // 3: PRM and 4: another MS/MS type; both broken, so decoding them would fail.
  run.add(TestFrame(3, 3.5, 10).broken_block());
  run.add(TestFrame(4, 4.5, 2).broken_block());
  // 5: DIA frame not listed; 6: DIA frame whose group has no windows.
  run.add(TestFrame(5, 5.5, 9).with_peaks({{1, 1, 1}}));
  run.add(TestFrame(6, 6.5, 9).with_peaks({{1, 1, 1}}));
  // 7: DIA with two windows, the second without peaks.
  run.add(TestFrame(7, 7.5, 9).with_peaks({{0, 300, 8}, {3, 200, 6}, {4, 100, 5}}));
  // 8: MS1 whose block lies past the end of the file.
  run.add(TestFrame(8, 8.5, 0).with_peaks({{1, 1, 1}}).broken_block());
  // 9: MS1 with an unrecognised polarity symbol.
  run.add(TestFrame(9, 9.5, 0).with_peaks({{0, 0, 1}}).with_polarity("x"));

  // Rows are inserted out of scan order (PASEF 10, 2, 5; DIA 15, 0) so the tests can see records
  // come out ordered by ScanNumBegin. Precursor 99 has no Precursors row. Precursor 2 has no
  // MonoisotopicMz or Charge. Both listed precursors name frame 1 as Parent.
  run.sql(
      "CREATE TABLE Precursors (Id INTEGER PRIMARY KEY, LargestPeakMz REAL, AverageMz REAL, "
      "MonoisotopicMz REAL, Charge INTEGER, ScanNumber REAL, Intensity REAL, Parent INTEGER);"
      "INSERT INTO Precursors VALUES (1, 501.5, 501.0, 500.25, 2, 3.5, 1000.0, 1);"
      "INSERT INTO Precursors VALUES (2, 650.5, 650.0, NULL, NULL, 10.5, 250.0, 1);"
      "CREATE TABLE PasefFrameMsMsInfo (Frame INTEGER, ScanNumBegin INTEGER, "
      "ScanNumEnd INTEGER, IsolationMz REAL, IsolationWidth REAL, CollisionEnergy REAL, "
      "Precursor INTEGER);"
      "INSERT INTO PasefFrameMsMsInfo VALUES (2, 10, 12, 650.0, 3.0, 30.0, 2);"
      "INSERT INTO PasefFrameMsMsInfo VALUES (2, 2, 5, 500.0, 2.0, 25.0, 1);"
      "INSERT INTO PasefFrameMsMsInfo VALUES (2, 5, 8, 600.0, 2.5, 27.5, 99);"
      "CREATE TABLE DiaFrameMsMsInfo (Frame INTEGER, WindowGroup INTEGER);"
      "INSERT INTO DiaFrameMsMsInfo VALUES (6, 2), (7, 1);"
      "CREATE TABLE DiaFrameMsMsWindows (WindowGroup INTEGER, ScanNumBegin INTEGER, "
      "ScanNumEnd INTEGER, IsolationMz REAL, IsolationWidth REAL, CollisionEnergy REAL);"
      "INSERT INTO DiaFrameMsMsWindows VALUES (1, 15, 18, 800.0, 25.0, 40.0);"
      "INSERT INTO DiaFrameMsMsWindows VALUES (1, 0, 4, 700.0, 25.0, 35.0);");
}

// Builds the expected precursor of a PASEF or DIA record. Activation HCD and analyzer TOFMS are
// set on each one, so only the table-derived fields vary between expectations.
cct::PrecursorInfo precursor(std::optional<double> target, std::optional<double> selected,
                             std::optional<double> width, std::optional<int32_t> charge,
                             std::optional<double> intensity, std::optional<double> ce,
                             std::optional<std::string> parent) {
  cct::PrecursorInfo p;
  p.target_mz = target;
  p.selected_mz = selected;
  p.isolation_width = width;
  p.charge = charge;
  p.intensity = intensity;
  p.collision_energy = ce;
  p.precursor_native_id = std::move(parent);
  p.activation = enums::Activation::HCD;
  p.analyzer = enums::Analyzer::TOFMS;
  return p;
}

class MzmlMixedRun : public testing::Test {
 protected:
  void SetUp() override {
    build_mixed_run(run_);
    // With the trailing slash here, SourceMetadata can check that the stored file name is still
    // the directory's own name.
    auto opened = mzml::TdfSource::open(run_.path() + "/");
    ASSERT_TRUE(opened) << opened.error().message();
    source_.emplace(std::move(*opened));
  }

  // Every item of a fresh iterator: records, or the error's message.
  void drain(std::vector<cct::SpectrumRecord>& records, std::vector<std::string>& errors,
             std::vector<size_t>& error_positions) {
    auto it = source_->iter_spectra();
    while (auto item = it->next()) {
      if (*item) {
        records.push_back(std::move(**item));
      } else {
        errors.push_back(item->error().message());
        // Counts the records that came before this error, so a test can place each error in the
        // stream.
        error_positions.push_back(records.size());
      }
    }
  }

  TestRun run_;
  std::optional<mzml::OwnedTdfSource> source_;
};

TEST_F(MzmlMixedRun, RecordsInRunOrderWithNumberingAcrossFrames) {
  std::vector<cct::SpectrumRecord> records;
  std::vector<std::string> errors;
  std::vector<size_t> error_positions;
  drain(records, errors, error_positions);

  std::vector<std::string> ids;
  for (const auto& r : records) ids.push_back(r.native_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"frame=1 scan=1", "frame=2 scan=2-5", "frame=2 scan=5-8",
                                           "frame=2 scan=10-12", "frame=7 scan=0-4",
                                           "frame=7 scan=15-18", "frame=9 scan=1"}));
  // Numbering runs across frames without gaps. Frames that give no spectra, and the failed frame
  // 8, take no index or scan number.
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].index, i);
    EXPECT_EQ(records[i].scan_number, i + 1);
  }
  // The broken frame 8 gives one error, between frame 7's records and frame 9's.
  ASSERT_EQ(errors.size(), 1u);
  // Six records come before it: one from frame 1, three from frame 2 and two from frame 7.
  EXPECT_EQ(error_positions[0], 6u);
  // rfind at position 0 tests only the prefix; the offset that follows is not checked.
  EXPECT_EQ(errors[0].rfind("vendor parser error: corrupt frame 8: frame block at offset ", 0), 0u)
      << errors[0];
}

TEST_F(MzmlMixedRun, Ms1Record) {
  auto it = source_->iter_spectra();
  auto item = it->next();
  ASSERT_TRUE(item && *item);
  const auto& r = **item;
  EXPECT_EQ(r.ms_level, 1u);
  EXPECT_EQ(r.precursor, std::nullopt);
  EXPECT_EQ(r.polarity, enums::Polarity::Positive);
  EXPECT_EQ(r.retention_time_sec, 1.5);
  EXPECT_EQ(r.ion_injection_time_ms, 100.0);
  // TOF 50 sorts first. The two TOF 100 peaks keep their decoding order, scan 3 before scan 5, as
  // the mobilities below show.
  EXPECT_EQ(r.mz, (std::vector<double>{mz_of(50), mz_of(100), mz_of(100)}));
  EXPECT_EQ(r.intensity, (std::vector<float>{70.0f, 50.0f, 50.0f}));
  ASSERT_TRUE(r.inv_mobility_per_peak);
  EXPECT_EQ(*r.inv_mobility_per_peak, (std::vector<float>{static_cast<float>(inv_mobility_of(5)),
                                                          static_cast<float>(inv_mobility_of(3)),
                                                          static_cast<float>(inv_mobility_of(5))}));
  EXPECT_EQ(r.total_ion_current, 170.0);
  EXPECT_EQ(r.base_peak_mz, mz_of(50));
  EXPECT_EQ(r.base_peak_intensity, 70.0);
  EXPECT_EQ(r.low_mz, mz_of(50));
  EXPECT_EQ(r.high_mz, mz_of(100));
  EXPECT_DOUBLE_EQ(*r.inv_mobility, inv_mobility_of(4));  // mean of 3, 5, 5 = 4.33
  // Each frame column becomes a velmora key holding its value as text, and 100.0 is written as
  // 100. ScanMode 9 and NumScans 20 are TestRun's fixed values. tims_id 0 is this frame's block
  // offset, since its block is the first one written.
  const cct::ExtraMap extra = {
      {"velmora.accumulation_time", "100"},
      {"velmora.frame_id", "1"},
      {"velmora.max_intensity", "70"},
      {"velmora.msms_type", "0"},
      {"velmora.mz_calibration_id", "1"},
      {"velmora.num_peaks", "3"},
      {"velmora.num_scans", "20"},
      {"velmora.polarity_symbol", "+"},
      {"velmora.scan_mode", "9"},
      {"velmora.summed_intensities", "170"},
      {"velmora.tims_id", "0"},
  };
  EXPECT_EQ(r.extra, extra);
}

TEST_F(MzmlMixedRun, PasefAndDiaRecords) {
  std::vector<cct::SpectrumRecord> records;
  std::vector<std::string> errors;
  std::vector<size_t> error_positions;
  drain(records, errors, error_positions);
  ASSERT_EQ(records.size(), 7u);

  // Rows come ordered by their first scan; the peak in scan 5 belongs to
  // [5, 8), not to [2, 5).
  const auto& a = records[1];
  EXPECT_EQ(a.ms_level, 2u);
  EXPECT_EQ(a.polarity, enums::Polarity::Negative);
  EXPECT_EQ(a.mz, std::vector<double>{mz_of(10)});
  // Precursor 1 gives the target from IsolationMz 500 and the selected m/z from MonoisotopicMz
  // 500.25. It also gives charge 2 and intensity 1000, and its Parent frame 1 becomes the
  // precursor's native id.
  EXPECT_EQ(a.precursor,
            precursor(500.0, 500.25, 2.0, 2, 1000.0, 25.0, std::string("frame=1 scan=1")));
  const auto& b = records[2];
  EXPECT_EQ(b.mz, std::vector<double>{mz_of(20)});
  // Precursor 99 has no row, so only the isolation fields and the collision energy are filled.
  EXPECT_EQ(b.precursor,
            precursor(600.0, std::nullopt, 2.5, std::nullopt, std::nullopt, 27.5, std::nullopt));
  const auto& c = records[3];
  EXPECT_EQ(c.mz, (std::vector<double>{mz_of(30), mz_of(40)}));
  EXPECT_EQ(*c.inv_mobility, inv_mobility_of(11));  // scans 10 and 11: mean 10.5
  // Precursor 2 has no MonoisotopicMz, so the selected m/z is its LargestPeakMz, 650.5. Its NULL
  // charge stays empty.
  EXPECT_EQ(c.precursor,
            precursor(650.0, 650.5, 3.0, std::nullopt, 250.0, 30.0, std::string("frame=1 scan=1")));
  for (const auto* r : {&a, &b, &c}) {
    EXPECT_EQ(r->extra.at("velmora.frame_id"), "2");
    EXPECT_EQ(r->extra.at("velmora.accumulation_time"), "0.5");
    // Frame 2 has no summed intensities, so the key is left out rather than written empty.
    EXPECT_FALSE(r->extra.contains("velmora.summed_intensities"));
  }

  const auto& d = records[4];
  EXPECT_EQ(d.mz, (std::vector<double>{mz_of(200), mz_of(300)}));  // scan 4 is outside [0, 4)
  EXPECT_EQ(d.precursor,
            precursor(700.0, std::nullopt, 25.0, std::nullopt, std::nullopt, 35.0, std::nullopt));
  const auto& e = records[5];
  // Window [15, 18) holds no peaks, yet a record is still made with empty arrays, no mobility and
  // zero summaries. materialize_peaks alone gives no result for an empty selection.
  EXPECT_TRUE(e.mz.empty());
  EXPECT_TRUE(e.intensity.empty());
  EXPECT_EQ(e.inv_mobility, std::nullopt);
  EXPECT_EQ(e.inv_mobility_per_peak, std::nullopt);
  for (auto v : {e.total_ion_current, e.base_peak_mz, e.base_peak_intensity, e.low_mz, e.high_mz}) {
    EXPECT_EQ(v, 0.0);
  }
  EXPECT_EQ(e.precursor,
            precursor(800.0, std::nullopt, 25.0, std::nullopt, std::nullopt, 40.0, std::nullopt));
  EXPECT_EQ(e.extra.at("velmora.frame_id"), "7");

  const auto& f = records[6];
  // Symbol 'x' gives no polarity but survives in extra. With no accumulation time there is neither
  // an injection time nor a key.
  EXPECT_EQ(f.polarity, std::nullopt);
  EXPECT_EQ(f.extra.at("velmora.polarity_symbol"), "x");
  EXPECT_EQ(f.ion_injection_time_ms, std::nullopt);
  EXPECT_FALSE(f.extra.contains("velmora.accumulation_time"));
}

TEST_F(MzmlMixedRun, FramesWithoutSpectraLeaveTheCounter) {
  const auto& frames = source_->data().frames;
  ASSERT_EQ(frames.size(), 9u);
  const auto& cal = source_->data().calibration;
  // Frames 3 (PRM), 4 (type 2), 5 (DIA, not listed) and 6 (DIA, no windows).
  for (size_t i : {2u, 3u, 4u, 5u}) {
    // Indices 2 to 5 are frames 3 to 6; a frame that gives no spectra must leave the counter
    // untouched.
    uint32_t counter = 41;
    auto records =
        mzml::spectra_for_frame(source_->reader(), frames[i], cal.for_frame(frames[i]), counter);
    ASSERT_TRUE(records) << frames[i].id << ": " << records.error().message();
    EXPECT_TRUE(records->empty()) << frames[i].id;
    EXPECT_EQ(counter, 41u) << frames[i].id;
  }
  uint32_t counter = 41;
  auto records =
      mzml::spectra_for_frame(source_->reader(), frames[1], cal.for_frame(frames[1]), counter);
  ASSERT_TRUE(records);
  EXPECT_EQ(records->size(), 3u);
  // The counter is the index of the next record. With 41 in, frame 2's first record takes index 41
  // and scan number 42, and three records later the counter reads 44.
  EXPECT_EQ(counter, 44u);
  EXPECT_EQ(records->front().scan_number, 42u);
  EXPECT_EQ(records->front().index, 41u);
}

TEST_F(MzmlMixedRun, FailureLateInAFrameDropsItsRecords) {
  // The second selection's precursor row cannot be read: the first
  // selection's record is already made but must not come out.
  run_.sql(
      "UPDATE Precursors SET Parent = NULL WHERE Id = 1;"
      "UPDATE PasefFrameMsMsInfo SET Precursor = 1 WHERE ScanNumBegin = 5;"
      "UPDATE PasefFrameMsMsInfo SET Precursor = 2 WHERE ScanNumBegin = 2;");
  const auto& frame = source_->data().frames[1];
  uint32_t counter = 7;
  auto records = mzml::spectra_for_frame(source_->reader(), frame,
                                         source_->data().calibration.for_frame(frame), counter);
  ASSERT_FALSE(records);
  EXPECT_EQ(records.error().message(),
            "sqlite: Invalid column type Null at index: 7, name: Parent");
  // The failed call leaves the counter where it was, even though one record had been built.
  EXPECT_EQ(counter, 7u);

  // Through the iterator: the error comes after frame 1's record, and frame
  // 7's first record takes number 2.
  auto it = source_->iter_spectra();
  auto first = it->next();
  ASSERT_TRUE(first && *first);
  auto second = it->next();
  ASSERT_TRUE(second && !*second);
  // Through the iterator the same error gains the 'vendor parser error: ' prefix.
  EXPECT_EQ(second->error().message(),
            "vendor parser error: sqlite: Invalid column type Null at index: 7, name: Parent");
  auto third = it->next();
  ASSERT_TRUE(third && *third);
  EXPECT_EQ((*third)->native_id, "frame=7 scan=0-4");
  // Frame 2's failure used up no numbers, so frame 7's first record is scan 2.
  EXPECT_EQ((*third)->scan_number, 2u);
}

TEST_F(MzmlMixedRun, IteratorsAreIndependent) {
  auto a = source_->iter_spectra();
  auto b = source_->iter_spectra();
  ASSERT_TRUE(a->next());
  ASSERT_TRUE(a->next());
  auto first_b = b->next();
  ASSERT_TRUE(first_b && *first_b);
  // Advancing a twice does not move b, which still starts at scan number 1.
  EXPECT_EQ((*first_b)->scan_number, 1u);
}

TEST_F(MzmlMixedRun, SourceMetadata) {
  EXPECT_EQ(source_->data().source_file_name,
            std::filesystem::path(run_.path()).filename().string());
  auto run = source_->run_metadata();
  EXPECT_EQ(run.source_file_name, source_->data().source_file_name);
  // This run has no MzCalibration table, so the m/z model falls back to the acquisition range and
  // records why.
  EXPECT_EQ(run.extra.at("velmora.mz_calibration"), "range_fallback");
  EXPECT_EQ(run.extra.at("velmora.mz_calibration_fallback_reason"),
            "the MzCalibration table is absent");

  // The borrowing source reads the same things.
  auto borrowed = mzml::TdfSource::make(source_->reader(), "given.d");
  ASSERT_TRUE(borrowed) << borrowed.error().message();
  EXPECT_EQ(borrowed->data().frames.size(), 9u);
  // make takes the file name as given instead of deriving it from a path.
  EXPECT_EQ(borrowed->run_metadata().source_file_name, "given.d");
  EXPECT_EQ(borrowed->run_metadata().extra, run.extra);
}

TEST(MzmlSource, OpenFailsWithTheReaderError) {
  auto missing = mzml::TdfSource::open("/nonexistent/velmora/run.d");
  ASSERT_FALSE(missing);
  // The reader's error passes through unchanged, naming analysis.tdf under the given directory.
  EXPECT_EQ(missing.error().message(),
            "bundle missing required file: /nonexistent/velmora/run.d/analysis.tdf");

  // Opens, but without 1/K0 range metadata the calibration step fails.
  testing_bundle::TempBundle bundle;
  bundle.sql(
      "CREATE TABLE Frames (Id, Time, NumScans, NumPeaks, TimsId, Polarity, ScanMode, "
      "MsMsType, MzCalibration, AccumulationTime, SummedIntensities, MaxIntensity);");
  auto no_mobility = mzml::TdfSource::open(bundle.path());
  ASSERT_FALSE(no_mobility);
  EXPECT_EQ(no_mobility.error().message(),
            "invalid metadata: GlobalMetadata.OneOverK0AcqRangeLower is missing");
}

TEST(MzmlSource, StreamSourceFileName) {
  // Trailing slashes and '.' components are ignored. A path with no usable last name, such as the
  // root, an empty path, '.' or one ending in '..', falls back to bundle.d. '../run.d' still gives
  // run.d.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/data/run_01.d", "run_01.d"},
      {"/data/run_01.d/", "run_01.d"},
      {"/data/run_01.d//", "run_01.d"},
      {"/data/run_01.d/.", "run_01.d"},
      {"/data/./run_01.d", "run_01.d"},
      {"run_01.d", "run_01.d"},
      {"a/b", "b"},
      {"/data/run\xff.d", "run\xef\xbf\xbd.d"},
      {"/", "bundle.d"},
      {"//", "bundle.d"},
      {"", "bundle.d"},
      {".", "bundle.d"},
      {"..", "bundle.d"},
      {"/data/..", "bundle.d"},
      {"/data/../", "bundle.d"},
      {"../run.d", "run.d"},
  };
  for (const auto& [path, name] : cases) {
    EXPECT_EQ(mzml::stream_source_file_name(path), name) << "'" << path << "'";
  }
}

}  // namespace

namespace {

// m/z grows with the TOF index up to about 2.5e8 and is NaN beyond.
calibration::Calibration nan_tail_calibration() {
  // The test below puts its NaN peaks at TOF 300000000 and above, and first asserts that this
  // model gives NaN there.
  calibration::Calibration c;
  c.mz.model = calibration::TablesMzModel{1.0, 0.0, 0.0, 1.0, -1000.0, 0.0};
  c.im_intercept = 1.6;
  c.im_slope = -0.05;
  return c;
}

}  // namespace

TEST(MzmlMaterializePeaks, ScanRunsGiveTheStableOrderWithTiesAndNaN) {
  const calibration::Calibration cal = nan_tail_calibration();
  ASSERT_TRUE(std::isnan(cal.tof_to_mz(300000000)));
  // scans and per_scan set the peak count. nan_per_scan is how many of each scan's peaks fall in
  // the NaN tail. first_tof and tof_step space out the rest.
  struct Case {
    const char* name;
    uint32_t scans, per_scan, nan_per_scan;
    uint32_t first_tof = 1000, tof_step = 10;
  };
  // Ascending runs, one per scan, with m/z shared across scans (ties) and
  // runs ending in NaN; an odd number of runs; a single run. The large
  // selections take the radix sort, the last one with neighbours closer than
  // a ppm (which its first pass cannot tell apart).
  for (const Case& c : {Case{"even_runs", 20, 50, 0}, Case{"odd_runs_nan", 7, 40, 3},
                        Case{"many_runs_nan", 33, 60, 1}, Case{"one_run", 1, 100, 2},
                        Case{"large_nan", 41, 90, 2}, Case{"large_close", 37, 70, 1, 3000000, 1}}) {
    SCOPED_TRACE(c.name);
    std::vector<types::Peak> peaks;
    for (uint32_t scan = 0; scan < c.scans; ++scan) {
      for (uint32_t j = 0; j < c.per_scan; ++j) {
        // The scan % 3 offset gives scans 0, 3, 6 the same m/z values, which makes ties across
        // runs. The last nan_per_scan peaks of each scan land in the NaN tail with distinct TOFs.
        const uint32_t tof = j < c.per_scan - c.nan_per_scan
                                 ? c.first_tof + c.tof_step * j + scan % 3
                                 : 300000000 + j * 7 + scan;
        // The intensity is the peak's input position, and it stays exact as a float for these
        // counts (at most 41 x 90 = 3690). The output intensities therefore reveal the
        // permutation.
        peaks.push_back({scan, tof, static_cast<uint32_t>(peaks.size())});
      }
    }
    // Reference: a stable sort of the indices, NaN last and equal to NaN.
    std::vector<size_t> order(peaks.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Returning false when x is NaN, and true when only y is NaN, puts NaN last and treats all NaN
    // as equal. stable_sort then keeps the NaN peaks in input order.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      const double x = cal.tof_to_mz(peaks[a].tof), y = cal.tof_to_mz(peaks[b].tof);
      if (std::isnan(x)) return false;
      return std::isnan(y) || x < y;
    });
    auto out = mzml::materialize_peaks(peaks, cal, std::nullopt, std::nullopt);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->intensity.size(), order.size());
    for (size_t i = 0; i < order.size(); ++i) {
      const types::Peak& p = peaks[order[i]];
      ASSERT_EQ(out->intensity[i], static_cast<float>(p.intensity)) << i;
      const double want = cal.tof_to_mz(p.tof);
      // memcmp is used instead of ==, because NaN never compares equal; it also requires the
      // identical bit pattern.
      ASSERT_EQ(std::memcmp(&out->mz[i], &want, sizeof want), 0) << i;
      ASSERT_EQ((*out->inv_mobility_per_peak)[i],
                static_cast<float>(cal.scan_to_inv_mobility(p.scan)))
          << i;
    }
  }
}
