// Plain records copied out of a bundle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace types {

// acquisition_date_time is the only optional field here, so it alone can tell an absent value from
// an empty one.
struct Metadata {
  uint32_t schema_version_major = 0;
  uint32_t schema_version_minor = 0;
  std::string instrument_name;
  std::string acquisition_software;
  std::string acquisition_software_version;
  uint32_t compression_type = 0;
  std::optional<std::string> acquisition_date_time;
};

struct Frame {
  uint32_t id = 0;
  double time = 0.0;
  uint32_t num_scans = 0;
  uint32_t num_peaks = 0;
  uint64_t tims_id = 0;
  std::string polarity_symbol;
  uint32_t scan_mode = 0;
  uint32_t msms_type = 0;
  // This is the only field in these records whose default is not zero or empty: a Frame built
  // without a value carries calibration id 1.
  uint32_t mz_calibration_id = 1;
  std::optional<double> accumulation_time;
  // Both intensity totals are optional 64-bit counts, so a missing value stays distinct from zero.
  std::optional<uint64_t> summed_intensities;
  std::optional<uint64_t> max_intensity;
};

struct Peak {
  uint32_t scan = 0;
  uint32_t tof = 0;
  uint32_t intensity = 0;
};

struct Precursor {
  uint32_t id = 0;
  double largest_peak_mz = 0.0;
  double average_mz = 0.0;
  std::optional<double> monoisotopic_mz;
  // Here charge can be absent, unlike PrmTarget::charge, which is always present and defaults to
  // 0.
  std::optional<uint32_t> charge;
  double scan_number = 0.0;
  double intensity = 0.0;
  uint32_t parent_frame_id = 0;
};

struct PrmTarget {
  uint32_t id = 0;
  std::string external_id;
  double time = 0.0;
  double one_over_k0 = 0.0;
  double monoisotopic_mz = 0.0;
  uint32_t charge = 0;
  std::string description;
};

struct PasefMsMsInfo {
  uint32_t frame_id = 0;
  uint32_t scan_num_begin = 0;
  uint32_t scan_num_end = 0;
  double isolation_mz = 0.0;
  double isolation_width = 0.0;
  double collision_energy = 0.0;
  uint32_t precursor_id = 0;
};

// Same layout as PasefMsMsInfo except that the last field is target_id rather than precursor_id.
struct PrmMsMsInfo {
  uint32_t frame_id = 0;
  uint32_t scan_num_begin = 0;
  uint32_t scan_num_end = 0;
  double isolation_mz = 0.0;
  double isolation_width = 0.0;
  double collision_energy = 0.0;
  uint32_t target_id = 0;
};

struct DiaWindow {
  uint32_t window_group = 0;
  uint32_t scan_num_begin = 0;
  uint32_t scan_num_end = 0;
  double isolation_mz = 0.0;
  double isolation_width = 0.0;
  double collision_energy = 0.0;
};

struct DiaFrameWindows {
  uint32_t frame_id = 0;
  uint32_t window_group = 0;
  // Each DiaWindow repeats its own window_group beside the one stored here for the frame.
  std::vector<DiaWindow> windows;
};

}  // namespace types
