// The m/z and 1/K0 models. Every conversion evaluates its law in exactly the
// order written here, in 64-bit floating point; the build disables the
// contraction of a product and a sum into one fused operation, so results
// are the same bits on every platform.
#include "calibration.hpp"

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "text.hpp"

namespace calibration {

// Worked values: 2.5 gives 3, 2.49 gives 2, while 0, -1 and NaN give 0, and 5e9 saturates to
// 4294967295.
uint32_t round_index(double x) {
  if (!(x > 0.0)) return 0;  // x <= 0 and NaN
  double y = x + 0.5;
  // 4294967296 is 2^32. Converting a value at or above it, or infinity, to uint32_t would be
  // undefined behaviour, so the result saturates.
  if (!(y < 4294967296.0)) return 4294967295u;
  return static_cast<uint32_t>(y);  // truncates towards zero
}

namespace {

// The flight-time law shared by the tables conversions, with the terms that
// do not depend on the TOF index worked out once.
struct TablesLaw {
  double timebase, delay, c0, c4;
  double f;        // 10^6 / sqrt(C1)
  double f2;       // f * f
  double c2;       // C2
  double c2c4;     // C2 * C4
  double four_c2;  // 4 * C2

  // Terms that do not depend on the index are worked out once here, so the per-peak work in
  // tof_to_mz and in the SSE path of calibrate is only the t-dependent part.
  explicit TablesLaw(const TablesMzModel& m)
      : timebase(m.digitizer_timebase),
        delay(m.digitizer_delay),
        c0(m.c0),
        c4(m.c4),
        f(1e6 / std::sqrt(m.c1)),
        f2(f * f),
        c2(m.c2),
        c2c4(m.c2 * m.c4),
        four_c2(4.0 * m.c2) {}

  // Flight time of TOF index t, minus the constant offset.
  double flight(double t) const { return ((delay + timebase * t) - c0) + c2c4; }
  double radicand(double m) const { return f2 + four_c2 * m; }
  // Takes the positive root of C2·u² + f·u = m for u = sqrt(m/z + C4), written as 2m/(f + sqrt(f²
  // + 4·C2·m)) so that it stays finite as C2 approaches zero.
  double mz_of(double m) const {
    double u = (2.0 * m) / (f + std::sqrt(radicand(m)));
    return u * u - c4;
  }
  double tof_to_mz(double t) const { return mz_of(flight(t)); }
};

// Indexed in step with the fields array in validate, so both must list the six parameters in the
// same order.
const char* const kFieldNames[] = {"DigitizerTimebase", "DigitizerDelay", "C0", "C1", "C2", "C4"};

}  // namespace

double TablesMzModel::tof_to_mz(uint32_t tof) const {
  return TablesLaw(*this).tof_to_mz(static_cast<double>(tof));
}

uint32_t TablesMzModel::mz_to_tof(double mz) const {
  double f = 1e6 / std::sqrt(c1);
  // Exact inverse of the forward law before rounding: the C2·C4 terms cancel, leaving t = (C2·mz +
  // C0 + f·sqrt(mz + C4) − delay) / timebase.
  double x = ((mz * c2) + (c0 + f * std::sqrt(mz + c4)) - digitizer_delay) / digitizer_timebase;
  return round_index(x);
}

std::optional<std::string> TablesMzModel::validate(std::optional<uint32_t> tof_max) const {
  const double fields[] = {digitizer_timebase, digitizer_delay, c0, c1, c2, c4};
  for (size_t i = 0; i < 6; ++i) {
    // Non-finite values are rejected first, so the later sign tests and probes compare real
    // numbers.
    if (!std::isfinite(fields[i])) {
      return std::string(kFieldNames[i]) + " is not finite (" + text::format_float(fields[i]) + ")";
    }
  }
  if (!(digitizer_timebase > 0.0)) {
    return "DigitizerTimebase " + text::format_float(digitizer_timebase) + " is not positive";
  }
  // f divides by sqrt(C1), so C1 must be strictly positive; the negated test also rejects zero.
  if (!(c1 > 0.0)) return "C1 " + text::format_float(c1) + " is not positive";

  const TablesLaw law(*this);
  // Because timebase > 0, flight grows linearly with the index, and the radicand is linear in
  // flight. Positive flight and radicand at both ends of the index range therefore hold for every
  // index between them.
  auto probe = [&](double t) -> std::optional<std::string> {
    double m = law.flight(t);
    if (m <= 0.0 || law.radicand(m) <= 0.0) {
      return "no positive m/z solution at TOF index " + text::format_float(t);
    }
    double mz = law.mz_of(m);
    if (!(std::isfinite(mz) && mz > 0.0)) {
      return "m/z " + text::format_float(mz) + " at TOF index " + text::format_float(t) +
             " is not positive";
    }
    return std::nullopt;
  };
  if (auto failure = probe(0.0)) return failure;
  // Without a maximum index, only index 0 is probed.
  if (tof_max) {
    if (auto failure = probe(static_cast<double>(*tof_max))) return failure;
  }
  return std::nullopt;
}

double RangeMzModel::tof_to_mz(uint32_t tof) const {
  // sqrt(m/z) is linear in the TOF index; for example, intercept 1, slope 0.001 and index 1000
  // give root 2 and m/z 4.
  double root = mz_intercept + mz_slope * static_cast<double>(tof);
  return root * root;
}

uint32_t RangeMzModel::mz_to_tof(double mz) const {
  return round_index((std::sqrt(mz) - mz_intercept) / mz_slope);
}

const char* model_kind_name(MzModelKind kind) {
  return kind == MzModelKind::Tables ? "tables" : "range_fallback";
}

double Calibration::tof_to_mz(uint32_t tof) const {
  return std::visit([tof](const auto& m) { return m.tof_to_mz(tof); }, mz.model);
}

uint32_t Calibration::mz_to_tof(double value) const {
  return std::visit([value](const auto& m) { return m.mz_to_tof(value); }, mz.model);
}

double Calibration::scan_to_inv_mobility(uint32_t scan) const {
  return im_intercept + im_slope * static_cast<double>(scan);
}

uint32_t Calibration::inv_mobility_to_scan(double inv_mobility) const {
  // For example, intercept 1.5, slope -0.001 and 1/K0 of 1.0 give (−0.5)/(−0.001) = 500, which is
  // scan 500; results at or below zero round to 0.
  return round_index((inv_mobility - im_intercept) / im_slope);
}

void Calibration::calibrate(std::span<const types::Peak> peaks, double* mz_out,
                            double* inv_mobility_out, uint32_t* intensity_out) const {
  const size_t n = peaks.size();
  const double a = im_intercept;
  const double b = im_slope;
  if (const auto* tables = std::get_if<TablesMzModel>(&mz.model)) {
    const TablesLaw law(*tables);
    size_t i = 0;
#if defined(__SSE2__)
    // Two peaks at a time. Packed IEEE operations round each step exactly as
    // the scalar ones do, so the values are the same bits as tof_to_mz.
    const __m128d timebase = _mm_set1_pd(law.timebase), delay = _mm_set1_pd(law.delay);
    const __m128d c0 = _mm_set1_pd(law.c0), c2c4 = _mm_set1_pd(law.c2c4);
    const __m128d f = _mm_set1_pd(law.f), f2 = _mm_set1_pd(law.f2);
    const __m128d four_c2 = _mm_set1_pd(law.four_c2), c4 = _mm_set1_pd(law.c4);
    const __m128d two = _mm_set1_pd(2.0), va = _mm_set1_pd(a), vb = _mm_set1_pd(b);
    // This loop handles pairs only; with an odd count, or without SSE2, the scalar loop below
    // finishes the remaining peaks from i.
    for (; i + 2 <= n; i += 2) {
      const types::Peak& p0 = peaks[i];
      const types::Peak& p1 = peaks[i + 1];
      // _mm_set_pd takes the high lane first, so p0 sits in lane 0 and is stored at index i.
      const __m128d t = _mm_set_pd(static_cast<double>(p1.tof), static_cast<double>(p0.tof));
      const __m128d s = _mm_set_pd(static_cast<double>(p1.scan), static_cast<double>(p0.scan));
      // Uses the same operation order as TablesLaw::flight and mz_of; changing the grouping here
      // would break bit equality with tof_to_mz.
      __m128d m = _mm_add_pd(delay, _mm_mul_pd(timebase, t));
      m = _mm_add_pd(_mm_sub_pd(m, c0), c2c4);
      const __m128d root = _mm_sqrt_pd(_mm_add_pd(f2, _mm_mul_pd(four_c2, m)));
      const __m128d u = _mm_div_pd(_mm_mul_pd(two, m), _mm_add_pd(f, root));
      _mm_storeu_pd(mz_out + i, _mm_sub_pd(_mm_mul_pd(u, u), c4));
      _mm_storeu_pd(inv_mobility_out + i, _mm_add_pd(va, _mm_mul_pd(vb, s)));
      intensity_out[i] = p0.intensity;
      intensity_out[i + 1] = p1.intensity;
    }
#endif
    for (; i < n; ++i) {
      const types::Peak& p = peaks[i];
      mz_out[i] = law.tof_to_mz(static_cast<double>(p.tof));
      inv_mobility_out[i] = a + b * static_cast<double>(p.scan);
      intensity_out[i] = p.intensity;
    }
  } else {
    // The variant holds only these two alternatives, so this get cannot throw once the tables case
    // is excluded.
    const auto& range = std::get<RangeMzModel>(mz.model);
    const double c = range.mz_intercept;
    const double d = range.mz_slope;
    for (size_t i = 0; i < n; ++i) {
      const types::Peak& p = peaks[i];
      // Inlines RangeMzModel::tof_to_mz with the same operation order, so the values match it bit
      // for bit.
      double root = c + d * static_cast<double>(p.tof);
      mz_out[i] = root * root;
      inv_mobility_out[i] = a + b * static_cast<double>(p.scan);
      intensity_out[i] = p.intensity;
    }
  }
}

Calibration BundleCalibration::for_frame(const types::Frame& frame) const {
  // A frame whose calibration id has no per-row entry gets the bundle default.
  auto it = per_row.find(frame.mz_calibration_id);
  return it != per_row.end() ? it->second : default_calibration;
}

std::string fallback_warning(std::string_view bundle_dir, std::string_view reason) {
  std::string out(bundle_dir);
  out +=
      ": m/z uses the acquisition-range fallback model, which is less accurate (2 to about "
      "200 ppm median error on tested bundles): ";
  out += reason;
  return out;
}

}  // namespace calibration
