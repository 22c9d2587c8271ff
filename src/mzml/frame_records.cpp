// Spectrum records: one per survey frame, per PASEF precursor selection and
// per DIA isolation window, made one frame at a time.
#include <algorithm>
#include <bit>
#include <cmath>
#include <deque>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

#include "mzml/mzml.hpp"
#include "text.hpp"

namespace mzml {
namespace {

using cc::types::PrecursorInfo;
using cc::types::SpectrumRecord;

// Codes of the frame types that produce spectra (survey, PASEF, DIA); frames of any other
// msms_type give no spectra.
constexpr uint32_t kMsMsTypeMs1 = 0;
constexpr uint32_t kMsMsTypePasef = 8;
constexpr uint32_t kMsMsTypeDia = 9;

// One calibrated peak, kept together with its scan so that the per-peak mobility can still be
// looked up after sorting by m/z.
struct Triple {
  double mz;
  float intensity;
  uint32_t scan;
};

// Ascending m/z; NaN counts as larger than every number and equal to itself,
// so that the order stays a strict weak order whatever the calibration gives.
bool mz_less(double a, double b) {
  // mz_less(NaN, x) is false for every x, and mz_less(1.0, NaN) is true.
  if (std::isnan(a)) return false;
  return std::isnan(b) || a < b;
}

// Nearest integer with halves away from zero, saturated into u32.
uint32_t round_saturating_u32(double x) {
  // For example 2.5 gives 3, -0.4 rounds to -0.0 and gives 0, and 5e9 gives 4294967295.
  double r = std::round(x);
  if (!(r > 0.0)) return 0;  // NaN too
  if (r >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(r);
}

// A selection without peaks still yields a spectrum, with empty arrays and default statistics.
PeakArrays peaks_or_empty(std::optional<PeakArrays> peaks) {
  return peaks ? std::move(*peaks) : PeakArrays{};
}

// What PASEF and DIA precursors share: the isolation window and the
// activation of the fragment spectrum.
PrecursorInfo window_precursor(double isolation_mz, double isolation_width,
                               double collision_energy) {
  PrecursorInfo info;
  info.target_mz = isolation_mz;
  info.isolation_width = isolation_width;
  info.collision_energy = collision_energy;
  info.ce_is_nce = false;
  info.activation = cc::enums::Activation::HCD;
  info.analyzer = cc::enums::Analyzer::TOFMS;
  return info;
}

// Without a precursor row only the isolation window and activation are set; the selected m/z
// prefers the monoisotopic m/z and falls back to the largest peak's m/z.
PrecursorInfo pasef_precursor(const types::PasefMsMsInfo& row,
                              const std::optional<types::Precursor>& precursor) {
  PrecursorInfo info =
      window_precursor(row.isolation_mz, row.isolation_width, row.collision_energy);
  if (precursor) {
    info.selected_mz = precursor->monoisotopic_mz.value_or(precursor->largest_peak_mz);
    // The stored charge keeps its low 32 bits; read as signed it gives back
    // a negative value stored as such.
    if (precursor->charge) info.charge = static_cast<int32_t>(*precursor->charge);
    info.intensity = precursor->intensity;
    // Links the fragment spectrum to its survey spectrum, whose native id is "frame=N scan=1".
    info.precursor_native_id = frame_native_id(precursor->parent_frame_id);
  }
  return info;
}

// The frame's columns as text under velmora.* keys; the optional columns appear only when present.
cc::types::ExtraMap frame_extra(const types::Frame& frame) {
  cc::types::ExtraMap extra;
  extra.insert_or_assign("velmora.frame_id", std::to_string(frame.id));
  extra.insert_or_assign("velmora.tims_id", std::to_string(frame.tims_id));
  extra.insert_or_assign("velmora.num_scans", std::to_string(frame.num_scans));
  extra.insert_or_assign("velmora.num_peaks", std::to_string(frame.num_peaks));
  extra.insert_or_assign("velmora.polarity_symbol", frame.polarity_symbol);
  extra.insert_or_assign("velmora.scan_mode", std::to_string(frame.scan_mode));
  extra.insert_or_assign("velmora.msms_type", std::to_string(frame.msms_type));
  extra.insert_or_assign("velmora.mz_calibration_id", std::to_string(frame.mz_calibration_id));
  if (frame.accumulation_time) {
    extra.insert_or_assign("velmora.accumulation_time",
                           text::format_float(*frame.accumulation_time));
  }
  if (frame.summed_intensities) {
    extra.insert_or_assign("velmora.summed_intensities", std::to_string(*frame.summed_intensities));
  }
  if (frame.max_intensity) {
    extra.insert_or_assign("velmora.max_intensity", std::to_string(*frame.max_intensity));
  }
  return extra;
}

// Walks the frames in order, turns one frame at a time into its records, buffers them in queue_
// and hands them out first in, first out. The reader, calibration and frames are held by reference
// and must outlive the iterator.
class FrameIterator final : public cc::source::SpectrumIterator {
 public:
  FrameIterator(const reader::Reader& reader, const calibration::BundleCalibration& calibration,
                const std::vector<types::Frame>& frames)
      : reader_(reader), calibration_(calibration), frames_(frames) {}

  std::optional<std::expected<SpectrumRecord, cc::error::Error>> next() override {
    // Frames that give no records (other types, or no rows) are passed over inside the loop, so
    // next returns only a record, an error or the end.
    while (true) {
      if (!queue_.empty()) {
        SpectrumRecord record = std::move(queue_.front());
        queue_.pop_front();
        return record;
      }
      if (position_ >= frames_.size()) return std::nullopt;
      const types::Frame& frame = frames_[position_++];
      // counter_ goes by reference and advances by the number of records made, so scan numbers run
      // on across frames.
      auto records = spectra_for_frame(reader_, frame, calibration_.for_frame(frame), counter_);
      // position_ has already advanced, so a next call after an error carries on with the
      // following frame; the counter is left unchanged.
      if (!records) return std::unexpected(std::move(records.error()).into_core());
      for (auto& record : *records) queue_.push_back(std::move(record));
    }
  }

 private:
  const reader::Reader& reader_;
  const calibration::BundleCalibration& calibration_;
  const std::vector<types::Frame>& frames_;
  size_t position_ = 0;
  // Scan numbers handed out so far; the next record gets counter_ + 1.
  uint32_t counter_ = 0;
  std::deque<SpectrumRecord> queue_;
};

// Selections from this size on are sorted by radix.
constexpr size_t kRadixSortFrom = 2048;

// An unsigned key in mz_less order: equal for -0.0 and +0.0 and for every
// NaN, which comes after every number.
uint64_t mz_key(double mz) {
  // All ones: after the key of every number.
  if (std::isnan(mz)) return std::numeric_limits<uint64_t>::max();
  // Turns -0.0 into +0.0, so both signs of zero get the same key.
  if (mz == 0.0) mz = 0.0;
  const uint64_t bits = std::bit_cast<uint64_t>(mz);
  // Negative values flip every bit and others set the sign bit, so unsigned order matches numeric
  // order: 1.0 (0x3FF0...) becomes 0xBFF0..., -1.0 (0xBFF0...) becomes 0x400F..., which is
  // smaller.
  return bits >> 63 ? ~bits : bits | (uint64_t{1} << 63);
}

// Stable sort by mz_less of a large selection: a stable radix sort on the top
// 32 bits of the key (three digits, a digit shared by every key skipped),
// then insertion into place among keys with the same top bits (peaks within
// about a ppm of each other), which leaves equal keys in their order.
void radix_sort_by_mz(std::vector<Triple>& v) {
  // The digits cover the 32 top bits as 11 + 11 + 10: bits 0-10 and 11-21 with 2048 buckets, bits
  // 22-31 with 1024.
  constexpr int kDigits = 3;
  constexpr int kShift[kDigits] = {0, 11, 22};
  constexpr uint32_t kMask[kDigits] = {0x7ff, 0x7ff, 0x3ff};
  const size_t n = v.size();
  std::vector<uint32_t> top(n);
  // One 2048-entry histogram per digit, all filled in a single pass over the keys.
  std::vector<uint32_t> count(kDigits * 2048, 0);
  for (size_t i = 0; i < n; ++i) {
    top[i] = static_cast<uint32_t>(mz_key(v[i].mz) >> 32);
    for (int d = 0; d < kDigits; ++d) ++count[d * 2048 + ((top[i] >> kShift[d]) & kMask[d])];
  }
  std::vector<Triple> spare(n);
  std::vector<uint32_t> spare_top(n);
  for (int d = 0; d < kDigits; ++d) {
    uint32_t* c = count.data() + d * 2048;
    // When the first key's bucket holds all n keys, every key shares this digit and the pass would
    // leave the order as it is.
    if (c[(top[0] >> kShift[d]) & kMask[d]] == n) continue;  // one bucket: nothing moves
    size_t sum = 0;
    // Exclusive prefix sum: each bucket's count becomes its starting position in the output.
    for (uint32_t b = 0; b <= kMask[d]; ++b) sum += std::exchange(c[b], static_cast<uint32_t>(sum));
    for (size_t i = 0; i < n; ++i) {
      // Reading in the current order and post-incrementing the slot keeps equal digits in their
      // previous order, which least-significant-digit radix sort needs to stay stable.
      const uint32_t at = c[(top[i] >> kShift[d]) & kMask[d]]++;
      spare[at] = v[i];
      spare_top[at] = top[i];
    }
    // Swapping keeps top aligned with v for the next pass and for the insertion step.
    v.swap(spare);
    top.swap(spare_top);
  }
  // Only keys with the same top bits can still be out of order; an element moves back only past
  // strictly greater keys of its own group, so ties keep their order.
  for (size_t i = 1; i < n; ++i) {
    if (top[i] != top[i - 1] || !mz_less(v[i].mz, v[i - 1].mz)) continue;
    const Triple t = v[i];
    size_t j = i;
    while (j > 0 && top[j - 1] == top[i] && mz_less(t.mz, v[j - 1].mz)) {
      v[j] = v[j - 1];
      --j;
    }
    v[j] = t;
  }
}

// Stable sort by mz_less. A frame's selection is mostly ascending runs (one
// per scan, since m/z grows with the TOF index), so the runs are found and
// merged pairwise, a pass per doubling; std::merge keeps equal keys of the
// earlier run first, which gives exactly the stable order. Many short runs
// go to std::stable_sort instead, and large selections of several runs to the
// radix sort.
void sort_by_mz(std::vector<Triple>& v) {
  auto less = [](const Triple& a, const Triple& b) { return mz_less(a.mz, b.mz); };
  // bounds holds the start of each ascending run: m/z 1, 3, 2, 5, 4 gives bounds 0, 2, 4, 5, the
  // runs [1,3], [2,5] and [4].
  std::vector<size_t> bounds{0};
  for (size_t i = 1; i < v.size(); ++i) {
    if (less(v[i], v[i - 1])) bounds.push_back(i);
  }
  bounds.push_back(v.size());
  // Two bounds mean one run; an empty or one-element vector also ends here with bounds 0,0 or 0,1.
  if (bounds.size() <= 2) return;  // already in order
  if (v.size() >= kRadixSortFrom) {
    radix_sort_by_mz(v);
    return;
  }
  // More runs than a sixteenth of the elements, that is runs averaging under 16: for 1000
  // elements, 70 runs exceed 62 and go to std::stable_sort.
  if (bounds.size() - 1 > v.size() / 16) {
    std::stable_sort(v.begin(), v.end(), less);
    return;
  }
  // Each pass merges from src into dst and then swaps the roles, so the buffers alternate.
  std::vector<Triple> spare(v.size());
  std::vector<Triple>* src = &v;
  std::vector<Triple>* dst = &spare;
  std::vector<size_t> next;
  // Each pass halves the run count, rounding up: 5 runs become 3 (two merges, one copied), then 2,
  // then 1.
  while (bounds.size() > 2) {
    next.assign(1, 0);
    size_t k = 0;
    for (; k + 2 < bounds.size(); k += 2) {
      const auto from = src->begin();
      std::merge(from + bounds[k], from + bounds[k + 1], from + bounds[k + 1], from + bounds[k + 2],
                 dst->begin() + bounds[k], less);
      next.push_back(bounds[k + 2]);
    }
    if (k + 1 < bounds.size()) {  // an odd run out: carried over as it is
      std::copy(src->begin() + bounds[k], src->begin() + bounds[k + 1], dst->begin() + bounds[k]);
      next.push_back(bounds[k + 1]);
    }
    bounds.swap(next);
    std::swap(src, dst);
  }
  // The sorted data is in src; when that is spare, swapping gives it to v.
  if (src != &v) v.swap(spare);
}

}  // namespace

// For example, frame 12 gives "frame=12 scan=1".
std::string frame_native_id(uint32_t frame_id) {
  return "frame=" + std::to_string(frame_id) + " scan=1";
}

// For example, frame 12 with scans 100 and 150 gives "frame=12 scan=100-150"; end is written as
// stored, the exclusive bound.
std::string window_native_id(uint32_t frame_id, uint32_t begin, uint32_t end) {
  return "frame=" + std::to_string(frame_id) + " scan=" + std::to_string(begin) + "-" +
         std::to_string(end);
}

// Non-decreasing scans; an empty span counts as in order.
bool in_scan_order(std::span<const types::Peak> peaks) {
  return std::is_sorted(peaks.begin(), peaks.end(),
                        [](const types::Peak& a, const types::Peak& b) { return a.scan < b.scan; });
}

// Binary search, valid only when the peaks are in scan order; lower is inclusive and upper
// exclusive: scans 1,1,2,3,3,4 with lower 2 and upper 4 give 2,3,3.
std::span<const types::Peak> scan_stretch(std::span<const types::Peak> peaks,
                                          std::optional<uint32_t> lower,
                                          std::optional<uint32_t> upper) {
  auto first = peaks.begin();
  auto last = peaks.end();
  if (lower) {
    first =
        std::partition_point(first, last, [&](const types::Peak& p) { return p.scan < *lower; });
  }
  if (upper) {
    last = std::partition_point(first, last, [&](const types::Peak& p) { return p.scan < *upper; });
  }
  return {first, last};
}

std::optional<PeakArrays> materialize_peaks(std::span<const types::Peak> peaks,
                                            const calibration::Calibration& calibration,
                                            std::optional<uint32_t> lower,
                                            std::optional<uint32_t> upper) {
  std::vector<Triple> triples;
  uint64_t scan_sum = 0;
  // Out of scan order, every peak is tested against the bounds and converted one at a time with
  // tof_to_mz, keeping its raw intensity.
  if (in_scan_order(peaks)) {
    // A frame's peaks come scan after scan: the selection is one stretch,
    // calibrated a piece at a time with the vectorised conversion.
    const std::span<const types::Peak> selected = scan_stretch(peaks, lower, upper);
    triples.resize(selected.size());
    constexpr size_t kPiece = 1024;
    // calibrate writes its results for each piece into these fixed buffers.
    double mz[kPiece], k0[kPiece];
    uint32_t intensity[kPiece];
    for (size_t at = 0; at < selected.size(); at += kPiece) {
      // The last piece may be shorter: 2500 peaks go as 1024, 1024 and 452.
      const auto piece = selected.subspan(at, std::min(kPiece, selected.size() - at));
      calibration.calibrate(piece, mz, k0, intensity);
      for (size_t i = 0; i < piece.size(); ++i) {
        triples[at + i] = Triple{mz[i], static_cast<float>(intensity[i]), piece[i].scan};
        scan_sum += piece[i].scan;
      }
    }
  } else {
    for (const types::Peak& p : peaks) {
      if (lower && p.scan < *lower) continue;
      if (upper && p.scan >= *upper) continue;
      triples.push_back(
          Triple{calibration.tof_to_mz(p.tof), static_cast<float>(p.intensity), p.scan});
      scan_sum += p.scan;
    }
  }
  // No peak inside the bounds gives nothing, which peaks_or_empty turns into empty arrays.
  if (triples.empty()) return std::nullopt;

  sort_by_mz(triples);

  PeakArrays out;
  out.mz.reserve(triples.size());
  out.intensity.reserve(triples.size());
  std::vector<float> mobility;
  mobility.reserve(triples.size());
  double tic = 0.0;
  // The strict comparison keeps the first, lowest-m/z peak among equal maxima; when every
  // intensity is 0 the base peak is the lowest m/z with intensity 0.
  double base_mz = triples.front().mz;
  double base_intensity = 0.0;
  for (const Triple& t : triples) {
    out.mz.push_back(t.mz);
    out.intensity.push_back(t.intensity);
    mobility.push_back(static_cast<float>(calibration.scan_to_inv_mobility(t.scan)));
    const double intensity = t.intensity;
    tic += intensity;
    if (intensity > base_intensity) {
      base_intensity = intensity;
      base_mz = t.mz;
    }
  }
  out.inv_mobility_per_peak = std::move(mobility);
  out.total_ion_current = tic;
  out.base_peak_mz = base_mz;
  out.base_peak_intensity = base_intensity;
  // The m/z array is sorted, so its ends are the lowest and highest values; a NaN sorts last and
  // becomes high_mz.
  out.low_mz = out.mz.front();
  out.high_mz = out.mz.back();

  // The spectrum's mobility is taken at the rounded mean scan: scans 10, 11 and 13 give 34 / 3 =
  // 11.33, so scan 11.
  const double mean_scan = static_cast<double>(scan_sum) / static_cast<double>(triples.size());
  out.inv_mobility = calibration.scan_to_inv_mobility(round_saturating_u32(mean_scan));
  return out;
}

cc::types::SpectrumRecord base_record(uint32_t scan_number, std::string native_id,
                                      uint32_t ms_level, const types::Frame& frame,
                                      PeakArrays peaks) {
  SpectrumRecord record;
  // scan_number is one-based and index zero-based: scan 1 is index 0.
  record.index = static_cast<uint64_t>(scan_number) - 1;
  record.scan_number = scan_number;
  record.native_id = std::move(native_id);
  record.ms_level = ms_level;
  // Any polarity symbol other than "+" or "-" leaves the polarity at its default.
  if (frame.polarity_symbol == "+") {
    record.polarity = cc::enums::Polarity::Positive;
  } else if (frame.polarity_symbol == "-") {
    record.polarity = cc::enums::Polarity::Negative;
  }
  record.scan_mode = cc::enums::ScanMode::Centroid;
  record.analyzer = cc::enums::Analyzer::TOFMS;
  record.retention_time_sec = frame.time;
  record.ion_injection_time_ms = frame.accumulation_time;
  record.total_ion_current = peaks.total_ion_current;
  record.base_peak_mz = peaks.base_peak_mz;
  record.base_peak_intensity = peaks.base_peak_intensity;
  record.low_mz = peaks.low_mz;
  record.high_mz = peaks.high_mz;
  record.inv_mobility = peaks.inv_mobility;
  record.inv_mobility_per_peak = std::move(peaks.inv_mobility_per_peak);
  // The m/z and intensity arrays are handed over last, after the statistics have been copied out
  // of peaks.
  return std::move(record).with_peaks(std::move(peaks.mz), std::move(peaks.intensity));
}

// Matches the number of records spectra_from_peaks makes for the frame and acquisition.
size_t spectrum_count(const types::Frame& frame, const FrameAcquisition& acquisition) {
  switch (frame.msms_type) {
    case kMsMsTypeMs1:
      return 1;
    case kMsMsTypePasef:
      return acquisition.pasef.size();
    case kMsMsTypeDia:
      return acquisition.dia ? acquisition.dia->windows.size() : 0;
    default:
      return 0;
  }
}

std::vector<cc::types::SpectrumRecord> spectra_from_peaks(
    const types::Frame& frame, std::span<const types::Peak> peaks,
    const calibration::Calibration& calibration, const FrameAcquisition& acquisition,
    uint32_t counter) {
  std::vector<SpectrumRecord> records;
  // Scan numbers continue from counter: with counter 5 and three PASEF rows the records get 6, 7
  // and 8.
  uint32_t next = counter;
  // The peaks of the scans [begin, end): found by binary search when the
  // peaks come in scan order (as decoded), so a selection does not walk the
  // whole frame; materialize_peaks still applies the bounds.
  const bool by_scan = in_scan_order(peaks);
  auto scans = [&](uint32_t begin, uint32_t end) {
    // Out of scan order the whole frame is passed, and materialize_peaks filters it by the bounds.
    return by_scan ? scan_stretch(peaks, begin, end) : peaks;
  };
  if (frame.msms_type == kMsMsTypeMs1) {
    records.push_back(base_record(
        ++next, frame_native_id(frame.id), 1, frame,
        peaks_or_empty(materialize_peaks(peaks, calibration, std::nullopt, std::nullopt))));
  } else if (frame.msms_type == kMsMsTypePasef) {
    for (size_t i = 0; i < acquisition.pasef.size(); ++i) {
      const types::PasefMsMsInfo& row = acquisition.pasef[i];
      auto selected = materialize_peaks(scans(row.scan_num_begin, row.scan_num_end), calibration,
                                        row.scan_num_begin, row.scan_num_end);
      SpectrumRecord record =
          base_record(++next, window_native_id(frame.id, row.scan_num_begin, row.scan_num_end), 2,
                      frame, peaks_or_empty(std::move(selected)));
      // acquisition.precursors must be parallel to acquisition.pasef, one entry per row.
      record.precursor = pasef_precursor(row, acquisition.precursors[i]);
      records.push_back(std::move(record));
    }
  } else if (frame.msms_type == kMsMsTypeDia && acquisition.dia) {
    for (const types::DiaWindow& window : acquisition.dia->windows) {
      auto selected = materialize_peaks(scans(window.scan_num_begin, window.scan_num_end),
                                        calibration, window.scan_num_begin, window.scan_num_end);
      SpectrumRecord record = base_record(
          ++next, window_native_id(frame.id, window.scan_num_begin, window.scan_num_end), 2, frame,
          peaks_or_empty(std::move(selected)));
      record.precursor =
          window_precursor(window.isolation_mz, window.isolation_width, window.collision_energy);
      records.push_back(std::move(record));
    }
  }

  if (!records.empty()) {
    // The extra map is built once per frame and copied into each of its records.
    const cc::types::ExtraMap extra = frame_extra(frame);
    for (SpectrumRecord& record : records) record.extra = extra;
  }
  return records;
}

reader::Result<std::vector<cc::types::SpectrumRecord>> spectra_for_frame(
    const reader::Reader& reader, const types::Frame& frame,
    const calibration::Calibration& calibration, uint32_t& counter) {
  // Frames of other types give an empty list without decoding peaks, so the counter stays as it
  // is.
  if (frame.msms_type != kMsMsTypeMs1 && frame.msms_type != kMsMsTypePasef &&
      frame.msms_type != kMsMsTypeDia) {
    return std::vector<SpectrumRecord>();
  }

  auto peaks = reader.decode_peaks(frame);
  if (!peaks) return std::unexpected(std::move(peaks.error()));

  std::vector<types::PasefMsMsInfo> rows;
  std::vector<std::optional<types::Precursor>> precursors;
  std::optional<types::DiaFrameWindows> windows;
  // acquisition holds spans and a pointer into rows, precursors and windows, which live in this
  // scope until spectra_from_peaks returns.
  FrameAcquisition acquisition;
  if (frame.msms_type == kMsMsTypePasef) {
    auto found = reader.pasef_msms_info_for_frame(frame.id);
    if (!found) return std::unexpected(std::move(found.error()));
    rows = std::move(*found);
    for (const types::PasefMsMsInfo& row : rows) {
      auto precursor = reader.precursor(row.precursor_id);
      if (!precursor) return std::unexpected(std::move(precursor.error()));
      precursors.push_back(std::move(*precursor));
    }
    acquisition.pasef = rows;
    acquisition.precursors = precursors;
  } else if (frame.msms_type == kMsMsTypeDia) {
    auto found = reader.dia_windows_for_frame(frame.id);
    if (!found) return std::unexpected(std::move(found.error()));
    windows = std::move(*found);
    // Without windows acquisition.dia stays null, and the DIA frame gives no spectra.
    if (windows) acquisition.dia = &*windows;
  }

  // A failing frame leaves the caller's counter as it was.
  auto records = spectra_from_peaks(frame, *peaks, calibration, acquisition, counter);
  counter += static_cast<uint32_t>(records.size());
  return records;
}

// Loads the PASEF rows, their precursors and the DIA windows once, so for_frame can answer every
// frame from memory; precursors are read only when PASEF rows exist.
reader::Result<AcquisitionTables> AcquisitionTables::read(const reader::Reader& reader) {
  AcquisitionTables t;
  auto pasef = reader.pasef_msms_info_all();
  if (!pasef) return std::unexpected(std::move(pasef.error()));
  t.pasef_ = std::move(*pasef);
  if (!t.pasef_.empty()) {
    auto precursors = reader.precursors_all();
    if (!precursors) return std::unexpected(std::move(precursors.error()));
    // Rows are by id; a repeated id keeps its first row, as a lookup by id does.
    std::unordered_map<uint32_t, size_t> by_id;
    for (size_t i = 0; i < precursors->size(); ++i) by_id.emplace((*precursors)[i].id, i);
    t.precursors_.reserve(t.pasef_.size());
    // precursors_ is parallel to pasef_, holding nullopt for a precursor id without a row.
    for (const types::PasefMsMsInfo& row : t.pasef_) {
      auto it = by_id.find(row.precursor_id);
      t.precursors_.push_back(it == by_id.end()
                                  ? std::nullopt
                                  : std::optional<types::Precursor>((*precursors)[it->second]));
    }
    // Groups consecutive rows of one frame into a [begin, end) range: frame ids 3,3,5,5,5 give 3
    // to (0,2) and 5 to (2,5). A frame whose rows are not contiguous keeps only its first range,
    // since emplace ignores a repeated key.
    for (size_t i = 0; i < t.pasef_.size();) {
      size_t j = i;
      while (j < t.pasef_.size() && t.pasef_[j].frame_id == t.pasef_[i].frame_id) ++j;
      t.pasef_runs_.emplace(t.pasef_[i].frame_id, std::pair<size_t, size_t>(i, j));
      i = j;
    }
  }
  auto dia = reader.dia_windows_all();
  if (!dia) return std::unexpected(std::move(dia.error()));
  for (types::DiaFrameWindows& windows : *dia) {
    const uint32_t id = windows.frame_id;
    // A repeated frame id keeps its first set of windows.
    t.dia_.emplace(id, std::move(windows));
  }
  return t;
}

// The spans and pointer refer to the tables' own storage and stay valid while the tables live
// unchanged; a frame without rows gets empty spans and so no spectra.
FrameAcquisition AcquisitionTables::for_frame(const types::Frame& frame) const {
  FrameAcquisition out;
  if (frame.msms_type == kMsMsTypePasef) {
    if (auto it = pasef_runs_.find(frame.id); it != pasef_runs_.end()) {
      const auto [begin, end] = it->second;
      out.pasef = std::span<const types::PasefMsMsInfo>(pasef_).subspan(begin, end - begin);
      out.precursors =
          std::span<const std::optional<types::Precursor>>(precursors_).subspan(begin, end - begin);
    }
  } else if (frame.msms_type == kMsMsTypeDia) {
    if (auto it = dia_.find(frame.id); it != dia_.end()) out.dia = &it->second;
  }
  return out;
}

// The reader, calibration and frames are held by reference and must outlive the returned iterator.
std::unique_ptr<cc::source::SpectrumIterator> frame_iter(
    const reader::Reader& reader, const calibration::BundleCalibration& calibration,
    const std::vector<types::Frame>& frames) {
  return std::make_unique<FrameIterator>(reader, calibration, frames);
}

}  // namespace mzml
