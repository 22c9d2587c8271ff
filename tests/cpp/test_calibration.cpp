// Calibration models, the GlobalMetadata builders and the per-bundle choice
// between the MzCalibration tables and the acquisition-range model.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "bundle_fixture.hpp"
#include "calibration.hpp"
#include "log.hpp"
#include "reader.hpp"
#include "text.hpp"

namespace {

using calibration::Calibration;
using calibration::MzModel;
using calibration::RangeMzModel;
using calibration::TablesMzModel;
using testing_bundle::TempBundle;

// NaN and infinity appear in the input grids below, so every conversion is also exercised on
// non-finite input.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// round_index saturates to this value, and it also serves as the largest TOF, scan and intensity
// input.
constexpr uint32_t kMaxU32 = 4294967295u;

// Same bits, or both NaN.
::testing::AssertionResult same_double(double expected, double actual) {
  // Any two NaNs match whatever their payload or sign bit, since distinct NaNs need not share
  // bits.
  if (std::isnan(expected) && std::isnan(actual)) return ::testing::AssertionSuccess();
  // Comparing bit patterns instead of using == keeps -0.0 and 0.0 distinct.
  if (std::bit_cast<uint64_t>(expected) == std::bit_cast<uint64_t>(actual)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "expected " << text::format_float(expected) << ", got " << text::format_float(actual);
}

// ---------------------------------------------------------------------------
// Reference evaluation of the laws, written straight from their definition:
// nothing precomputed, long double nowhere, every step a separate statement.

double ref_index(double x) {
  // NaN, negative values and both zeros all go to index 0.
  if (std::isnan(x) || x <= 0.0) return 0.0;
  // Rounds half up by adding 0.5 and truncating: 2.5 gives 3.0, hence 3, while 1.4999999 gives
  // 1.9999999, hence 1.
  double y = std::trunc(x + 0.5);
  // Clamps to the uint32_t maximum, so 1e300 and infinity both give 4294967295.
  if (y > 4294967295.0) return 4294967295.0;
  return y;
}

// Inverts flight = c0 + f*u + c2*u^2 - c2*c4 for u = sqrt(m/z + c4), with f = 1e6/sqrt(c1). The
// root is taken in the form 2F/(f + sqrt(f^2 + 4*c2*F)), which needs no division by c2.
double ref_tables_tof_to_mz(const TablesMzModel& m, uint32_t tof) {
  double t = tof;
  double f = 1000000.0 / std::sqrt(m.c1);
  double flight = m.digitizer_delay + m.digitizer_timebase * t;
  flight = flight - m.c0;
  flight = flight + m.c2 * m.c4;
  // With c2 = -20 and a large flight time this radicand goes negative, giving NaN; that is the
  // radicand_model case.
  double root = std::sqrt(f * f + (4.0 * m.c2) * flight);
  // With c2 = 0, root equals f, so u reduces to flight / f and m/z to (flight/f)^2 - c4.
  double u = (2.0 * flight) / (f + root);
  return u * u - m.c4;
}

// Forward law: flight time = c0 + f*sqrt(m/z + c4) + c2*m/z. It is turned into a sample index
// through the digitizer delay and timebase, then rounded.
double ref_tables_mz_to_tof(const TablesMzModel& m, double mz) {
  double f = 1000000.0 / std::sqrt(m.c1);
  // An m/z below -c4 makes this sqrt NaN, which ref_index sends to 0.
  double inner = m.c0 + f * std::sqrt(mz + m.c4);
  double x = mz * m.c2 + inner;
  x = x - m.digitizer_delay;
  return ref_index(x / m.digitizer_timebase);
}

// sqrt(m/z) is linear in TOF, so m/z is the square of the line.
double ref_range_tof_to_mz(const RangeMzModel& m, uint32_t tof) {
  double root = m.mz_intercept + m.mz_slope * static_cast<double>(tof);
  return root * root;
}

double ref_range_mz_to_tof(const RangeMzModel& m, double mz) {
  // Negative m/z gives a NaN root, and m/z at or below intercept^2 gives a quotient of zero or
  // less; both end at index 0.
  return ref_index((std::sqrt(mz) - m.mz_intercept) / m.mz_slope);
}

// A realistic row (TOF 0 -> 50, TOF 400000 -> 1800), one without the
// quadratic term, one with an m/z offset, and one whose radicand turns
// negative inside the TOF range.
TablesMzModel row_model() { return {0.2, 16312.65, 313.4, 195333.86405719185, 0.0025, 0.0}; }
// Brace order is timebase, delay, c0, c1, c2, c4: the MzCalibration columns without C3, as
// kGoodRow1 and kGoodRow2 show. This model carries kGoodRow2's values, with c2 zero.
TablesMzModel linear_model() {
  return {0.2, 18492.667925225705, 313.4, 181550.92658737724, 0.0, 0.0};
}
// c4 = 12.5 shifts every m/z, so inputs below -12.5 have no real root.
TablesMzModel offset_model() { return {0.1, 16000.0, 300.0, 195000.0, 0.003, 12.5}; }
// c2 = -20 makes f^2 + 4*c2*flight negative at the top of the TOF range but not at TOF 0.
TablesMzModel radicand_model() { return {0.2, 16312.65, 313.4, 195333.86405719185, -20.0, 0.0}; }

// 1/K0 falls linearly from 1.6 at scan 0 to 0.6 at scan 918. These are the values the bundles
// below derive from their metadata (range 0.6 to 1.6, NumScans 918).
Calibration with_mobility(MzModel mz) {
  Calibration c;
  c.mz = std::move(mz);
  c.im_intercept = 1.6;
  c.im_slope = (0.6 - 1.6) / 918.0;
  return c;
}

// TOFs straddle the 400000-sample end of the realistic row and reach 2^31 and the uint32_t
// maximum.
const uint32_t kTofs[] = {0, 1, 2, 1000, 123457, 399999, 400000, 400001, 1u << 31, kMaxU32};
// m/z inputs cover NaN, both zeros, signed infinities, the 50 and 1800 ends of row_model, and
// magnitudes whose index exceeds uint32_t.
const double kMzs[] = {kNaN,  -kInf, -1.0,   -0.0, 0.0,  1e-300, 49.999, 50.0, 100.0,
                       500.5, 900.0, 1800.0, 1e6,  1e15, 1e19,   1e300,  kInf};
// Scans bracket 918, the last scan of the run, and include the uint32_t maximum.
const uint32_t kScans[] = {0, 1, 458, 917, 918, 919, 100000, kMaxU32};
// 1/K0 inputs bracket the 0.6 to 1.6 range; 0.6005 lies just inside its lower end.
const double kInvMobilities[] = {kNaN,   -kInf, -1e300, -1.0, 0.0,   0.1, 0.6,
                                 0.6005, 1.0,   1.6,    1.7,  1e300, kInf};

TEST(IndexRounding, TruncatesAfterAddingAHalfAndSaturates) {
  struct Case {
    double x;
    uint32_t expected;
  } cases[] = {
      {kNaN, 0},
      {-kInf, 0},
      {-1.0, 0},
      {-0.0, 0},
      {0.0, 0},
      {5e-324, 0},
      {0.4999, 0},
      {0.49999999999999994, 1},  // x + 0.5 rounds up to 1.0 before the truncation
      {0.5, 1},
      {1.4999999, 1},
      {2.5, 3},
      {4294967294.4, 4294967294u},
      {4294967294.5, kMaxU32},
      {4294967295.0, kMaxU32},
      {4294967295.49, kMaxU32},
      {4294967295.5, kMaxU32},
      {1e300, kMaxU32},
      {kInf, kMaxU32},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(calibration::round_index(c.x), c.expected) << "x = " << text::format_float(c.x);
  }
}

// Both the model's own method and the Calibration wrapper must equal the reference bit for bit.
// Any reordering of the floating-point steps in either path fails here.
TEST(TablesModel, ConversionsMatchTheLawBitForBit) {
  for (const TablesMzModel& m : {row_model(), linear_model(), offset_model(), radicand_model()}) {
    const Calibration cal = with_mobility(MzModel{m});
    for (uint32_t tof : kTofs) {
      SCOPED_TRACE("tof " + std::to_string(tof) + " c2 " + text::format_float(m.c2));
      EXPECT_TRUE(same_double(ref_tables_tof_to_mz(m, tof), m.tof_to_mz(tof)));
      EXPECT_TRUE(same_double(ref_tables_tof_to_mz(m, tof), cal.tof_to_mz(tof)));
    }
    for (double mz : kMzs) {
      SCOPED_TRACE("mz " + text::format_float(mz) + " c2 " + text::format_float(m.c2));
      // mz_to_tof returns an integer index, widened to double to compare with the reference.
      EXPECT_EQ(static_cast<double>(m.mz_to_tof(mz)), ref_tables_mz_to_tof(m, mz));
      EXPECT_EQ(static_cast<double>(cal.mz_to_tof(mz)), ref_tables_mz_to_tof(m, mz));
    }
  }
}

// Checks the models at the ends of their domains and on inputs where the law has no real solution.
TEST(TablesModel, DomainEdges) {
  const TablesMzModel m = row_model();
  // The writer solved this row for TOF 0 -> 50 and TOF 400000 -> 1800.
  EXPECT_NEAR(m.tof_to_mz(0), 50.0, 1e-9);
  EXPECT_NEAR(m.tof_to_mz(400000), 1800.0, 1e-9);
  EXPECT_EQ(m.mz_to_tof(kNaN), 0u);
  EXPECT_EQ(m.mz_to_tof(-1.0), 0u);  // below -C4: NaN, so 0
  EXPECT_EQ(m.mz_to_tof(1e300), kMaxU32);
  EXPECT_EQ(m.mz_to_tof(kInf), kMaxU32);
  // Interior samples survive a round trip TOF to m/z to TOF, which relies on rounding to the
  // nearest index.
  for (uint32_t tof : {1u, 777u, 123456u, 399999u}) EXPECT_EQ(m.mz_to_tof(m.tof_to_mz(tof)), tof);

  // Without the quadratic term the law is m/z = (m / f)^2 - C4, no division by zero.
  const TablesMzModel lin = linear_model();
  // Worked law for c2 = 0: f = 1e6/sqrt(c1) and flight = delay + timebase*1000 - c0, so m/z =
  // (flight/f)^2 because c4 is zero.
  const double f = 1e6 / std::sqrt(lin.c1);
  const double flight = (lin.digitizer_delay + lin.digitizer_timebase * 1000.0) - lin.c0;
  EXPECT_NEAR(lin.tof_to_mz(1000), (flight / f) * (flight / f), 1e-9);
  EXPECT_EQ(lin.mz_to_tof(kInf), 0u);  // inf * C2 = NaN with C2 = 0

  // A negative radicand is not tested for: it gives NaN.
  EXPECT_TRUE(std::isnan(radicand_model().tof_to_mz(400000)));
  // At TOF 0 the flight time is small enough that the same model still has a real root.
  EXPECT_FALSE(std::isnan(radicand_model().tof_to_mz(0)));
}

// models[0] is what the fallback builds from the widened range 95 to 1705 over 400000 samples.
// models[1] maps TOF 0 to 100 and TOF 800 to 900.
TEST(RangeModel, ConversionsMatchTheLawBitForBit) {
  const RangeMzModel models[] = {
      {std::sqrt(95.0), (std::sqrt(1705.0) - std::sqrt(95.0)) / 400000.0},
      {10.0, (std::sqrt(900.0) - 10.0) / 800.0},
  };
  for (const RangeMzModel& m : models) {
    const Calibration cal = with_mobility(MzModel{m});
    for (uint32_t tof : kTofs) {
      EXPECT_TRUE(same_double(ref_range_tof_to_mz(m, tof), cal.tof_to_mz(tof))) << tof;
    }
    for (double mz : kMzs) {
      EXPECT_EQ(static_cast<double>(cal.mz_to_tof(mz)), ref_range_mz_to_tof(m, mz))
          << text::format_float(mz);
    }
  }
  // Lower 100, upper 900 and 800 samples.
  const Calibration cal = with_mobility(MzModel{models[1]});
  // The intercept 10, squared, gives exactly 100.
  EXPECT_EQ(cal.tof_to_mz(0), 100.0);
  EXPECT_NEAR(cal.tof_to_mz(800), 900.0, 1e-9);
  EXPECT_EQ(cal.mz_to_tof(100.0), 0u);
  EXPECT_EQ(cal.mz_to_tof(900.0), 800u);
  // Everything at or below 100, including NaN and -inf, maps to index 0.
  for (double at_or_below : {kNaN, 100.0 - 1e-9, 0.0, -0.0, -5.0, -kInf}) {
    EXPECT_EQ(cal.mz_to_tof(at_or_below), 0u) << text::format_float(at_or_below);
  }
  EXPECT_EQ(cal.mz_to_tof(1e300), kMaxU32);
}

// The mobility law does not depend on the m/z model, so it is checked under both variants.
TEST(MobilityModel, ConversionsMatchTheLawBitForBit) {
  for (const MzModel& mz : {MzModel{row_model()}, MzModel{RangeMzModel{10.0, 0.025}}}) {
    const Calibration cal = with_mobility(mz);
    for (uint32_t scan : kScans) {
      double expected = cal.im_intercept + cal.im_slope * static_cast<double>(scan);
      EXPECT_TRUE(same_double(expected, cal.scan_to_inv_mobility(scan))) << scan;
    }
    for (double k0 : kInvMobilities) {
      // The slope is negative, so 1/K0 above 1.6 gives a negative quotient (index 0). A huge
      // negative 1/K0 gives a huge positive one (saturated).
      double expected = ref_index((k0 - cal.im_intercept) / cal.im_slope);
      EXPECT_EQ(static_cast<double>(cal.inv_mobility_to_scan(k0)), expected)
          << text::format_float(k0);
    }
  }
  const Calibration cal = with_mobility(MzModel{row_model()});
  EXPECT_EQ(cal.scan_to_inv_mobility(0), 1.6);
  EXPECT_EQ(cal.inv_mobility_to_scan(1.7), 0u);    // above the range
  EXPECT_EQ(cal.inv_mobility_to_scan(0.6), 918u);  // lower end: scan_max
  // Nothing clamps to the run: 0.5 lies below the range's low end and maps past scan 918.
  EXPECT_GT(cal.inv_mobility_to_scan(0.5), 918u);  // beyond the run
  EXPECT_EQ(cal.inv_mobility_to_scan(-1e300), kMaxU32);
  // Every scan of the run round-trips through 1/K0.
  for (uint32_t s = 0; s <= 918; ++s)
    EXPECT_EQ(cal.inv_mobility_to_scan(cal.scan_to_inv_mobility(s)), s);
}

// calibrate converts a whole peak list into three parallel arrays. It must agree bit for bit with
// the single-value conversions, for every model variant.
TEST(Calibration, BatchConversionEqualsSingleConversions) {
  std::vector<types::Peak> peaks;
  for (uint32_t i = 0; i < 5000; ++i) {
    // The first two fields are kept under 1000 and 500000 by the modulo; the multiplications wrap
    // as unsigned arithmetic. Intensity is never 0.
    peaks.push_back({(i * 7919u) % 1000u, (i * 2654435761u) % 500000u, i * 31u + 1u});
  }
  // A peak with every field at the uint32_t maximum exercises the saturated ends in the batch
  // path.
  peaks.push_back({kMaxU32, kMaxU32, kMaxU32});
  for (const MzModel& model :
       {MzModel{row_model()}, MzModel{offset_model()}, MzModel{radicand_model()},
        MzModel{RangeMzModel{std::sqrt(95.0), 7.8e-5}}}) {
    const Calibration cal = with_mobility(model);
    std::vector<double> mz(peaks.size()), k0(peaks.size());
    std::vector<uint32_t> intensity(peaks.size());
    // calibrate writes into caller-owned buffers, each sized here to peaks.size().
    cal.calibrate(peaks, mz.data(), k0.data(), intensity.data());
    for (size_t i = 0; i < peaks.size(); ++i) {
      // ASSERT stops at the first mismatching peak instead of reporting thousands.
      ASSERT_TRUE(same_double(cal.tof_to_mz(peaks[i].tof), mz[i])) << i;
      ASSERT_TRUE(same_double(cal.scan_to_inv_mobility(peaks[i].scan), k0[i])) << i;
      ASSERT_EQ(intensity[i], peaks[i].intensity) << i;
    }
  }
}

// validate returns nullopt for a usable model, otherwise a message. Finiteness is checked first,
// then positivity, then the m/z probed at TOF 0 and, only when tof_max is given, at tof_max.
TEST(TablesModel, Validate) {
  struct Case {
    const char* name;
    TablesMzModel model;
    std::optional<uint32_t> tof_max;
    std::optional<std::string> expected;
  };
  // Copies row_model and applies one change. The comma operator lets a case alter two fields in
  // one expression.
  auto with = [](auto change) {
    TablesMzModel m = row_model();
    change(m);
    return m;
  };
  // With c2 = 0 and c4 = 1e6, m/z at TOF 0 is (flight/f)^2 - 1e6, which is negative. The expected
  // text uses the reference's exact value.
  const TablesMzModel big_c4 = with([](TablesMzModel& m) { m.c2 = 0.0, m.c4 = 1e6; });
  // At TOF 400000 the flight time is about 4e306, still finite, but u is about 4e154 and its
  // square overflows to inf. At 4294967295 the flight time itself is inf, so u = inf/inf gives
  // NaN.
  const TablesMzModel huge_timebase = with([](TablesMzModel& m) { m.digitizer_timebase = 1e301; });
  // The NaN timebase case also sets c4 to inf, yet the timebase is what gets reported. With c0
  // equal to the delay, the flight time at TOF 0 is zero, giving no positive m/z.
  const Case cases[] = {
      {"good", row_model(), 400000u, std::nullopt},
      {"good_without_tof_max", row_model(), std::nullopt, std::nullopt},
      {"timebase_nan_checked_first",
       with([](TablesMzModel& m) { m.digitizer_timebase = kNaN, m.c4 = kInf; }), 400000u,
       "DigitizerTimebase is not finite (NaN)"},
      {"delay_inf", with([](TablesMzModel& m) { m.digitizer_delay = kInf; }), 400000u,
       "DigitizerDelay is not finite (inf)"},
      {"c0_minus_inf", with([](TablesMzModel& m) { m.c0 = -kInf; }), 400000u,
       "C0 is not finite (-inf)"},
      {"c1_nan", with([](TablesMzModel& m) { m.c1 = kNaN; }), 400000u, "C1 is not finite (NaN)"},
      {"c2_inf", with([](TablesMzModel& m) { m.c2 = kInf; }), 400000u, "C2 is not finite (inf)"},
      {"c4_nan", with([](TablesMzModel& m) { m.c4 = kNaN; }), 400000u, "C4 is not finite (NaN)"},
      {"timebase_zero", with([](TablesMzModel& m) { m.digitizer_timebase = 0.0; }), 400000u,
       "DigitizerTimebase 0 is not positive"},
      {"timebase_negative", with([](TablesMzModel& m) { m.digitizer_timebase = -0.2; }), 400000u,
       "DigitizerTimebase -0.2 is not positive"},
      {"c1_zero", with([](TablesMzModel& m) { m.c1 = 0.0; }), 400000u, "C1 0 is not positive"},
      {"c1_negative", with([](TablesMzModel& m) { m.c1 = -1.5; }), 400000u,
       "C1 -1.5 is not positive"},
      {"flight_time_not_positive", with([](TablesMzModel& m) { m.c0 = 16312.65; }), 400000u,
       "no positive m/z solution at TOF index 0"},
      {"radicand_negative_at_last_sample", radicand_model(), 400000u,
       "no positive m/z solution at TOF index 400000"},
      {"radicand_only_probed_with_tof_max", radicand_model(), std::nullopt, std::nullopt},
      {"mz_negative", big_c4, 400000u,
       "m/z " + text::format_float(ref_tables_tof_to_mz(big_c4, 0)) +
           " at TOF index 0 is not positive"},
      {"mz_infinite_at_last_sample", huge_timebase, 400000u,
       "m/z inf at TOF index 400000 is not positive"},
      {"mz_nan_at_largest_index", huge_timebase, kMaxU32,
       "m/z NaN at TOF index 4294967295 is not positive"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.model.validate(c.tof_max), c.expected) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Bundles

const char kGoodRow1[] = "(1, 1, 0.2, 16312.65, 313.4, 195333.86405719185, 0.0025, 0.0, 0.0)";
// kGoodRow1 and kGoodRow2 carry row_model's and linear_model's values. The columns are Id,
// ModelType, DigitizerTimebase, DigitizerDelay, C0, C1, C2, C3, C4, with C3 zero.
const char kGoodRow2[] = "(2, 1, 0.2, 18492.667925225705, 313.4, 181550.92658737724, 0.0, 0, 0.0)";

// A bundle with usable metadata, three frames (two of row 1, one of row 2)
// and two good MzCalibration rows; `change` then alters it.
void write_base(TempBundle& b, const std::string& change) {
  // Only rows are inserted into GlobalMetadata, so TempBundle must already provide that table.
  // Metadata values are stored as text. `change` runs last in the same batch, so it can update,
  // delete or drop anything written before it.
  b.sql(
      "INSERT INTO GlobalMetadata VALUES ('MzAcqRangeLower', '100'), ('MzAcqRangeUpper', '1700'),"
      " ('OneOverK0AcqRangeLower', '0.6'), ('OneOverK0AcqRangeUpper', '1.6'),"
      " ('DigitizerNumSamples', '400000'), ('AcquisitionSoftware', 'Bruker otofControl');"
      "CREATE TABLE Frames (Id, NumScans, MzCalibration);"
      "INSERT INTO Frames VALUES (1, 918, 1), (2, 900, 1), (3, 918, 2);"
      "CREATE TABLE MzCalibration (Id, ModelType, DigitizerTimebase, DigitizerDelay, C0, C1, C2,"
      " C3, C4);"
      "INSERT INTO MzCalibration VALUES " +
      std::string(kGoodRow1) + ", " + kGoodRow2 + ";" + change);
}

// value_sql is spliced in as a literal. Callers quote text themselves, and an unquoted number
// stores an integer to provoke the type errors.
std::string set_meta(const std::string& key, const std::string& value_sql) {
  return "UPDATE GlobalMetadata SET Value = " + value_sql + " WHERE Key = '" + key + "';";
}
std::string drop_meta(const std::string& key) {
  return "DELETE FROM GlobalMetadata WHERE Key = '" + key + "';";
}

// Without the MzCalibration table, the bundle can only use the range fallback.
const char kNoTables[] = "DROP TABLE MzCalibration;";
// The full warning is the bundle path, then this text, then the fallback reason.
const char kFallbackWarning[] =
    ": m/z uses the acquisition-range fallback model, which is less accurate (2 to about 200 ppm "
    "median error on tested bundles): ";

// Installs a sink that records every log record and restores the previous sink in the destructor,
// so captures nest and no sink outlives a test. The lambda captures this, so the object must stay
// in place while installed.
struct LogCapture {
  std::vector<std::tuple<logging::Level, std::string, std::string>> records;
  logging::Sink previous;
  LogCapture() {
    previous = logging::set_sink([this](const logging::Record& r) {
      records.emplace_back(r.level, std::string(r.target), std::string(r.text));
    });
  }
  ~LogCapture() { logging::set_sink(std::move(previous)); }
};

// An open failure is passed through as the same error, so callers get one Result either way.
reader::Result<calibration::BundleCalibration> bundle_calibration_of(TempBundle& b) {
  auto r = reader::Reader::open(b.path());
  if (!r) return std::unexpected(std::move(r.error()));
  return r->bundle_calibration();
}

// Every case leaves the tables unusable but the metadata intact. The result still succeeds with
// the range fallback, no per-row models, and exactly one warning naming the reason.
TEST(BundleCalibration, FallbackReasons) {
  struct Case {
    const char* name;
    std::string change;
    std::string reason;
  };
  const std::string bad = "UPDATE MzCalibration SET ";
  const Case cases[] = {
      {"table_absent", kNoTables, "the MzCalibration table is absent"},
      {"frames_column_absent",
       "CREATE TABLE F2 AS SELECT Id, NumScans FROM Frames; DROP TABLE Frames;"
       " ALTER TABLE F2 RENAME TO Frames;",
       "cannot read Frames.MzCalibration: no such column: MzCalibration"},
      {"frames_null", "UPDATE Frames SET MzCalibration = NULL WHERE Id = 3;",
       "cannot read Frames.MzCalibration: Invalid column type Null at index: 0, name: "
       "MzCalibration"},
      {"frames_text", "UPDATE Frames SET MzCalibration = '1' WHERE Id = 3;",
       "cannot read Frames.MzCalibration: Invalid column type Text at index: 0, name: "
       "MzCalibration"},
      {"frames_real", "UPDATE Frames SET MzCalibration = 2.5 WHERE Id = 3;",
       "cannot read Frames.MzCalibration: Invalid column type Real at index: 0, name: "
       "MzCalibration"},
      {"primary_negative", "UPDATE Frames SET MzCalibration = -1 WHERE Id < 3;",
       "Frames.MzCalibration value -1 is out of range"},
      {"primary_too_large", "UPDATE Frames SET MzCalibration = 4294967296 WHERE Id < 3;",
       "Frames.MzCalibration value 4294967296 is out of range"},
      {"other_out_of_range", "UPDATE Frames SET MzCalibration = -5 WHERE Id = 3;",
       "Frames.MzCalibration value -5 is out of range"},
      {"row_missing", "DELETE FROM MzCalibration WHERE Id = 2;",
       "MzCalibration row 2: is referenced by Frames but missing from the table"},
      {"column_missing",
       "CREATE TABLE M2 AS SELECT Id, ModelType, DigitizerTimebase, DigitizerDelay, C0, C1, C2, C4"
       " FROM MzCalibration; DROP TABLE MzCalibration; ALTER TABLE M2 RENAME TO MzCalibration;",
       "MzCalibration row 1: cannot be read: no such column: C3"},
      {"model_type_null", bad + "ModelType = NULL WHERE Id = 1;",
       "MzCalibration row 1: ModelType is not numeric (Null)"},
      {"delay_text", bad + "DigitizerDelay = '16312.65' WHERE Id = 2;",
       "MzCalibration row 2: DigitizerDelay is not numeric (Text)"},
      {"first_non_numeric_column_named", bad + "C1 = x'00', C4 = NULL WHERE Id = 1;",
       "MzCalibration row 1: C1 is not numeric (Blob)"},
      {"c4_blob", bad + "C4 = x'00' WHERE Id = 1;",
       "MzCalibration row 1: C4 is not numeric (Blob)"},
      {"model_type_2", bad + "ModelType = 2 WHERE Id = 2;",
       "MzCalibration row 2: ModelType 2 is not supported (only ModelType 1 is)"},
      {"model_type_fraction", bad + "ModelType = 1.5 WHERE Id = 1;",
       "MzCalibration row 1: ModelType 1.5 is not supported (only ModelType 1 is)"},
      {"c3_non_zero", bad + "C3 = 1e-9 WHERE Id = 1;",
       "MzCalibration row 1: C3 = 0.000000001 is non-zero and the C3 term has not been identified"},
      {"c1_negative", bad + "C1 = -4 WHERE Id = 2;", "MzCalibration row 2: C1 -4 is not positive"},
      {"timebase_infinite", bad + "DigitizerTimebase = 9e999 WHERE Id = 1;",
       "MzCalibration row 1: DigitizerTimebase is not finite (inf)"},
      {"probed_at_digitizer_num_samples", bad + "C2 = -20 WHERE Id = 1;",
       "MzCalibration row 1: no positive m/z solution at TOF index 400000"},
      {"probed_at_plus_digitizer_num_samples",
       bad + "C2 = -20 WHERE Id = 1;" + set_meta("DigitizerNumSamples", "' +400000 '"),
       "MzCalibration row 1: no positive m/z solution at TOF index 400000"},
      // Rows are checked in the order of the frame counts: row 2 now has
      // the most frames, so its fault is the one reported.
      {"checked_in_frequency_order",
       bad + "ModelType = 3; INSERT INTO Frames VALUES (4, 918, 2), (5, 918, 2);",
       "MzCalibration row 2: ModelType 3 is not supported (only ModelType 1 is)"},
      // One bad row of three sends the whole bundle to the fallback.
      {"one_of_three",
       "INSERT INTO MzCalibration VALUES (3, 2, 0.2, 16312.65, 313.4, 195333.86405719185, 0.0025,"
       " 0, 0); INSERT INTO Frames VALUES (4, 918, 3);",
       "MzCalibration row 3: ModelType 2 is not supported (only ModelType 1 is)"},
  };
  // Each case gets a fresh bundle. The capture is installed after writing, so only records from
  // calibration building are counted.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempBundle b;
    write_base(b, c.change);
    LogCapture log;
    auto cal = bundle_calibration_of(b);
    ASSERT_TRUE(cal.has_value()) << cal.error().message();
    EXPECT_EQ(cal->model_kind, calibration::MzModelKind::RangeFallback);
    EXPECT_EQ(cal->fallback_reason, c.reason);
    EXPECT_TRUE(cal->per_row.empty());
    // The otofControl range 100..1700 widened by 5, over 400000 samples.
    const auto* range = std::get_if<RangeMzModel>(&cal->default_calibration.mz.model);
    ASSERT_NE(range, nullptr);
    // Worked range: 100 - 5 = 95 and 1700 + 5 = 1705. The intercept is sqrt(95), and the slope
    // spreads sqrt(1705) - sqrt(95) over 400000 samples.
    EXPECT_EQ(range->mz_intercept, std::sqrt(95.0));
    EXPECT_EQ(range->mz_slope, (std::sqrt(1705.0) - std::sqrt(95.0)) / 400000.0);
    EXPECT_EQ(cal->default_calibration.im_intercept, 1.6);
    // scan_max is 918, the NumScans value of the frames.
    EXPECT_EQ(cal->default_calibration.im_slope, (0.6 - 1.6) / 918.0);
    ASSERT_EQ(log.records.size(), 1u);
    EXPECT_EQ(std::get<0>(log.records[0]), logging::Level::Warn);
    EXPECT_EQ(std::get<1>(log.records[0]), "velmora::reader");
    EXPECT_EQ(std::get<2>(log.records[0]), b.path() + kFallbackWarning + c.reason);
  }
}

// These inputs leave no usable calibration, so bundle_calibration fails and logs nothing. Mobility
// metadata is required even with perfect tables. m/z range metadata matters only once the fallback
// is needed, and its error then carries the tables' reason in parentheses.
TEST(BundleCalibration, Errors) {
  struct Case {
    const char* name;
    std::string change;
    std::string message;
  };
  const std::string tables_absent =
      " (calibration tables unusable: the MzCalibration table is absent)";
  // Worked values: an unreadable number shows as NaN, and an unreadable DigitizerNumSamples as
  // tof_max=0. A lower bound of 4.5 is widened to -0.5. A NumScans of -1, or a metadata value
  // stored as an integer, fails inside SQLite before any check.
  const Case cases[] = {
      {"k0_lower_missing", drop_meta("OneOverK0AcqRangeLower"),
       "invalid metadata: GlobalMetadata.OneOverK0AcqRangeLower is missing"},
      {"k0_upper_missing_with_perfect_tables", drop_meta("OneOverK0AcqRangeUpper"),
       "invalid metadata: GlobalMetadata.OneOverK0AcqRangeUpper is missing"},
      {"k0_lower_unreadable", set_meta("OneOverK0AcqRangeLower", "'abc'"),
       "invalid metadata: invalid mobility calibration metadata: min=NaN max=1.6 scan_max=918"},
      {"k0_range_inverted", set_meta("OneOverK0AcqRangeUpper", "' 0.5 '"),
       "invalid metadata: invalid mobility calibration metadata: min=0.6 max=0.5 scan_max=918"},
      {"k0_lower_zero", set_meta("OneOverK0AcqRangeLower", "'0'"),
       "invalid metadata: invalid mobility calibration metadata: min=0 max=1.6 scan_max=918"},
      {"k0_upper_nan_word", set_meta("OneOverK0AcqRangeUpper", "'NaN'"),
       "invalid metadata: invalid mobility calibration metadata: min=0.6 max=NaN scan_max=918"},
      {"no_frames", "DELETE FROM Frames;",
       "invalid metadata: invalid mobility calibration metadata: min=0.6 max=1.6 scan_max=0"},
      {"zero_scans", "UPDATE Frames SET NumScans = 0;",
       "invalid metadata: invalid mobility calibration metadata: min=0.6 max=1.6 scan_max=0"},
      {"num_scans_negative", "UPDATE Frames SET NumScans = -1;",
       "sqlite: Integer -1 out of range at index 0"},
      {"k0_lower_integer", set_meta("OneOverK0AcqRangeLower", "1"),
       "sqlite: Invalid column type Integer at index: 0, name: Value"},
      {"frames_absent", "DROP TABLE Frames;", "sqlite: no such table: Frames"},
      {"num_samples_not_text_with_perfect_tables", set_meta("DigitizerNumSamples", "400000"),
       "sqlite: Invalid column type Integer at index: 0, name: Value"},
      {"mz_lower_missing", std::string(kNoTables) + drop_meta("MzAcqRangeLower"),
       "invalid metadata: GlobalMetadata.MzAcqRangeLower is missing" + tables_absent},
      {"mz_upper_missing", std::string(kNoTables) + drop_meta("MzAcqRangeUpper"),
       "invalid metadata: GlobalMetadata.MzAcqRangeUpper is missing" + tables_absent},
      {"num_samples_missing", std::string(kNoTables) + drop_meta("DigitizerNumSamples"),
       "invalid metadata: GlobalMetadata.DigitizerNumSamples is missing" + tables_absent},
      {"num_samples_unreadable_needed_by_range",
       "UPDATE MzCalibration SET ModelType = 7 WHERE Id = 2;" +
           set_meta("DigitizerNumSamples", "'abc'"),
       "invalid metadata: invalid m/z calibration metadata: min=95 max=1705 tof_max=0 (calibration "
       "tables unusable: MzCalibration row 2: ModelType 7 is not supported (only ModelType 1 is))"},
      {"mz_range_widened_shown", std::string(kNoTables) + set_meta("MzAcqRangeLower", "'4.5'"),
       "invalid metadata: invalid m/z calibration metadata: min=-0.5 max=1705 tof_max=400000" +
           tables_absent},
      {"mz_range_not_widened_for_other_software",
       std::string(kNoTables) + set_meta("MzAcqRangeLower", "'0'") +
           set_meta("AcquisitionSoftware", "'timsControl'"),
       "invalid metadata: invalid m/z calibration metadata: min=0 max=1700 tof_max=400000" +
           tables_absent},
      {"mz_upper_unreadable", std::string(kNoTables) + set_meta("MzAcqRangeUpper", "'1700 Da'"),
       "invalid metadata: invalid m/z calibration metadata: min=95 max=NaN tof_max=400000" +
           tables_absent},
      {"mz_upper_integer", std::string(kNoTables) + set_meta("MzAcqRangeUpper", "1700"),
       "sqlite: Invalid column type Integer at index: 0, name: Value"},
      {"software_blob", std::string(kNoTables) + set_meta("AcquisitionSoftware", "x'41'"),
       "sqlite: Invalid column type Blob at index: 0, name: Value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempBundle b;
    write_base(b, c.change);
    LogCapture log;
    auto cal = bundle_calibration_of(b);
    ASSERT_FALSE(cal.has_value());
    EXPECT_EQ(cal.error().message(), c.message);
    EXPECT_TRUE(log.records.empty());
  }

  // Poisoning the reader's connection lock makes bundle_calibration fail with LockPoisoned instead
  // of reading.
  TempBundle b;
  write_base(b, "");
  auto r = reader::Reader::open(b.path());
  ASSERT_TRUE(r.has_value());
  r->poison_connection_lock_for_testing();
  auto cal = r->bundle_calibration();
  ASSERT_FALSE(cal.has_value());
  EXPECT_EQ(cal.error().kind(), error::Kind::LockPoisoned);
}

// The tables are used. Every referenced row gets its own model, and the primary row is the one
// referenced by the most frames, ties going to the smallest Id.
TEST(BundleCalibration, TablesPerRowAndPrimaryRow) {
  struct Case {
    const char* name;
    std::string change;
    uint32_t primary;
    std::vector<uint32_t> rows;
    std::optional<uint32_t> tof_max;  // what the plausibility test saw
  };
  // In the base bundle, row 1 serves frames 1 and 2 and row 2 serves frame 3. In the 20-frame
  // case, odd ids get row 1 and even ids get row 2, so ten each. Row 3 is never referenced, so its
  // bad values are not read. Without a readable DigitizerNumSamples only index 0 is probed, so the
  // c2 = -20 row passes.
  const Case cases[] = {
      {"most_frames", "", 1, {1, 2}, 400000u},
      {"tie_goes_to_smallest_id", "DELETE FROM Frames WHERE Id = 2;", 1, {1, 2}, 400000u},
      {"tie_of_ten_each",
       "DELETE FROM Frames; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i "
       "< 20)"
       " INSERT INTO Frames SELECT i, 918, 2 - (i % 2) FROM n;",
       1,
       {1, 2},
       400000u},
      {"row_2_more_frequent",
       "INSERT INTO Frames VALUES (4, 918, 2), (5, 918, 2);",
       2,
       {1, 2},
       400000u},
      {"unreferenced_bad_row_ignored",
       "INSERT INTO MzCalibration VALUES (3, 2, 'x', NULL, 0, 0, 0, 5, 0);",
       1,
       {1, 2},
       400000u},
      {"c3_zero_real_and_model_type_real",
       "UPDATE MzCalibration SET C3 = 0.0, ModelType = 1.0;",
       1,
       {1, 2},
       400000u},
      {"unreadable_num_samples_probes_only_index_0",
       "UPDATE MzCalibration SET C2 = -20 WHERE Id = 1;" + set_meta("DigitizerNumSamples", "'abc'"),
       1,
       {1, 2},
       std::nullopt},
      {"absent_num_samples_probes_only_index_0",
       "UPDATE MzCalibration SET C2 = -20 WHERE Id = 1;" + drop_meta("DigitizerNumSamples"),
       1,
       {1, 2},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempBundle b;
    write_base(b, c.change);
    LogCapture log;
    auto cal = bundle_calibration_of(b);
    ASSERT_TRUE(cal.has_value()) << cal.error().message();
    EXPECT_EQ(cal->model_kind, calibration::MzModelKind::Tables);
    EXPECT_EQ(cal->fallback_reason, std::nullopt);
    EXPECT_TRUE(log.records.empty());
    std::vector<uint32_t> rows;
    // per_row must iterate in ascending Id order for the comparison with {1, 2}. Every row shares
    // the bundle's mobility law.
    for (const auto& [id, row_cal] : cal->per_row) {
      rows.push_back(id);
      EXPECT_EQ(row_cal.im_intercept, 1.6);
      EXPECT_EQ(row_cal.im_slope, (0.6 - 1.6) / 918.0);
    }
    EXPECT_EQ(rows, c.rows);
    // The default calibration's m/z model must be the primary row's.
    const auto& primary = std::get<TablesMzModel>(cal->per_row.at(c.primary).mz.model);
    const auto& chosen = std::get<TablesMzModel>(cal->default_calibration.mz.model);
    EXPECT_EQ(chosen.digitizer_delay, primary.digitizer_delay);
    EXPECT_EQ(chosen.c1, primary.c1);
    // The primary row must pass validate with the same tof_max the reader probed with.
    EXPECT_FALSE(primary.validate(c.tof_max).has_value());

    // Each frame by its own row; an unknown row by the primary row.
    types::Frame frame;
    // Row 77 is not in per_row, so that frame gets the primary row's model.
    for (uint32_t id : {1u, 2u, 77u}) {
      frame.mz_calibration_id = id;
      const Calibration picked = cal->for_frame(frame);
      const uint32_t expected_row = cal->per_row.count(id) ? id : c.primary;
      const auto& want = std::get<TablesMzModel>(cal->per_row.at(expected_row).mz.model);
      EXPECT_EQ(std::get<TablesMzModel>(picked.mz.model).digitizer_delay, want.digitizer_delay)
          << id;
      // 200000 is a TOF inside the sampled range, where every row's model has a real root.
      EXPECT_TRUE(same_double(ref_tables_tof_to_mz(want, 200000), picked.tof_to_mz(200000))) << id;
    }
  }
}

// A non-zero C3 in every row forces the fallback. Every frame then gets the range model, whatever
// its MzCalibration id.
TEST(BundleCalibration, FallbackGivesEveryFrameTheRangeModel) {
  TempBundle b;
  write_base(b, "UPDATE MzCalibration SET C3 = 2;");
  auto cal = bundle_calibration_of(b);
  ASSERT_TRUE(cal.has_value());
  types::Frame frame;
  for (uint32_t id : {1u, 2u, 3u}) {
    frame.mz_calibration_id = id;
    const Calibration picked = cal->for_frame(frame);
    EXPECT_EQ(picked.mz.kind(), calibration::MzModelKind::RangeFallback);
    EXPECT_EQ(picked.tof_to_mz(0), cal->default_calibration.tof_to_mz(0));
  }
  // The fallback spans the widened range: 95 at TOF 0, 1705 at the last sample.
  EXPECT_NEAR(cal->default_calibration.tof_to_mz(0), 95.0, 1e-9);
  EXPECT_NEAR(cal->default_calibration.tof_to_mz(400000), 1705.0, 1e-9);
}

// Surrounding whitespace in the software name is ignored, but case is not. A mismatched or absent
// name leaves the range 100 to 900 unwidened.
TEST(RangeBuilder, SoftwareWidensTheRange) {
  struct Case {
    std::string software_sql;  // empty: key absent
    double lower, upper;
  } cases[] = {
      {"' \tBruker otofControl \n'", 95.0, 905.0},
      {"'Bruker otofControl'", 95.0, 905.0},
      {"'bruker otofcontrol'", 100.0, 900.0},
      {"'timsControl'", 100.0, 900.0},
      {"", 100.0, 900.0},
  };
  for (const Case& c : cases) {
    TempBundle b;
    write_base(b, set_meta("MzAcqRangeUpper", "'900'") + set_meta("DigitizerNumSamples", "'800'") +
                      (c.software_sql.empty() ? drop_meta("AcquisitionSoftware")
                                              : set_meta("AcquisitionSoftware", c.software_sql)));
    // range_mz_calibration reads straight from the analysis.tdf connection, without a Reader.
    auto conn = sqlite::Connection::open_readonly(b.file("analysis.tdf").string());
    ASSERT_TRUE(conn.has_value());
    auto model = reader::range_mz_calibration(*conn);
    ASSERT_TRUE(model.has_value()) << model.error().message();
    EXPECT_EQ(model->mz_intercept, std::sqrt(c.lower)) << c.software_sql;
    EXPECT_EQ(model->mz_slope, (std::sqrt(c.upper) - std::sqrt(c.lower)) / 800.0) << c.software_sql;
    EXPECT_NEAR(model->tof_to_mz(800), c.upper, 1e-9);
    // The widened lower bound maps back to index 0.
    EXPECT_EQ(model->mz_to_tof(c.lower), 0u);
  }
}

// No sink is installed when the test starts, which depends on every LogCapture restoring the
// previous sink. emit must then drop records quietly.
TEST(LogFacade, DropsRecordsWithoutSink) {
  EXPECT_FALSE(logging::has_sink());
  logging::emit(logging::Level::Warn, "velmora::reader", "dropped");  // must not crash
  {
    LogCapture log;
    EXPECT_TRUE(logging::has_sink());
    logging::emit(logging::Level::Info, "t", "x");
    ASSERT_EQ(log.records.size(), 1u);
    EXPECT_EQ(std::get<0>(log.records[0]), logging::Level::Info);
  }
  EXPECT_FALSE(logging::has_sink());
}

}  // namespace
