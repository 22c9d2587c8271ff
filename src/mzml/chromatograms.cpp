// The run's chromatograms: total ion current and base peak from the Frames
// table, and one chromatogram per scheduled PRM target from the PRM frames.
#include <corvane_core/cv.hpp>
#include <map>
#include <string>
#include <utility>

#include "mzml/mzml.hpp"

namespace mzml {
namespace {

using cc::types::ChromatogramRecord;
using Items = std::vector<cc::source::ListIterator<ChromatogramRecord>::Item>;

// Frames whose msms_type equals this value are the PRM frames whose rows feed the per-target
// chromatograms.
constexpr uint32_t kMsMsTypePrm = 10;

// Per-target accumulator: time and intensity stay parallel, with one entry per PRM row of a frame,
// in frame order.
struct Trace {
  std::vector<float> time;
  std::vector<float> intensity;
};

// A chromatogram over the frames that carry `value`; nothing when none does.
template <class Value>
std::optional<ChromatogramRecord> summary_chromatogram(const std::vector<types::Frame>& frames,
                                                       Value value, std::string id,
                                                       const cc::cv::Term& type) {
  // Only frames whose value is present add a point, and a chromatogram with no points is not
  // emitted, so a run lacking the column gets no TIC or BPC record rather than an empty one.
  ChromatogramRecord record;
  for (const types::Frame& frame : frames) {
    const std::optional<uint64_t>& v = value(frame);
    if (!v) continue;
    record.time_sec.push_back(static_cast<float>(frame.time));
    record.intensity.push_back(static_cast<float>(*v));
  }
  if (record.time_sec.empty()) return std::nullopt;
  record.id = std::move(id);
  record.chromatogram_type = type.to_cv_term();
  return record;
}

// Records come out as TIC, then BPC, then one SRM chromatogram per PRM target in ascending target
// id (the std::map order); any reader failure aborts the whole list.
reader::Result<std::vector<ChromatogramRecord>> compute(const reader::Reader& reader,
                                                        const std::vector<types::Frame>& frames) {
  std::vector<ChromatogramRecord> records;
  if (auto tic = summary_chromatogram(
          frames, [](const types::Frame& f) -> const auto& { return f.summed_intensities; }, "TIC",
          cc::cv::kTotalIonCurrentChromatogram)) {
    records.push_back(std::move(*tic));
  }
  if (auto bpc = summary_chromatogram(
          frames, [](const types::Frame& f) -> const auto& { return f.max_intensity; }, "BPC",
          cc::cv::kBasePeakChromatogram)) {
    records.push_back(std::move(*bpc));
  }

  std::map<uint32_t, Trace> traces;
  for (const types::Frame& frame : frames) {
    if (frame.msms_type != kMsMsTypePrm) continue;
    auto rows = reader.prm_msms_info_for_frame(frame.id);
    if (!rows) return std::unexpected(std::move(rows.error()));
    // A PRM frame without rows is skipped before its peaks are decoded.
    if (rows->empty()) continue;
    auto peaks = reader.decode_peaks(frame);
    if (!peaks) return std::unexpected(std::move(peaks.error()));
    const float time = static_cast<float>(frame.time);
    for (const types::PrmMsMsInfo& row : *rows) {
      // Sums the intensity of the peaks whose scan lies in [scan_num_begin, scan_num_end); with
      // begin 100 and end 120, scans 100 to 119 count. A row still adds a point when no peak falls
      // in its range.
      double sum = -0.0;
      for (const types::Peak& p : *peaks) {
        if (p.scan >= row.scan_num_begin && p.scan < row.scan_num_end) {
          sum += static_cast<double>(p.intensity);
        }
      }
      // operator[] creates the trace the first time a target id is seen.
      Trace& trace = traces[row.target_id];
      trace.time.push_back(time);
      trace.intensity.push_back(static_cast<float>(sum));
    }
  }

  for (auto& [target_id, trace] : traces) {
    auto target = reader.prm_target(target_id);
    if (!target) return std::unexpected(std::move(target.error()));
    // A target id with no target row drops its trace without an error.
    if (!*target) continue;
    ChromatogramRecord record;
    // For example, target 7 gives the id "SRM_7".
    record.id = "SRM_" + std::to_string((*target)->id);
    record.chromatogram_type = cc::cv::kSelectedReactionMonitoringChromatogram.to_cv_term();
    record.precursor_mz = (*target)->monoisotopic_mz;
    record.time_sec = std::move(trace.time);
    record.intensity = std::move(trace.intensity);
    records.push_back(std::move(record));
  }

  // Indexes are positions in the final list, so with both summaries present TIC is 0, BPC is 1 and
  // the SRM chromatograms follow.
  for (size_t i = 0; i < records.size(); ++i) records[i].index = i;
  return records;
}

}  // namespace

// All chromatograms are computed up front; on failure the iterator holds a single item carrying
// the error, converted to the record library's error, and no records.
std::unique_ptr<cc::source::ChromatogramIterator> chromatogram_iter(
    const reader::Reader& reader, const std::vector<types::Frame>& frames) {
  Items items;
  auto records = compute(reader, frames);
  if (!records) {
    items.push_back(std::unexpected(std::move(records.error()).into_core()));
  } else {
    items.reserve(records->size());
    for (auto& record : *records) items.push_back(std::move(record));
  }
  return std::make_unique<cc::source::ListIterator<ChromatogramRecord>>(std::move(items));
}

}  // namespace mzml
