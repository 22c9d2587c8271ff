// TOF <-> m/z and scan <-> 1/K0 conversions of one frame, and the
// per-bundle choice of models.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "types.hpp"

namespace calibration {

// Index rounding: truncate x + 0.5 for x > 0, saturating into u32; 0 otherwise (NaN too).
uint32_t round_index(double x);

struct TablesMzModel {
  double digitizer_timebase = 0.0;
  double digitizer_delay = 0.0;
  double c0 = 0.0;
  double c1 = 0.0;
  double c2 = 0.0;
  double c4 = 0.0;

  double tof_to_mz(uint32_t tof) const;
  uint32_t mz_to_tof(double mz) const;
  // Plausibility test; the message text on failure.
  std::optional<std::string> validate(std::optional<uint32_t> tof_max) const;
};

struct RangeMzModel {
  double mz_intercept = 0.0;
  double mz_slope = 0.0;

  double tof_to_mz(uint32_t tof) const;
  uint32_t mz_to_tof(double mz) const;
};

enum class MzModelKind { Tables, RangeFallback };

// "tables" or "range_fallback".
const char* model_kind_name(MzModelKind kind);

struct MzModel {
  std::variant<TablesMzModel, RangeMzModel> model;

  MzModelKind kind() const {
    return std::holds_alternative<TablesMzModel>(model) ? MzModelKind::Tables
                                                        : MzModelKind::RangeFallback;
  }
};

struct Calibration {
  MzModel mz;
  double im_intercept = 0.0;
  double im_slope = 0.0;

  double tof_to_mz(uint32_t tof) const;
  uint32_t mz_to_tof(double mz) const;
  double scan_to_inv_mobility(uint32_t scan) const;
  uint32_t inv_mobility_to_scan(double inv_mobility) const;

  // One pass over `peaks`: mz[i] = tof_to_mz(tof), inv_mobility[i] =
  // scan_to_inv_mobility(scan), intensity[i] = intensity, bit for bit the
  // values of the single conversions. Each output holds peaks.size() elements.
  void calibrate(std::span<const types::Peak> peaks, double* mz, double* inv_mobility,
                 uint32_t* intensity) const;
};

struct BundleCalibration {
  Calibration default_calibration;
  std::optional<std::string> fallback_reason;
  MzModelKind model_kind = MzModelKind::Tables;
  std::map<uint32_t, Calibration> per_row;

  Calibration for_frame(const types::Frame& frame) const;
};

// Text of the warning given when a bundle falls back to the range model.
std::string fallback_warning(std::string_view bundle_dir, std::string_view reason);

}  // namespace calibration
