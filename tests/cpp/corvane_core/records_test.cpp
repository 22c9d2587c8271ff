/*
 * Tests the derived values and builders of the record types, plus the iterator contract of
 * SpectrumSource. effective_tic and effective_base_peak are checked against table cases. A
 * reported value is used when present (for the base peak, only when both m/z and intensity are
 * reported); otherwise the peaks are scanned. Further tests check that with_peaks replaces only
 * the two peak lists and that RunMetadata::make leaves optional fields empty and keeps static
 * terms static. The last test checks that a list-backed source yields records and errors in order,
 * then ends, with each iterator independent of the others.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <corvane_core/cv.hpp>
#include <corvane_core/source.hpp>
#include <corvane_core/types.hpp>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using corvane_core::types::BasePeak;
using corvane_core::types::RunMetadata;
using corvane_core::types::SpectrumRecord;

// Comparing bit patterns tells -0.0 from 0.0, which == would treat as equal.
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

SpectrumRecord with_intensities(std::vector<double> mz, std::vector<float> intensity) {
  SpectrumRecord r;
  r.native_id = "frame=1";
  return std::move(r).with_peaks(std::move(mz), std::move(intensity));
}

struct TicCase {
  const char* name;
  std::optional<double> reported;
  std::vector<float> intensity;
  double expected;
};

class EffectiveTic : public testing::TestWithParam<TicCase> {};

TEST_P(EffectiveTic, ComparesBitForBit) {
  const TicCase& c = GetParam();
  // Every m/z is 1.0; only the intensities matter to the total.
  SpectrumRecord r = with_intensities(std::vector<double>(c.intensity.size(), 1.0), c.intensity);
  r.total_ion_current = c.reported;
  EXPECT_EQ(bits(r.effective_tic()), bits(c.expected)) << r.effective_tic();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EffectiveTic,
    testing::Values(TicCase{"EmptyIsNegativeZero", std::nullopt, {}, -0.0},
                    TicCase{"SumsIntensities", std::nullopt, {1.5f, 2.5f}, 4.0},
                    TicCase{"ZeroPeakGivesPositiveZero", std::nullopt, {0.0f}, 0.0},
                    // Summed in 64 bits: a 32-bit accumulator would stay at 2^24.
                    TicCase{
                        "WidensBeforeAdding", std::nullopt, {16777216.0f, 1.0f, 1.0f}, 16777218.0},
                    TicCase{"ReportedWinsOverPeaks", 500.0, {100.0f, 200.0f}, 500.0},
                    TicCase{"ReportedNegativeZeroKept", -0.0, {1.0f}, -0.0}),
    [](const auto& info) { return std::string(info.param.name); });

struct BasePeakCase {
  const char* name;
  std::optional<double> reported_mz;
  std::optional<double> reported_intensity;
  std::vector<double> mz;
  std::vector<float> intensity;
  std::optional<BasePeak> expected;
};

class EffectiveBasePeak : public testing::TestWithParam<BasePeakCase> {};

TEST_P(EffectiveBasePeak, PicksTheRightPeak) {
  const BasePeakCase& c = GetParam();
  SpectrumRecord r = with_intensities(c.mz, c.intensity);
  r.base_peak_mz = c.reported_mz;
  r.base_peak_intensity = c.reported_intensity;
  EXPECT_EQ(r.effective_base_peak(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EffectiveBasePeak,
    testing::Values(
        BasePeakCase{"FirstOfEqualMaximaWins",
                     std::nullopt,
                     std::nullopt,
                     {100, 200, 300},
                     {5, 9, 9},
                     BasePeak{200, 9}},
        BasePeakCase{"FirstElementMaximum",
                     std::nullopt,
                     std::nullopt,
                     {100, 200},
                     {7, 3},
                     BasePeak{100, 7}},
        BasePeakCase{"ReportedPairWins", 445.5, 12.0, {100, 200}, {50, 60}, BasePeak{445.5, 12}},
        BasePeakCase{
            "OnlyMzReportedComputes", 445.5, std::nullopt, {100, 200}, {50, 60}, BasePeak{200, 60}},
        BasePeakCase{"OnlyIntensityReportedComputes",
                     std::nullopt,
                     12.0,
                     {100, 200},
                     {60, 50},
                     BasePeak{100, 60}},
        BasePeakCase{"IntensityWidenedExactly",
                     std::nullopt,
                     std::nullopt,
                     {100},
                     {0.1f},
                     BasePeak{100, 0.10000000149011612}},
        BasePeakCase{"EmptyIsAbsent", std::nullopt, std::nullopt, {}, {}, std::nullopt},
        BasePeakCase{"EmptyWithOneReportedIsAbsent", 445.5, std::nullopt, {}, {}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SpectrumRecord, WithPeaksReplacesOnlyThePeakLists) {
  SpectrumRecord before;
  before.index = 4;
  before.native_id = "frame=2";
  before.mz = {1.0, 2.0};
  before.intensity = {3.0f, 4.0f};
  before.inv_mobility_per_peak = std::vector<float>{0.5f, 0.6f};
  before.extra = {{"k", "v"}};

  // Lengths are not compared: three m/z values against one intensity is accepted as given.
  SpectrumRecord after = SpectrumRecord(before).with_peaks({7.0, 8.0, 9.0}, {1.0f});
  EXPECT_EQ(after.mz, (std::vector<double>{7.0, 8.0, 9.0}));
  EXPECT_EQ(after.intensity, (std::vector<float>{1.0f}));
  // Restoring the peak lists lets equality prove that index, id, per-peak mobility and extra were
  // left untouched.
  after.mz = before.mz;
  after.intensity = before.intensity;
  EXPECT_EQ(after, before);
}

TEST(RunMetadata, MakeStartsEmptyAndTakesTermsOver) {
  namespace cv = corvane_core::cv;
  RunMetadata m = RunMetadata::make("run.d", cv::kBrukerTdfFormat.to_cv_term(),
                                    cv::kBrukerTdfNativeIdFormat.to_cv_term(),
                                    {"MS:1003230", "timsTOF Pro 2"}, "velmora", "3.0.0");
  EXPECT_EQ(m.source_file_name, "run.d");
  EXPECT_EQ(m.software_name, "velmora");
  EXPECT_EQ(m.software_version, "3.0.0");
  EXPECT_EQ(m.source_file_format.name, "Bruker TDF format");
  // Terms from cv constants stay static through make, while the braced instrument term becomes
  // owned text.
  EXPECT_TRUE(m.source_file_format.accession.is_static());
  EXPECT_EQ(m.instrument.accession, "MS:1003230");
  EXPECT_FALSE(m.instrument.accession.is_static());
  EXPECT_FALSE(m.instrument_serial_number);
  EXPECT_FALSE(m.acquisition_software_name);
  EXPECT_FALSE(m.acquisition_software_version);
  EXPECT_FALSE(m.start_timestamp);
  EXPECT_FALSE(m.mobility_array_kind);
  EXPECT_TRUE(m.analyzers.empty());
  EXPECT_TRUE(m.extra.empty());

  m.extra = {{"old", "1"}};
  // with_extra_map replaces the whole map, so the earlier "old" key is gone.
  RunMetadata replaced = std::move(m).with_extra_map({{"velmora.a", "x"}, {"velmora.b", "y"}});
  EXPECT_EQ(replaced.extra,
            (corvane_core::types::ExtraMap{{"velmora.a", "x"}, {"velmora.b", "y"}}));
  EXPECT_EQ(replaced.source_file_name, "run.d");
}

// A source over fixed lists, the shape a vendor reader plugs in.
class FixedSource final : public corvane_core::source::SpectrumSource {
 public:
  RunMetadata run_metadata() const override {
    namespace cv = corvane_core::cv;
    return RunMetadata::make("fixed.d", cv::kBrukerTdfFormat.to_cv_term(),
                             cv::kBrukerTdfNativeIdFormat.to_cv_term(),
                             cv::kBrukerInstrumentModel.to_cv_term(), "velmora", "3.0.0");
  }
  // Each call builds a fresh list, so iterators never share a position.
  std::unique_ptr<corvane_core::source::SpectrumIterator> iter_spectra() const override {
    using It = corvane_core::source::ListIterator<SpectrumRecord>;
    std::vector<It::Item> items;
    for (std::uint64_t i = 0; i < 3; ++i) {
      if (i == 1) {
        // The middle item is an error placed between two records, showing that an error does not
        // end iteration.
        items.emplace_back(std::unexpected(corvane_core::error::Error::format("bad frame")));
      } else {
        SpectrumRecord r;
        r.index = i;
        items.emplace_back(std::move(r));
      }
    }
    return std::make_unique<It>(std::move(items));
  }
  std::unique_ptr<corvane_core::source::ChromatogramIterator> iter_chromatograms() const override {
    return std::make_unique<
        corvane_core::source::ListIterator<corvane_core::types::ChromatogramRecord>>(
        std::vector<
            std::expected<corvane_core::types::ChromatogramRecord, corvane_core::error::Error>>{});
  }
};

TEST(SpectrumSource, IteratorsYieldRecordsAndErrorsInOrderThenEnd) {
  FixedSource source;
  const corvane_core::source::SpectrumSource& s = source;
  auto first = s.iter_spectra();
  auto second = s.iter_spectra();

  auto a = first->next();
  ASSERT_TRUE(a && a->has_value());
  EXPECT_EQ((*a)->index, 0u);
  auto b = first->next();
  ASSERT_TRUE(b && !b->has_value());
  EXPECT_EQ(b->error().message(), "unsupported or unrecognized format: bad frame");
  auto c = first->next();
  ASSERT_TRUE(c && c->has_value());
  EXPECT_EQ((*c)->index, 2u);
  // After the end, next keeps returning empty.
  EXPECT_FALSE(first->next());
  EXPECT_FALSE(first->next());

  // Iterators are independent of each other.
  auto again = second->next();
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ((*again)->index, 0u);

  // An empty list ends on the first call.
  EXPECT_FALSE(s.iter_chromatograms()->next());
  EXPECT_EQ(s.run_metadata().instrument.accession, "MS:1000122");
}

}  // namespace
