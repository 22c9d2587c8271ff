// The whole-run engine: frame order on any number of threads, corrupt frames
// raised or skipped with the rows of the others intact, filters against a
// peak-by-peak evaluation, window assignment, and the reused decode
// workspace against fresh decoding.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "codec.hpp"
#include "engine/engine.hpp"
#include "engine/loaded.hpp"
#include "reader.hpp"
#include "test_mzml_bundle.hpp"

namespace {

using engine::Column;
using mzml_bundle::inv_mobility_of;
using mzml_bundle::kNumScans;
using mzml_bundle::mz_of;
using mzml_bundle::TestFrame;
using mzml_bundle::TestRun;
using types::Peak;

// Infinite bound used to leave one side of a range filter open, as in the "mz empty" and
// "combined" cases below.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Peaks spread over the scans and TOF range, a different set per frame.
std::vector<Peak> peaks_for(uint32_t id, uint32_t n) {
  // Scan, TOF and intensity come from modular formulas, so each frame id gives a different but
  // repeatable set; intensity is 1 + (i*13 + id) % 97, so it always lies in 1..97 and is never
  // zero. For example, id 1 with i 0 gives TOF 11 and intensity 2.
  std::vector<Peak> peaks;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t scan = (i * 7 + id) % kNumScans;
    peaks.push_back({scan, (i * 37 + id * 11) % 1000, 1 + (i * 13 + id) % 97});
  }
  // Stable sort by scan only; each scan's TOF order is fixed by the per-scan pass that follows.
  std::stable_sort(peaks.begin(), peaks.end(),
                   [](const Peak& a, const Peak& b) { return a.scan < b.scan; });
  // TOF ascends within a scan.
  for (size_t i = 0; i < peaks.size();) {
    // Advances j past every peak sharing peaks[i].scan, so [i, j) is exactly one scan's run and i
    // jumps to the next scan.
    size_t j = i;
    while (j < peaks.size() && peaks[j].scan == peaks[i].scan) ++j;
    std::sort(peaks.begin() + i, peaks.begin() + j,
              [](const Peak& a, const Peak& b) { return a.tof < b.tof; });
    i = j;
  }
  return peaks;
}

// Frames 1..12: MS1 every fourth, PASEF (8) and DIA (9) between; frame 6
// has a block past the end of the file.
void build_run(TestRun& run) {
  // Type is 0 for ids 1, 5 and 9 (id % 4 == 1), 8 for even ids and 9 for 3, 7 and 11; the peak
  // count 40 + 25*(id % 5) varies from 40 (id 5, 10) to 140 (id 4, 9); RT is 10*id and
  // accumulation 50 + id.
  for (uint32_t id = 1; id <= 12; ++id) {
    const uint32_t type = id % 4 == 1 ? 0 : id % 2 == 0 ? 8 : 9;
    TestFrame f(id, 10.0 * id, type);
    f.with_peaks(peaks_for(id, 40 + 25 * (id % 5))).with_accumulation(50.0 + id);
    // Frame 6 is the only corrupt frame, and the error and skip tests depend on that.
    if (id == 6) f.broken_block();
    run.add(f);
  }
  // PASEF rows cover frames 2, 4 and 8 and DIA groups cover frames 3, 7 and 11; frames 1, 5, 6, 9,
  // 10 and 12 get no window. Precursor 71 appears in both frame 2 and frame 8.
  run.sql(
      "CREATE TABLE PasefFrameMsMsInfo (Frame, ScanNumBegin, ScanNumEnd, IsolationMz, "
      "IsolationWidth, CollisionEnergy, Precursor);"
      // Frame 2: two windows sharing scans 5..7 (the first one names them;
      // a window filter selects them through either).
      "INSERT INTO PasefFrameMsMsInfo VALUES (2, 2, 8, 300.5, 2, 30, 71), (2, 5, 12, 410.25, 3, "
      "35, 72), (4, 0, 3, 150, 2, 25, 73), (8, 10, 20, 500, 2, 25, 71);"
      "CREATE TABLE DiaFrameMsMsInfo (Frame, WindowGroup);"
      "INSERT INTO DiaFrameMsMsInfo VALUES (3, 1), (7, 2), (11, 1);"
      "CREATE TABLE DiaFrameMsMsWindows (WindowGroup, ScanNumBegin, ScanNumEnd, IsolationMz, "
      "IsolationWidth, CollisionEnergy);"
      "INSERT INTO DiaFrameMsMsWindows VALUES (1, 0, 10, 250, 25, 30), (1, 10, 20, 275, 25, 30), "
      "(2, 4, 9, 600, 50, 40);");
}

// One row of the expected table.
struct Row {
  uint32_t frame_id, scan, tof, intensity;
  double mz, inv_mobility, rt;
  // Precursor id, or -1 when no window holds the scan.
  int64_t precursor;
  // Isolation values are NaN when no window holds the scan; corrected is intensity scaled to a 100
  // ms accumulation.
  double isolation_mz, isolation_width, corrected;
  std::vector<std::pair<int64_t, double>> windows =
      {};  // (id, isolation m/z) of each holding the scan
};

class EngineRun : public testing::Test {
 protected:
  // One run file is built once and shared by every test of the suite; TearDownTestSuite frees it.
  static void SetUpTestSuite() {
    run_ = new TestRun;
    build_run(*run_);
  }
  static void TearDownTestSuite() {
    delete run_;
    run_ = nullptr;
  }
  // Each test gets its own engine and reader on the shared file; a failed ASSERT here ends the
  // test before its body runs.
  void SetUp() override {
    auto opened = engine::Run::open(run_->path());
    ASSERT_TRUE(opened) << opened.error().message();
    engine_.emplace(std::move(*opened));
    auto r = reader::Reader::open(run_->path());
    ASSERT_TRUE(r);
    reader_.emplace(std::move(*r));
  }

  // Every peak of the good frames, worked out from decode_peaks and the
  // acquisition tables as written above.
  std::vector<Row> every_row() {
    // Copy of the SQL window rows, with the DIA WindowGroup standing in as the id and the scan
    // range read as half-open [begin, end).
    struct W {
      uint32_t frame, begin, end;
      int64_t id;
      double mz, width;
    };
    const std::vector<W> windows = {
        {2, 2, 8, 71, 300.5, 2}, {2, 5, 12, 72, 410.25, 3}, {4, 0, 3, 73, 150, 2},
        {8, 10, 20, 71, 500, 2}, {3, 0, 10, 1, 250, 25},    {3, 10, 20, 1, 275, 25},
        {7, 4, 9, 2, 600, 50},   {11, 0, 10, 1, 250, 25},   {11, 10, 20, 1, 275, 25}};
    std::vector<Row> rows;
    const auto frames = reader_->frames();
    for (const auto& f : *frames) {
      auto peaks = reader_->decode_peaks(f);
      // Frames that fail to decode (frame 6) contribute no rows, matching what the skip mode is
      // expected to return.
      if (!peaks) continue;
      for (const Peak& p : *peaks) {
        // Corrected intensity works out as, for example, frame 2 (accumulation 52) with intensity
        // 52 giving 52 * (100/52) = 100.
        Row r{f.id,
              p.scan,
              p.tof,
              p.intensity,
              mz_of(p.tof),
              inv_mobility_of(p.scan),
              f.time,
              -1,
              NAN,
              NAN,
              p.intensity * (100.0 / *f.accumulation_time)};
        for (const W& w : windows) {
          // Half-open test: frame 3's window 0..10 excludes scan 10, which falls only in the
          // 10..20 window.
          if (w.frame == f.id && p.scan >= w.begin && p.scan < w.end) {
            // The first matching window fills the scalar precursor and isolation columns; every
            // match is kept in windows, so in frame 2 scans 5..7 report precursor 71 yet still
            // pass a filter on 72.
            if (r.windows.empty()) {
              r.precursor = w.id;
              r.isolation_mz = w.mz;
              r.isolation_width = w.width;
            }
            r.windows.emplace_back(w.id, w.mz);
          }
        }
        rows.push_back(r);
      }
    }
    return rows;
  }

  // Only the columns present in the table are checked, each one row by row; ASSERT_EQ on the sizes
  // comes first so that indexing into a column cannot run past it.
  static void expect_table(const engine::PeakTable& t, const std::vector<Row>& want) {
    ASSERT_EQ(t.rows, want.size());
    for (const engine::ColumnData& c : t.columns) {
      ASSERT_EQ(c.size(), want.size()) << engine::column_name(c.column());
      for (size_t i = 0; i < want.size(); ++i) {
        const Row& w = want[i];
        SCOPED_TRACE(std::string(engine::column_name(c.column())) + " row " + std::to_string(i));
        switch (c.column()) {
          case Column::FrameId:
            ASSERT_EQ(c.values<uint32_t>()[i], w.frame_id);
            break;
          case Column::Scan:
            ASSERT_EQ(c.values<uint32_t>()[i], w.scan);
            break;
          case Column::Tof:
            ASSERT_EQ(c.values<uint32_t>()[i], w.tof);
            break;
          case Column::Intensity:
            ASSERT_EQ(c.values<uint32_t>()[i], w.intensity);
            break;
          case Column::Mz:
            // m/z and mobility are computed values, compared within a few ULPs; RT and corrected
            // intensity must match exactly.
            ASSERT_DOUBLE_EQ(c.values<double>()[i], w.mz);
            break;
          case Column::InvMobility:
            ASSERT_DOUBLE_EQ(c.values<double>()[i], w.inv_mobility);
            break;
          case Column::Rt:
            ASSERT_EQ(c.values<double>()[i], w.rt);
            break;
          case Column::PrecursorId:
            ASSERT_EQ(c.values<int64_t>()[i], w.precursor);
            break;
          case Column::IsolationMz:
            // NaN never compares equal to itself, so two NaNs are accepted explicitly for rows
            // that have no window.
            ASSERT_TRUE(c.values<double>()[i] == w.isolation_mz ||
                        (std::isnan(w.isolation_mz) && std::isnan(c.values<double>()[i])));
            break;
          case Column::IsolationWidth:
            ASSERT_TRUE(c.values<double>()[i] == w.isolation_width ||
                        (std::isnan(w.isolation_width) && std::isnan(c.values<double>()[i])));
            break;
          case Column::CorrectedIntensity:
            ASSERT_EQ(c.values<double>()[i], w.corrected);
            break;
        }
      }
    }
  }

  static inline TestRun* run_ = nullptr;
  std::optional<engine::Run> engine_;
  std::optional<reader::Reader> reader_;
};

// With the second option false, the corrupt frame must fail both peaks and frame_stats with
// exactly the reader's own decode message, whatever the thread count and filter path.
TEST_F(EngineRun, CorruptFrameRaisesTheReaderErrorWhateverTheThreads) {
  const auto bad = reader_->decode_peaks(*reader_->frame(6));
  ASSERT_FALSE(bad);
  for (unsigned threads : {1u, 2u, 3u}) {
    for (bool filtered : {false, true}) {
      engine::Query q;
      if (filtered) q.min_intensity = 2;  // the appending path
      auto t = engine_->peaks(q, engine::kAllColumns, {threads, false, {}});
      ASSERT_FALSE(t) << threads;
      EXPECT_EQ(t.error().message(), bad.error().message());
      auto s = engine_->frame_stats(q, {threads, false, {}});
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), bad.error().message());
    }
  }
}

// With the second option true, frame 6 is reported once in skipped under its id with the reader's
// message, and every other row stays in frame order for 1 to 3 threads.
TEST_F(EngineRun, SkippedFrameLeavesTheOthersWholeAndInOrder) {
  const std::vector<Row> want = every_row();
  for (unsigned threads : {1u, 2u, 3u}) {
    SCOPED_TRACE(threads);
    auto t = engine_->peaks({}, engine::kAllColumns, {threads, true, {}});
    ASSERT_TRUE(t) << t.error().message();
    ASSERT_EQ(t->skipped.size(), 1u);
    EXPECT_EQ(t->skipped.at(6), reader_->decode_peaks(*reader_->frame(6)).error().message());
    expect_table(*t, want);
  }
}

// The callback returns true from its second call onward, so any path that polls at least twice
// must stop with Interrupted; asked is reset so that frame_stats gets its own count.
TEST_F(EngineRun, InterruptionStopsEveryPathAndAnUninterruptedCallStillWorks) {
  for (unsigned threads : {1u, 2u}) {
    for (bool filtered : {false, true}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, filtered " << filtered);
      engine::Query q;
      if (filtered) q.min_intensity = 2;
      std::atomic<int> asked = 0;
      engine::Options stop_at_second{threads, true, [&] { return ++asked >= 2; }};
      auto t = engine_->peaks(q, engine::kAllColumns, stop_at_second);
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().kind(), engine::Error::Kind::Interrupted);
      asked = 0;
      auto s = engine_->frame_stats(q, stop_at_second);
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().kind(), engine::Error::Kind::Interrupted);
      // Asked and never told to stop: the whole result.
      engine::Options never{threads, true, [] { return false; }};
      // A callback that never asks to stop must not change the result: same row count as with no
      // callback.
      auto whole = engine_->peaks(q, engine::kAllColumns, never);
      ASSERT_TRUE(whole);
      auto plain = engine_->peaks(q, engine::kAllColumns, {threads, true, {}});
      ASSERT_TRUE(plain);
      EXPECT_EQ(whole->rows, plain->rows);
    }
  }
}

// Two m/z targets are used for the chromatogram and mobilogram extractions below.
TEST_F(EngineRun, InterruptionStopsTheLoadAndTheExtractions) {
  engine::Targets targets;
  targets.mz = {{mz_of(100), mz_of(400)}, {mz_of(300), mz_of(900)}};
  for (unsigned threads : {1u, 2u}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    std::atomic<int> asked = 0;
    engine::Options stop_at_second{threads, true, [&] { return ++asked >= 2; }};
    auto l = engine::LoadedRun::load(*engine_, {}, stop_at_second);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().kind(), engine::Error::Kind::Interrupted);
    // A progress report that says stop does the same.
    auto stopped = engine::LoadedRun::load(*engine_, {}, {threads, true, {}},
                                           [](size_t done, size_t) { return done < 3; });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind(), engine::Error::Kind::Interrupted);
    auto loaded = engine::LoadedRun::load(*engine_, {}, {threads, true, {}});
    ASSERT_TRUE(loaded);
    const engine::LoadedRun* held = &*loaded;
    // The extractions are run both from the loaded run and with no loaded run passed.
    for (const engine::LoadedRun* source : {held, static_cast<const engine::LoadedRun*>(nullptr)}) {
      engine::Query q;
      q.frames = std::vector<uint32_t>{1, 2, 3, 4, 5, 7, 8};  // not the broken frame 6
      asked = 0;
      auto x = engine::chromatograms(*engine_, source, q, targets, stop_at_second);
      ASSERT_FALSE(x);
      EXPECT_EQ(x.error().kind(), engine::Error::Kind::Interrupted);
      asked = 0;
      auto m = engine::mobilograms(*engine_, source, q, targets, stop_at_second);
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().kind(), engine::Error::Kind::Interrupted);
      auto whole = engine::chromatograms(*engine_, source, q, targets, {threads, false, {}});
      ASSERT_TRUE(whole) << whole.error().message();
      EXPECT_EQ(whole->frame_id.size(), 7u);
      // Seven requested frames for each of two targets give offsets 0, 7, 14.
      EXPECT_EQ(whole->offsets, (std::vector<uint64_t>{0, 7, 14}));
    }
  }
}

TEST_F(EngineRun, FiltersKeepExactlyThePeaksThatPassPeakByPeak) {
  const std::vector<Row> all = every_row();
  // Each case sets one query field and gives the row predicate it should match; the expected rows
  // are every_row filtered in its frame order.
  struct Case {
    const char* name;
    std::function<void(engine::Query&)> set;
    std::function<bool(const Row&)> keep;
  };
  const double mz_lo = mz_of(300), mz_hi = mz_of(700);  // bounds exactly on values
  const Case cases[] = {
      {"frames",
       [](auto& q) {
         // Duplicate 3 and absent 99 must neither repeat rows nor fail the call.
         q.frames = std::vector<uint32_t>{3, 1, 3, 99};
       },
       [](const Row& r) { return r.frame_id == 1 || r.frame_id == 3; }},
      {"rt",
       [](auto& q) {
         // Both ends are inclusive: RT 10*id keeps frames 2, 3 and 4.
         q.rt = engine::Range<double>{20.0, 40.0};
       },
       [](const Row& r) { return r.rt >= 20.0 && r.rt <= 40.0; }},
      {"msms_type",
       [](auto& q) {
         // Type 0 frames (id % 4 == 1) are all odd, so this keeps exactly the odd frames.
         q.msms_types = std::vector<uint32_t>{0, 9};
       },
       [](const Row& r) { return r.frame_id % 4 == 1 || r.frame_id % 2 == 1; }},
      {"scans",
       [](auto& q) {
         q.scans = engine::Range<uint32_t>{3, 7};
       },
       [](const Row& r) { return r.scan >= 3 && r.scan <= 7; }},
      {"inv_mobility",
       [](auto& q) {
         // The bounds are given as (scan 9, scan 4) and expect scans 4..9, so inverse mobility
         // falls as the scan number rises.
         q.inv_mobility = engine::Range<double>{inv_mobility_of(9), inv_mobility_of(4)};
       },
       [](const Row& r) { return r.scan >= 4 && r.scan <= 9; }},
      {"tof",
       [](auto& q) {
         q.tof = engine::Range<uint32_t>{100, 101};
       },
       [](const Row& r) { return r.tof == 100 || r.tof == 101; }},
      {"mz",
       [&](auto& q) {
         q.mz = engine::Range<double>{mz_lo, mz_hi};
       },
       [&](const Row& r) { return r.mz >= mz_lo && r.mz <= mz_hi; }},
      {"mz empty",
       [](auto& q) {
         // The range starts above every peak's m/z, so the result must be an empty table, not an
         // error.
         q.mz = engine::Range<double>{1e6, kInf};
       },
       [](const Row&) { return false; }},
      {"min_intensity", [](auto& q) { q.min_intensity = 90; },
       [](const Row& r) { return r.intensity >= 90; }},
      {"precursors",
       [](auto& q) {
         // 72 matches frame 2 scans 5..11, and 2 matches the DIA group 2 window of frame 7; a
         // match through any window counts.
         q.precursors = std::vector<int64_t>{72, 2};
       },
       [](const Row& r) {
         return std::ranges::any_of(r.windows,
                                    [](auto w) { return w.first == 72 || w.first == 2; });
       }},
      {"isolation_mz",
       [](auto& q) {
         // The upper bound 300.5 is exactly frame 2's first window, and 250 and 275 are the DIA
         // group 1 windows.
         q.isolation_mz = engine::Range<double>{250.0, 300.5};
       },
       [](const Row& r) {
         return std::ranges::any_of(r.windows,
                                    [](auto w) { return w.second >= 250.0 && w.second <= 300.5; });
       }},
      {"combined",
       [&](auto& q) {
         // RT up to 80 keeps frames 1..8 less the skipped frame 6, narrowed further by scan, m/z
         // and intensity.
         q.rt = engine::Range<double>{-kInf, 80.0};
         q.scans = engine::Range<uint32_t>{1, 15};
         q.mz = engine::Range<double>{mz_lo, kInf};
         q.min_intensity = 10;
       },
       [&](const Row& r) {
         return r.rt <= 80.0 && r.scan >= 1 && r.scan <= 15 && r.mz >= mz_lo && r.intensity >= 10;
       }},
  };
  // The run held in memory (frame 6 skipped) cuts the same rows from its index.
  auto loaded = engine::LoadedRun::load(*engine_, {}, {2, true, {}});
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_EQ(loaded->skipped().size(), 1u);
  EXPECT_TRUE(loaded->skipped().contains(6));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine::Query q;
    c.set(q);
    std::vector<Row> want;
    for (const Row& r : all) {
      if (c.keep(r)) want.push_back(r);
    }
    for (unsigned threads : {1u, 2u}) {
      auto t = engine_->peaks(q, engine::kAllColumns, {threads, true, {}});
      ASSERT_TRUE(t) << t.error().message();
      expect_table(*t, want);
      auto from_index = loaded->peaks(q, engine::kAllColumns, {threads, true, {}});
      ASSERT_TRUE(from_index) << from_index.error().message();
      expect_table(*from_index, want);
      EXPECT_EQ(from_index->skipped, t->skipped);
      auto s = engine_->frame_stats(q, {threads, true, {}});
      ASSERT_TRUE(s);
      // frame_stats sums per frame must add up to the row count and the intensity sum of the
      // expected rows.
      uint64_t count = 0, sum = 0;
      for (size_t i = 0; i < s->frame_id.size(); ++i) {
        count += s->num_peaks[i];
        sum += s->summed_intensity[i];
      }
      uint64_t want_sum = 0;
      for (const Row& r : want) want_sum += r.intensity;
      EXPECT_EQ(count, want.size());
      EXPECT_EQ(sum, want_sum);
    }
  }
}

// The calibration is made unusable: raw columns still come back, while asking for Mz returns the
// calibration's own error.
TEST_F(EngineRun, CalibratedColumnsNeedTheCalibrationRawOnesDoNot) {
  // Mobility metadata that cannot be used: raw columns still come.
  TestRun broken;
  broken.add(TestFrame(1, 1.0, 0).with_peaks(peaks_for(1, 30)));
  broken.sql("UPDATE GlobalMetadata SET Value = 'x' WHERE Key = 'OneOverK0AcqRangeLower';");
  auto run = engine::Run::open(broken.path());
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_FALSE(run->calibration());
  const Column raw[] = {Column::FrameId, Column::Scan, Column::Tof, Column::Intensity};
  auto ok = run->peaks({}, raw, {1, false, {}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->rows, 30u);
  const Column mz[] = {Column::Mz};
  auto failed = run->peaks({}, mz, {1, false, {}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), run->calibration().error().message());
}

// The reused workspace decodes a sequence of frames (large, small, corrupt,
// good again) exactly as fresh decoding does, errors included.
TEST(DecodeWorkspace, ReusedBuffersGiveTheSamePeaksAndErrors) {
  // Frame 1's 900 peaks are followed by frame 2's 3 to exercise reuse after a larger frame; frame
  // 3 is corrupt and frame 4 is built without with_peaks.
  TestRun run;
  run.add(TestFrame(1, 1.0, 0).with_peaks(peaks_for(1, 900)));
  run.add(TestFrame(2, 2.0, 0).with_peaks(peaks_for(2, 3)));
  run.add(TestFrame(3, 3.0, 0).broken_block());
  run.add(TestFrame(4, 4.0, 0));
  run.add(TestFrame(5, 5.0, 0).with_peaks(peaks_for(5, 400)));
  auto r = reader::Reader::open(run.path());
  ASSERT_TRUE(r);
  reader::DecodeWorkspace workspace;
  const auto frames = r->frames();
  for (const auto& f : *frames) {
    // A fresh sink for each frame, while the one workspace carries over between frames.
    codec::VectorSink reused;
    auto with = r->decode_into(f, reused, workspace);
    auto fresh = r->decode_peaks(f);
    // Success and failure must agree before the peaks or messages are compared.
    ASSERT_EQ(bool(with), bool(fresh)) << f.id;
    if (!fresh) {
      EXPECT_EQ(with.error().message(), fresh.error().message());
      continue;
    }
    ASSERT_EQ(reused.peaks.size(), fresh->size());
    for (size_t i = 0; i < fresh->size(); ++i) {
      EXPECT_EQ(reused.peaks[i].scan, (*fresh)[i].scan);
      EXPECT_EQ(reused.peaks[i].tof, (*fresh)[i].tof);
      EXPECT_EQ(reused.peaks[i].intensity, (*fresh)[i].intensity);
    }
  }
}

}  // namespace
