// Summing, centroiding and the collision cross section of precursor spectra.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "engine/precursors.hpp"

namespace {

// m/z = 100 + tof / 1000: easy to check by hand.
calibration::Calibration linear_calibration() {
  calibration::Calibration c;
  c.mz.model = calibration::RangeMzModel{100.0, 0.001};
  c.im_intercept = 1.6;
  c.im_slope = -0.001;
  return c;
}

struct Expected {
  std::vector<uint32_t> members;  // TOF indices merged into one centroid
};

struct CentroidCase {
  const char* name;
  std::vector<uint32_t> tof;
  std::vector<uint64_t> intensity;
  uint32_t window;
  std::vector<Expected> centroids;  // in m/z order
};

TEST(Centroiding, HandBuiltShapes) {
  const CentroidCase cases[] = {
      {"single peak", {5000}, {40}, 2, {{{5000}}}},
      {"peak with both flanks", {4999, 5000, 5001}, {10, 40, 20}, 2, {{{4999, 5000, 5001}}}},
      {"shoulder within the window", {5000, 5002}, {40, 30}, 2, {{{5000, 5002}}}},
      {"shoulder beyond the window", {5000, 5003}, {40, 30}, 2, {{{5000}}, {{5003}}}},
      // Equal intensities: the lower TOF starts the centroid and takes the rest.
      {"plateau", {5000, 5001, 5002}, {25, 25, 25}, 2, {{{5000, 5001, 5002}}}},
      {"long plateau",
       {5000, 5001, 5002, 5003},
       {25, 25, 25, 25},
       1,
       {{{5000, 5001}}, {{5002, 5003}}}},
      // Two maxima whose windows touch: the one in between goes to the stronger.
      {"touching windows", {5000, 5002, 5004}, {50, 10, 60}, 2, {{{5000}}, {{5002, 5004}}}},
      {"window off", {5000, 5001}, {1, 2}, 0, {{{5000}}, {{5001}}}},
      {"at TOF zero", {0, 1}, {3, 9}, 2, {{{0, 1}}}},
  };
  const calibration::Calibration cal = linear_calibration();
  for (const CentroidCase& c : cases) {
    SCOPED_TRACE(c.name);
    engine::TofProfile profile{c.tof, c.intensity};
    const engine::Centroids got = engine::centroid(profile, cal, c.window);
    ASSERT_EQ(got.mz.size(), c.centroids.size());
    for (size_t k = 0; k < c.centroids.size(); ++k) {
      double sum = 0, weighted = 0;
      for (uint32_t tof : c.centroids[k].members) {
        size_t i = 0;
        while (c.tof[i] != tof) ++i;
        sum += static_cast<double>(c.intensity[i]);
        weighted += static_cast<double>(c.intensity[i]) * cal.tof_to_mz(tof);
      }
      EXPECT_EQ(got.intensity[k], sum) << k;
      EXPECT_DOUBLE_EQ(got.mz[k], weighted / sum) << k;
    }
  }
}

// Peaks of an analyser of resolution 40,000 under a TOF law like an
// instrument's (sqrt(m/z) linear in the index, 50 to 1,800 over 400,000
// indices: a full width of 2.8 indices at m/z 400, 4.5 at 1,000): each a
// Gaussian of full width m/z / 40,000 at half maximum, its counts rounded per
// TOF index.
constexpr double kResolution = 40000.0;
const double kRootLow = std::sqrt(50.0);
const double kRootSlope = (std::sqrt(1800.0) - std::sqrt(50.0)) / 400000.0;

calibration::Calibration tof_calibration() {
  calibration::Calibration c;
  c.mz.model = calibration::RangeMzModel{kRootLow, kRootSlope};
  return c;
}

double tof_of(double mz) { return (std::sqrt(mz) - kRootLow) / kRootSlope; }

struct Gaussian {
  double mz;
  double counts;  // area
};

engine::TofProfile gaussian_profile(const std::vector<Gaussian>& peaks,
                                    const std::vector<double>& singles = {}) {
  std::map<uint32_t, uint64_t> sum;
  for (const Gaussian& g : peaks) {
    const double centre = tof_of(g.mz);
    const double sigma = g.mz / kResolution / 2.3548 / (2.0 * std::sqrt(g.mz) * kRootSlope);
    for (int64_t t = static_cast<int64_t>(centre - 6 * sigma);
         t <= static_cast<int64_t>(centre + 6 * sigma); ++t) {
      const double d = (static_cast<double>(t) - centre) / sigma;
      const double c = g.counts * std::exp(-0.5 * d * d) / (sigma * std::sqrt(2 * M_PI));
      if (std::llround(c) > 0) sum[static_cast<uint32_t>(t)] += std::llround(c);
    }
  }
  for (double mz : singles) sum[static_cast<uint32_t>(std::lround(tof_of(mz)))] += 1;
  engine::TofProfile out;
  for (const auto& [tof, v] : sum) {
    out.tof.push_back(tof);
    out.intensity.push_back(v);
  }
  return out;
}

struct ResolutionCase {
  const char* name;
  std::vector<Gaussian> peaks;
  std::vector<double> singles;  // single counts at these m/z
  // Each expected centroid: its m/z within `ppm` and its share of all counts.
  std::vector<std::pair<double, double>> centroids;
  double ppm;
  double share;  // the shares' tolerance
};

TEST(Centroiding, FollowsThePeakWidthAtItsMz) {
  const ResolutionCase cases[] = {
      {"single at m/z 400", {{400.0, 2000}}, {}, {{400.0, 1.0}}, 0.5, 0.01},
      {"single at m/z 1000", {{1000.0, 2000}}, {}, {{1000.0, 1.0}}, 0.5, 0.01},
      {"single at m/z 1700", {{1700.0, 2000}}, {}, {{1700.0, 1.0}}, 0.5, 0.01},
      {"few counts", {{1000.0, 60}}, {}, {{1000.0, 1.0}}, 5.0, 0.01},
      // Two full widths apart: the index at the minimum goes to one of them.
      {"two resolved",
       {{1000.0, 2000}, {1000.05, 2000}},
       {},
       {{1000.0, 0.5}, {1000.05, 0.5}},
       1.5,
       0.03},
      // 1.5 full widths apart: split at the minimum between them, whose
      // index goes to one of them, and each keeps some of the other's tail.
      {"two at the limit",
       {{1000.0, 2000}, {1000.0375, 2000}},
       {},
       {{1000.0, 0.5}, {1000.0375, 0.5}},
       3.0,
       0.07},
      // One full width apart the sum has no minimum: one peak, as the
      // analyser shows it.
      {"two unresolved", {{1000.0, 2000}, {1000.025, 2000}}, {}, {{1000.0125, 1.0}}, 0.5, 0.01},
      {"shoulder", {{1000.0, 2000}, {1000.02, 300}}, {}, {{1000.0026, 1.0}}, 0.5, 0.01},
      // Single counts beyond the peak stay on their own.
      {"noise",
       {{1000.0, 2000}},
       {900.0, 1000.1},
       {{900.0, 1.0 / 2002}, {1000.0, 2000.0 / 2002}, {1000.1, 1.0 / 2002}},
       3.0,
       0.01},
  };
  const calibration::Calibration cal = tof_calibration();
  for (const ResolutionCase& c : cases) {
    SCOPED_TRACE(c.name);
    const engine::TofProfile profile = gaussian_profile(c.peaks, c.singles);
    double total = 0;
    for (uint64_t v : profile.intensity) total += static_cast<double>(v);
    const engine::Centroids got = engine::centroid_by_resolution(profile, cal, kResolution);
    ASSERT_EQ(got.mz.size(), c.centroids.size());
    for (size_t k = 0; k < c.centroids.size(); ++k) {
      EXPECT_NEAR(got.mz[k], c.centroids[k].first, c.centroids[k].first * c.ppm * 1e-6) << k;
      EXPECT_NEAR(got.intensity[k] / total, c.centroids[k].second, c.share) << k;
    }
  }
  // The fixed window of two TOF indices splits the same peak at m/z 1000.
  const engine::TofProfile one = gaussian_profile({{1000.0, 2000}});
  EXPECT_GT(engine::centroid(one, cal, 2).mz.size(), 1u);
  engine::CentroidOptions options;
  options.resolution = kResolution;
  EXPECT_EQ(engine::centroid(one, cal, options).mz.size(), 1u);
}

TEST(Centroiding, SumsPerTofInSixtyFourBits) {
  std::vector<std::pair<uint32_t, uint64_t>> pairs;
  const std::vector<types::Peak> peaks = {
      {1, 7, 4000000000u}, {2, 7, 4000000000u}, {2, 3, 1}, {5, 7, 5}};
  engine::collect(peaks, pairs);
  const engine::TofProfile p = engine::sum_profile(pairs);
  EXPECT_EQ(p.tof, (std::vector<uint32_t>{3, 7}));
  EXPECT_EQ(p.intensity, (std::vector<uint64_t>{1, 8000000005ull}));
}

TEST(Centroiding, RowsMergeInMzAndTheStrongestAreKept) {
  engine::Centroids a{{100.0, 300.0}, {5, 7}};
  engine::Centroids b{{100.0, 200.0}, {1, 9}};
  engine::Centroids merged = engine::merge_by_mz({a, b});
  EXPECT_EQ(merged.mz, (std::vector<double>{100.0, 200.0, 300.0}));
  EXPECT_EQ(merged.intensity, (std::vector<double>{6, 9, 7}));

  engine::Centroids c{{1, 2, 3, 4, 5}, {5, 9, 5, 1, 7}};
  engine::keep_strongest(c, 2.0, 3);  // 4 (1) is too weak; of the rest 2, 5 and the first 5
  EXPECT_EQ(c.mz, (std::vector<double>{1, 2, 5}));
  EXPECT_EQ(c.intensity, (std::vector<double>{5, 9, 7}));
}

TEST(CollisionCrossSection, MatchesPublishedValuesAndRefusesBadInput) {
  // Tuning-mix ions: m/z, 1/K0 (V s/cm^2) and their CCS in N2 (A^2).
  struct Pair {
    double mz, inv_mobility, ccs;
  };
  for (const Pair& p : {Pair{622.0290, 0.9915, 202.96}, Pair{922.0098, 1.1986, 243.64},
                        Pair{1221.9906, 1.3934, 282.20}}) {
    const auto ccs = engine::ccs_from_inv_mobility(p.inv_mobility, p.mz, 1);
    ASSERT_TRUE(ccs);
    EXPECT_NEAR(*ccs / p.ccs, 1.0, 0.005) << p.mz;
    const auto back = engine::inv_mobility_from_ccs(*ccs, p.mz, 1);
    ASSERT_TRUE(back);
    EXPECT_NEAR(*back, p.inv_mobility, 1e-12);
    EXPECT_EQ(engine::ccs_from_inv_mobility(p.inv_mobility, p.mz, -1), ccs);  // sign ignored
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(engine::ccs_from_inv_mobility(nan, 500.0, 2));
  EXPECT_FALSE(engine::ccs_from_inv_mobility(0.0, 500.0, 2));
  EXPECT_FALSE(engine::ccs_from_inv_mobility(1.0, -500.0, 2));
  EXPECT_FALSE(engine::ccs_from_inv_mobility(1.0, nan, 2));
  EXPECT_FALSE(engine::ccs_from_inv_mobility(1.0, 500.0, 0));
  EXPECT_FALSE(engine::inv_mobility_from_ccs(-3.0, 500.0, 2));
}

}  // namespace

// Isotope envelopes of peptides (Poisson, 0.000594 per dalton) of charges 1
// to 4 and two masses, with their first peak or without it, beside a peak
// of another ion just below.
TEST(PrecursorEnvelope, ChargeAndMonoisotopicMz) {
  constexpr double kSpacing = 1.0033548378;
  constexpr double kProton = 1.00727646688;
  for (int32_t charge = 1; charge <= 4; ++charge) {
    for (double mass : {1200.0, 2400.0}) {
      for (bool missing_first : {false, true}) {
        SCOPED_TRACE(std::to_string(charge) + "+ " + std::to_string(mass) +
                     (missing_first ? " without its first peak" : ""));
        const double mono = mass / charge + kProton;
        const double lambda = 0.000594 * mass;
        engine::Centroids ms1;
        ms1.mz.push_back(mono - 0.37);  // another ion
        ms1.intensity.push_back(500.0);
        double p = std::exp(-lambda);
        for (int k = 0; k < 5; ++k) {
          if (k > 0 || !missing_first) {
            ms1.mz.push_back(mono + k * kSpacing / charge);
            ms1.intensity.push_back(std::round(10000.0 * p));
          }
          p *= lambda / (k + 1);
        }
        // The isolation centre: the most intense peak.
        size_t top = 0;
        for (size_t i = 1; i < ms1.mz.size(); ++i) {
          if (ms1.intensity[i] > ms1.intensity[top]) top = i;
        }
        const auto got = engine::find_envelope(ms1, ms1.mz[top] + 0.002);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->charge, charge);
        EXPECT_NEAR(got->mono_mz, mono, mono * 5e-6);
      }
    }
  }
  // A lone peak has no envelope; nothing near the m/z, no peak.
  engine::Centroids lone{{500.0, 900.0}, {100.0, 100.0}};
  EXPECT_FALSE(engine::find_envelope(lone, 500.0).has_value());
  EXPECT_FALSE(engine::find_envelope(lone, 700.0).has_value());
}
