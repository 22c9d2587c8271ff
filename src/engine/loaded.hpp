// A run decoded once and kept in memory as a compact index: per frame the
// peak offset of each scan (one offset array over all frames, as a CSR
// matrix keeps its rows) and per peak its TOF index and intensity, four
// bytes each. Nothing else is kept per peak; frame, scan, m/z, 1/K0 and
// retention time follow from where a peak lies and from its frame's record.
// A slice picks frames, then a stretch of each frame's scans, then the TOF
// range within each scan by binary search, so it touches only the peaks it
// returns.
//
// Also here: the ion chromatograms and mobilograms of many m/z targets,
// extracted in one pass over the frames, from the index or by decoding.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine.hpp"

namespace engine {

// Memory for `size` values of four bytes, from codec::allocate_pages.
class U32Block {
 public:
  U32Block() = default;
  U32Block(U32Block&& o) noexcept
      : block_(std::exchange(o.block_, Block{})), size_(std::exchange(o.size_, 0)) {}
  U32Block& operator=(U32Block&& o) noexcept;
  ~U32Block() { release_block(block_); }
  // False when the memory cannot be had.
  bool allocate(size_t size);
  uint32_t* data() { return static_cast<uint32_t*>(block_.data); }
  const uint32_t* data() const { return static_cast<const uint32_t*>(block_.data); }
  size_t size() const { return size_; }

 private:
  Block block_;
  size_t size_ = 0;
};

class LoadedRun {
 public:
  // Called in frame order after each frame with (frames done, frames in
  // all); false stops the load with Error::interrupted().
  using Progress = std::function<bool(size_t done, size_t total)>;

  // Decodes the frames that the frame-level filters of `frames` select (ids,
  // retention time, kinds) on options.threads workers. `run` must outlive
  // the result. With options.skip_corrupt a frame that cannot be decoded is
  // kept empty and named in skipped().
  static Result<LoadedRun> load(const Run& run, const Query& frames, const Options& options,
                                const Progress& progress = {});

  LoadedRun(LoadedRun&&) noexcept = default;
  LoadedRun& operator=(LoadedRun&&) noexcept = default;

  const Run& run() const { return *run_; }
  // Ids of the frames held, in frame order.
  std::vector<uint32_t> frame_ids() const;
  uint64_t num_peaks() const { return tof_.size(); }
  // Memory held: the peaks and scan offsets of the frames held, and the
  // per-frame tables.
  size_t bytes() const;
  const std::map<uint32_t, std::string>& skipped() const { return skipped_; }

  // What Run::peaks and Run::frame_stats give for the same query, from the
  // index; frames that are not held count as not selected, and frames
  // skipped at load time are named in the result's `skipped`.
  Result<PeakTable> peaks(const Query& query, std::span<const Column> columns,
                          const Options& options) const;
  Result<FrameStats> frame_stats(const Query& query, const Options& options) const;

  // Indices into run().frames() of the held, not skipped frames that `query` selects.
  std::vector<size_t> select_frames(const Query& query) const;

  // The peaks of the frame at run().frames()[index], which must be held.
  struct FramePeaks {
    const uint32_t* offsets = nullptr;  // num_scans + 1, from the frame's first peak
    const uint32_t* tof = nullptr;
    const uint32_t* intensity = nullptr;
    uint32_t num_scans = 0;
    bool sorted = true;  // TOF never decreases within a scan
  };
  FramePeaks frame_peaks(size_t index) const;

 private:
  LoadedRun() = default;
  // The frames `query` selects that were loaded, skipped ones included.
  std::vector<size_t> select_loaded(const Query& query) const;
  std::vector<size_t> held_only(const std::vector<size_t>& frames) const;

  const Run* run_ = nullptr;
  std::vector<int32_t> slot_;         // per frame of the run: its slot, or -1
  std::vector<uint64_t> peak_start_;  // per slot: its first peak
  std::vector<uint64_t> scan_start_;  // per slot: its num_scans + 1 offsets in offsets_
  U32Block offsets_;                  // per scan, from the frame's first peak
  std::vector<uint8_t> sorted_;       // per slot
  std::vector<uint8_t> held_;         // per slot: decoded (not skipped)
  U32Block tof_, intensity_;
  std::map<uint32_t, std::string> skipped_;
};

// N m/z targets; every vector given has one entry per target.
struct Targets {
  std::vector<Range<double>> mz;
  std::optional<std::vector<Range<double>>> rt;
  std::optional<std::vector<Range<double>>> inv_mobility;
  // Fragments of PASEF and DIA frames: a peak counts for target i only when
  // the window its scan lies in has id precursors[i], or isolates
  // isolation_mz[i] (within half the window's width of its isolation m/z).
  std::optional<std::vector<int64_t>> precursors;
  std::optional<std::vector<double>> isolation_mz;
  // Every target gets an entry for every selected frame, 0 outside its rt window.
  bool dense = false;

  size_t size() const { return mz.size(); }
};

// The chromatograms of N targets as a sparse N x frames matrix: the entries
// of target i are [offsets[i], offsets[i + 1]), one per selected frame inside
// its retention-time window, in frame order.
struct Chromatograms {
  std::vector<uint32_t> frame_id;  // the selected frames: the matrix's columns
  std::vector<double> rt;
  std::vector<uint64_t> offsets;  // N + 1
  std::vector<uint32_t> column;   // per entry: index into frame_id
  std::vector<uint64_t> intensity;
};

// Summed intensity per target and scan over the selected frames, N x
// num_scans in row order.
struct Mobilograms {
  uint32_t num_scans = 0;  // the most scans of a selected frame
  std::vector<uint64_t> intensity;
  std::optional<uint32_t> first_frame;  // the first selected frame, for the scans' 1/K0
};

// One pass over the frames that `frames` selects (kinds, frame ids; PASEF
// and DIA only with precursors or isolation m/z), matching each frame's peaks
// against all targets at once. A frame that no target's window covers is not
// read. From `loaded` when given (frames it does not hold count as not
// selected), otherwise decoded from `run`.
Result<Chromatograms> chromatograms(const Run& run, const LoadedRun* loaded, const Query& frames,
                                    const Targets& targets, const Options& options);
Result<Mobilograms> mobilograms(const Run& run, const LoadedRun* loaded, const Query& frames,
                                const Targets& targets, const Options& options);

}  // namespace engine
