/*
 * Builds per-frame views of a run's PASEF and DIA acquisition tables. read pairs each PASEF row
 * with its precursor by id and keeps two row sets, all rows and only rows without a precursor,
 * each indexed by frame into contiguous ranges. DIA windows are kept by frame id. for_frame hands
 * out spans and pointers into these containers, so the RunTables must outlive what it returns.
 * frame_spectrum_count and frame_records decide, per frame, between no spectrum, one whole-frame
 * spectrum and the mzml layer's per-row spectra.
 */
#include "output/run_tables.hpp"

namespace output {

namespace {

// These are the frame msms_type values the code branches on. Any other type gives no spectrum.
constexpr uint32_t kMs1 = 0;
constexpr uint32_t kPasef = 8;
constexpr uint32_t kDia = 9;

}  // namespace

void RunTables::Rows::index() {
  // Groups runs of equal frame_id into [begin, end) ranges: frames 5,5,7 give 5→(0,2) and 7→(2,3).
  // If one frame's rows formed two separate runs, emplace would keep only the first.
  for (size_t i = 0; i < pasef.size();) {
    size_t j = i;
    while (j < pasef.size() && pasef[j].frame_id == pasef[i].frame_id) ++j;
    by_frame.emplace(pasef[i].frame_id, std::pair<size_t, size_t>(i, j));
    i = j;
  }
}

mzml::FrameAcquisition RunTables::Rows::for_frame(uint32_t frame_id) const {
  mzml::FrameAcquisition out;
  // A frame with no rows gets an acquisition with empty spans.
  if (auto it = by_frame.find(frame_id); it != by_frame.end()) {
    const auto [begin, end] = it->second;
    out.pasef = std::span<const types::PasefMsMsInfo>(pasef).subspan(begin, end - begin);
    out.precursors =
        std::span<const std::optional<types::Precursor>>(precursors).subspan(begin, end - begin);
  }
  return out;
}

engine::Result<RunTables> RunTables::read(const engine::Run& run) {
  RunTables t;
  auto rows = run.acquisition();
  if (!rows) return std::unexpected(std::move(rows.error()));
  const auto& pasef = (*rows)->pasef;
  if (!pasef.empty()) {
    // Precursors are read only when there are PASEF rows.
    auto precursors = run.reader().precursors_all();
    if (!precursors) return std::unexpected(engine::Error::bundle(std::move(precursors.error())));
    // Rows are by id; a repeated id keeps its first row, as a lookup by id does.
    std::unordered_map<uint32_t, size_t> by_id;
    for (size_t i = 0; i < precursors->size(); ++i) by_id.emplace((*precursors)[i].id, i);
    for (const engine::PasefRow& row : pasef) {
      std::optional<types::Precursor> precursor;
      // A row whose precursor id names no row stays nullopt. Because it is not flagged as
      // unlinked, it is kept only in all_.
      if (row.has_precursor) {
        if (auto it = by_id.find(row.info.precursor_id); it != by_id.end()) {
          precursor = (*precursors)[it->second];
        }
      }
      t.all_.pasef.push_back(row.info);
      t.all_.precursors.push_back(precursor);
      if (!row.has_precursor) {
        t.unlinked_.pasef.push_back(row.info);
        t.unlinked_.precursors.push_back(std::nullopt);
      }
    }
    t.all_.index();
    t.unlinked_.index();
  }
  auto dia = run.reader().dia_windows_all();
  if (!dia) return std::unexpected(engine::Error::bundle(std::move(dia.error())));
  for (types::DiaFrameWindows& windows : *dia) {
    const uint32_t id = windows.frame_id;
    // A repeated frame id keeps its first entry.
    t.dia_.emplace(id, std::move(windows));
  }
  return t;
}

mzml::FrameAcquisition RunTables::for_frame(const types::Frame& frame, bool unlinked_only) const {
  mzml::FrameAcquisition out;
  if (frame.msms_type == kPasef) {
    // With unlinked_only, a PASEF frame whose rows all have precursors gets empty spans.
    out = (unlinked_only ? unlinked_ : all_).for_frame(frame.id);
  } else if (frame.msms_type == kDia) {
    if (auto it = dia_.find(frame.id); it != dia_.end()) out.dia = &it->second;
  }
  return out;
}

bool RunTables::without_rows(const types::Frame& frame) const {
  // This checks all_, so a frame whose rows all have precursors still counts as having rows in
  // precursor mode.
  if (frame.msms_type == kPasef) return !all_.by_frame.contains(frame.id);
  if (frame.msms_type == kDia) {
    auto it = dia_.find(frame.id);
    // A DIA frame that has an entry but no windows counts as without rows.
    return it == dia_.end() || it->second.windows.empty();
  }
  return false;
}

size_t frame_spectrum_count(const types::Frame& frame, const RunTables& tables, bool by_precursor) {
  if (frame.msms_type == kMs1) return 1;
  if (frame.msms_type != kPasef && frame.msms_type != kDia) return 0;
  // In this whole-frame case the frame gives exactly one spectrum.
  if (tables.without_rows(frame)) return 1;
  return mzml::spectrum_count(frame, tables.for_frame(frame, by_precursor));
}

std::vector<corvane_core::types::SpectrumRecord> frame_records(
    const types::Frame& frame, std::span<const types::Peak> peaks,
    const calibration::Calibration& calibration, const RunTables& tables, bool by_precursor) {
  // This is the same test as the whole-frame case of frame_spectrum_count.
  if ((frame.msms_type == kPasef || frame.msms_type == kDia) && tables.without_rows(frame)) {
    // The whole frame as one MS/MS spectrum without a precursor.
    auto all = mzml::materialize_peaks(peaks, calibration, std::nullopt, std::nullopt);
    std::vector<corvane_core::types::SpectrumRecord> out;
    // A failed materialisation gives empty peak arrays instead of an error.
    out.push_back(mzml::base_record(1, mzml::frame_native_id(frame.id), 2, frame,
                                    all ? std::move(*all) : mzml::PeakArrays{}));
    return out;
  }
  return mzml::spectra_from_peaks(frame, peaks, calibration, tables.for_frame(frame, by_precursor),
                                  0);
}

}  // namespace output
