// The planning that the engine's reads share: what a call works out once
// (calibration, windows, the TOF range of an m/z range per calibration) and
// what it works out per frame before touching its peaks (TOF range, the
// scans a filter keeps, the window of each scan). Internal to the engine.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine.hpp"

namespace engine::detail {

// The per-calibration part of a frame's plan.
using MzPlan = MzTofPlan;

// What every frame of one call shares.
struct Shared {
  const Query& query;
  const calibration::BundleCalibration* calibration = nullptr;  // when needed
  const std::vector<std::vector<Window>>* windows = nullptr;    // when needed
  std::map<uint32_t, MzPlan> mz_plans;                          // by MzCalibration id
  bool scan_level = false;                                      // a filter decides per scan
};

struct FramePlan {
  const types::Frame* frame = nullptr;
  calibration::Calibration cal;
  Range<uint32_t> tof{0, std::numeric_limits<uint32_t>::max()};
  bool check_mz = false;
  const uint8_t* scan_keep = nullptr;    // per scan, when a filter decides per scan
  const int32_t* scan_window = nullptr;  // per scan: index into windows, -1 for none
  const std::vector<Window>* windows = nullptr;
  double corrected_factor = std::numeric_limits<double>::quiet_NaN();
  bool filters_peaks = false;
  bool empty = false;  // nothing to keep: the frame is not decoded
};

// Scratch of one worker, kept across the frames of a call.
struct Worker {
  reader::DecodeWorkspace workspace;
  std::vector<uint8_t> scan_keep;
  std::vector<int32_t> scan_window;
  std::vector<uint8_t> window_selected;  // per scan: in a selected window
};

// Fills `plan` for frame `index`; uses the worker's scratch for the scan tables.
void plan_frame(const Shared& sh, const std::vector<types::Frame>& frames, size_t index, Worker& w,
                FramePlan& plan);

// The window that holds `scan`, if any.
const Window* window_of(const FramePlan& plan, uint32_t scan);

// The shared plan of a call, or the error that prevents it.
Result<Shared> make_shared_plan(const Run& run, const Query& q, bool calibrated_columns,
                                bool window_columns, const std::vector<size_t>& selected);

bool needs_window_columns(std::span<const Column> columns);
bool needs_calibrated(std::span<const Column> columns);

// The in-order settling of each frame's outcome: a failure is noted and
// skipped (with skip_corrupt, when it lies in the frame's own block rather
// than in the bundle as a whole) or stops the call.
struct Settle {
  const Options& options;
  std::map<uint32_t, std::string>& skipped;
  std::optional<Error> failure;

  // False when the call must stop.
  bool operator()(uint32_t frame_id, std::optional<Error> error) {
    if (!error) return true;
    const bool skippable = error->kind() == Error::Kind::Bundle &&
                           error->bundle_error().kind() != error::Kind::UnsupportedCodec;
    if (options.skip_corrupt && skippable) {
      skipped.emplace(frame_id, error->message());
      return true;
    }
    if (error->kind() == Error::Kind::Bundle) {
      failure = Error::bundle_in_frame(error->bundle_error(), frame_id);
    } else {
      failure = std::move(error);
    }
    return false;
  }
};

}  // namespace engine::detail
