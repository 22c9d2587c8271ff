// The acquisition tables of a run as the writers take them, by frame, read
// through the engine so that every kind of run converts: PASEF selections
// with their precursor (none for a row whose Precursor is NULL or names no
// Precursors row) and DIA windows. An MS/MS frame without any row of its
// kind gives one spectrum of the whole frame, without a precursor.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "calibration.hpp"
#include "engine/engine.hpp"
#include "mzml/mzml.hpp"
#include "types.hpp"

namespace output {

class RunTables {
 public:
  static engine::Result<RunTables> read(const engine::Run& run);

  // Every row of the frame; or, with `unlinked_only`, only its PASEF rows
  // without a precursor (those that no precursor spectrum takes).
  mzml::FrameAcquisition for_frame(const types::Frame& frame, bool unlinked_only = false) const;
  // Whether the frame is PASEF or DIA and has no row of its kind.
  bool without_rows(const types::Frame& frame) const;

 private:
  struct Rows {
    std::vector<types::PasefMsMsInfo> pasef;
    std::vector<std::optional<types::Precursor>> precursors;  // one per row
    std::unordered_map<uint32_t, std::pair<size_t, size_t>> by_frame;
    void index();
    mzml::FrameAcquisition for_frame(uint32_t frame_id) const;
  };
  Rows all_;
  Rows unlinked_;
  std::unordered_map<uint32_t, types::DiaFrameWindows> dia_;
};

// The number of spectra a frame gives in mzML: PASEF frames in precursor
// mode only those of their rows without a precursor (or of the whole frame).
size_t frame_spectrum_count(const types::Frame& frame, const RunTables& tables, bool by_precursor);

// The spectrum records of one frame from its decoded peaks.
std::vector<corvane_core::types::SpectrumRecord> frame_records(
    const types::Frame& frame, std::span<const types::Peak> peaks,
    const calibration::Calibration& calibration, const RunTables& tables, bool by_precursor);

}  // namespace output
