// The engine's own reads of the Frames table and of the acquisition tables,
// for what a run may hold beyond the module's records: MS/MS selections
// whose Precursor is NULL (isolation windows without a precursor), frames
// recorded without data (NumScans 0 and a NULL TimsId), the PRM rows of the
// whole run at once, and the MALDI spot of each frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "reader.hpp"
#include "types.hpp"

namespace engine {

// The Frames table in id order, mapped as the module maps a row, except that
// a frame with NumScans 0 and a NULL TimsId reads as a frame without data
// (TimsId 0, flagged in `no_data`) instead of failing.
struct FrameRows {
  std::vector<types::Frame> frames;
  std::vector<uint8_t> no_data;  // by position in frames
};
reader::Result<FrameRows> read_frame_rows(const std::string& bundle_dir);

// A PasefFrameMsMsInfo row; `info.precursor_id` is 0 when the row has none.
struct PasefRow {
  types::PasefMsMsInfo info;
  bool has_precursor = true;
};

// A MaldiFrameInfo row; columns a bundle lacks read as absent.
struct MaldiSpot {
  uint32_t frame_id = 0;
  int64_t x = 0;
  int64_t y = 0;
  std::string spot_name;
  std::optional<int64_t> region;
  std::optional<double> motor_x;
  std::optional<double> motor_y;
  std::optional<std::string> laser_info;
  std::optional<double> laser_power;
  std::optional<double> laser_rep_rate;
  std::optional<int64_t> laser_apply_times;
  std::optional<int64_t> laser_shots;
};

// The rows of a whole run; an absent table reads as an empty one.
struct AcquisitionRows {
  std::vector<PasefRow> pasef;          // by frame, then ScanNumBegin
  std::vector<types::PrmMsMsInfo> prm;  // by frame, then ScanNumBegin
  std::vector<MaldiSpot> maldi;         // by frame
  bool imaging = false;                 // the bundle has a MaldiFrameInfo table
};
reader::Result<AcquisitionRows> read_acquisition_rows(const std::string& bundle_dir);

}  // namespace engine
