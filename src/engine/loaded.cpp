/*
 * Builds an in-memory index of a run's decoded peaks, reads peaks and per-frame statistics from
 * it, and extracts chromatograms and mobilograms from that index or from frames decoded on the
 * fly. LoadedRun::load decodes each selected frame through IndexSink into three page-backed arrays
 * (scan offsets, TOF indices, intensities), each frame reached through prefix sums; failures are
 * settled in order and may be skipped. peaks and frame_stats plan each held frame with plan_frame,
 * cut the stretches it keeps with cut_frame, and then aggregate them or write rows at places
 * counted in a first pass. Extraction plans target windows once per m/z calibration, then per
 * frame marks the targets whose rt window holds it and matches peaks through a MatchTable.
 * Per-frame results are merged by the consume callbacks of for_each_frame.
 */
#include "loaded.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <tuple>
#include <type_traits>

#include "codec.hpp"
#include "frame_plan.hpp"
#include "ordered.hpp"

namespace engine {

using namespace detail;

namespace {

// Serves both as the open upper TOF bound of a plan and as the cap on the peaks one frame can
// index.
constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();
// fill_rows keeps four stack arrays of this length (peaks, m/z, mobility, intensity), so this
// bounds its stack use per call.
constexpr size_t kChunk = 2048;  // peaks calibrated at a time, in cache
// Below this many selected frames a slice of the index is cut on the
// calling thread: starting workers would cost more than the work.
constexpr size_t kParallelFrames = 32;

}  // namespace

// The self-check keeps a block from being released and then taken back; o is left with an empty
// Block and size 0.
U32Block& U32Block::operator=(U32Block&& o) noexcept {
  if (this != &o) {
    release_block(block_);
    block_ = std::exchange(o.block_, Block{});
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

// Any previous block is released first, so after a failure the object is empty with size 0 rather
// than holding stale data.
bool U32Block::allocate(size_t size) {
  release_block(std::exchange(block_, Block{}));
  size_ = 0;
  // Refuses counts whose byte size (size * 4) could overflow size_t; the limit of max / 8 leaves a
  // further margin.
  if (size > std::numeric_limits<size_t>::max() / 8) return false;
  size_t mapped = 0;
  void* data = codec::allocate_pages(size * 4, &mapped);
  if (!data) return false;
  // The mapped length is kept with the pointer because allocate_pages may map more than size * 4
  // bytes.
  block_ = Block{data, mapped};
  size_ = size;
  return true;
}

// ---------------------------------------------------------------------------
// Loading

namespace {

// Writes one frame's peaks in index form: TOF indices and intensities at
// places with room for the frame's peaks (or in vectors grown to fit), and
// the offset of each scan's first peak. The decoders deliver peaks scan by
// scan; a peak outside the frame's scans or out of scan order cannot be
// indexed and fails the frame.
class IndexSink final : public codec::PeakSink {
 public:
  // `offsets` must have room for num_scans + 1 entries: finish writes through index num_scans, so
  // offsets[s + 1] always bounds scan s.
  IndexSink(uint32_t num_scans, uint32_t* offsets) : num_scans_(num_scans), offsets_(offsets) {}

  // Fixed destination: begin refuses a frame announcing more than `room` peaks.
  void place(uint32_t* tof, uint32_t* intensity, size_t room) {
    tof_ = tof;
    intensity_ = intensity;
    room_ = room;
  }
  // When set, begin sizes both vectors to the announced count and places into them, so room then
  // equals that count.
  void grow_into(std::vector<uint32_t>* tof, std::vector<uint32_t>* intensity) {
    grow_tof_ = tof;
    grow_intensity_ = intensity;
  }

  // In grow mode the count is capped at kU32Max because count_ and the offsets are 32-bit; in
  // place mode `room` is the row's NumPeaks.
  bool begin(size_t n) override {
    if (grow_tof_) {
      if (n > kU32Max) {
        bad_ = "more peaks than a frame can hold";
        return false;
      }
      grow_tof_->resize(n);
      grow_intensity_->resize(n);
      place(grow_tof_->data(), grow_intensity_->data(), n);
    }
    if (n > room_) {
      bad_ = "more peaks than Frames.NumPeaks";
      return false;
    }
    return true;
  }

  // After the first problem, later peaks are ignored, so finish reports the first reason found.
  void put(std::span<const types::Peak> peaks) override {
    if (!bad_.empty()) return;
    for (const types::Peak& p : peaks) {
      // On a scan change the new scan must lie later and inside the frame; every scan from next_
      // through p.scan gets the current count as its first offset, so empty scans in between get
      // an empty range. Example: next_ = 2, count_ = 10, a peak in scan 4 writes offsets[2..4] =
      // 10 and sets next_ = 5. The widening to 64 bits keeps p.scan + 1 from wrapping.
      if (uint64_t{p.scan} + 1 != next_) {
        if (p.scan < next_ || p.scan >= num_scans_) {
          bad_ = "peak " + std::to_string(count_) + " in scan " + std::to_string(p.scan) +
                 " cannot be indexed (frame of " + std::to_string(num_scans_) + " scans)";
          return;
        }
        while (next_ <= p.scan) offsets_[next_++] = count_;
        // Sortedness is judged within each scan only, so the TOF may drop where a new scan begins.
        last_tof_ = 0;
      }
      // Guards the writes below, since the decoder may deliver more peaks than begin announced.
      if (count_ == room_) {
        bad_ = "more peaks than announced";
        return;
      }
      // cut_frame binary-searches the TOF range only when every scan's TOF never decreases.
      sorted_ = sorted_ && p.tof >= last_tof_;
      last_tof_ = p.tof;
      tof_[count_] = p.tof;
      intensity_[count_] = p.intensity;
      ++count_;
    }
  }

  // After decoding: why the peaks cannot be indexed, or nothing.
  std::optional<std::string> finish(std::optional<size_t> expected) {
    // load passes the row's NumPeaks, so a frame that delivers fewer peaks than claimed also
    // fails. The trailing offsets are filled up to num_scans; for example, 3 scans with c peaks,
    // all in scan 0, end as offsets {0, c, c, c}.
    if (!bad_.empty()) return bad_;
    if (expected && count_ != *expected) {
      return "indexed " + std::to_string(count_) + " peaks of " + std::to_string(*expected);
    }
    while (next_ <= num_scans_) offsets_[next_++] = count_;
    return std::nullopt;
  }
  bool sorted() const { return sorted_; }

 private:
  uint32_t num_scans_;
  uint32_t* offsets_;
  uint32_t* tof_ = nullptr;
  uint32_t* intensity_ = nullptr;
  size_t room_ = 0;
  std::vector<uint32_t>* grow_tof_ = nullptr;
  std::vector<uint32_t>* grow_intensity_ = nullptr;
  uint64_t next_ = 0;   // scans whose first offset is written
  uint32_t count_ = 0;  // peaks written
  uint32_t last_tof_ = 0;
  bool sorted_ = true;
  // Empty while the peaks can be indexed; otherwise the first reason they cannot.
  std::string bad_;
};

}  // namespace

Result<LoadedRun> LoadedRun::load(const Run& run, const Query& q, const Options& options,
                                  const Progress& progress) {
  try {
    LoadedRun out;
    out.run_ = &run;
    const auto& frames = run.frames();
    // Only the frame-level fields (frames, rt, msms_types) choose what is loaded; the other fields
    // of q are not applied here.
    Query frame_query;
    frame_query.frames = q.frames;
    frame_query.rt = q.rt;
    frame_query.msms_types = q.msms_types;
    const std::vector<size_t> selected = run.select_frames(frame_query);
    const size_t n = selected.size();
    // slot_ stores positions as int32_t, so a run with more frames cannot be indexed; this is
    // reported as out of memory.
    if (frames.size() > size_t{std::numeric_limits<int32_t>::max()}) {
      return std::unexpected(Error::out_of_memory());
    }
    // slot_ maps a run frame index to its position among the loaded frames, -1 when not loaded.
    out.slot_.assign(frames.size(), -1);
    // Prefix sums: loaded frame i owns peaks [peak_start_[i], peak_start_[i + 1]) and num_scans +
    // 1 offsets. Example: frames of 3 and 5 scans give scan_start_ = {0, 4, 10}.
    out.peak_start_.assign(n + 1, 0);
    out.scan_start_.assign(n + 1, 0);
    for (size_t i = 0; i < n; ++i) {
      const types::Frame& f = frames[selected[i]];
      out.slot_[selected[i]] = static_cast<int32_t>(i);
      out.peak_start_[i + 1] = out.peak_start_[i] + f.num_peaks;
      out.scan_start_[i + 1] = out.scan_start_[i] + uint64_t{f.num_scans} + 1;
    }
    // sorted_ is overwritten for each decoded frame; held_ is cleared only for a frame that is
    // skipped.
    out.sorted_.assign(n, 1);
    out.held_.assign(n, 1);
    // Sized by what the Frames rows claim, in pages that cost nothing until
    // written: a row that claims too much fails its frame's decoding, and
    // only decoded frames are written.
    if (!out.offsets_.allocate(out.scan_start_[n]) || !out.tof_.allocate(out.peak_start_[n]) ||
        !out.intensity_.allocate(out.peak_start_[n])) {
      return std::unexpected(Error::out_of_memory());
    }

    struct Scratch {
      reader::DecodeWorkspace workspace;
    };
    // Decodes frame i straight into its own slices of the arrays, so workers never write the same
    // place. Errors, including bad_alloc, are returned rather than thrown, so consume settles
    // them.
    auto work = [&](size_t i, Scratch& w) -> std::optional<Error> {
      try {
        const types::Frame& f = frames[selected[i]];
        IndexSink sink(f.num_scans, out.offsets_.data() + out.scan_start_[i]);
        sink.place(out.tof_.data() + out.peak_start_[i], out.intensity_.data() + out.peak_start_[i],
                   f.num_peaks);
        auto decoded = run.decode_into(selected[i], sink, w.workspace);
        if (!decoded) return Error::bundle(std::move(decoded.error()));
        // Comparing against NumPeaks catches a frame that delivers fewer peaks than its row
        // claims.
        if (auto bad = sink.finish(f.num_peaks)) {
          return Error::bundle(error::Error::corrupt_frame(f.id, std::move(*bad)));
        }
        out.sorted_[i] = sink.sorted();
        return std::nullopt;
      } catch (const std::bad_alloc&) {
        return Error::out_of_memory();
      }
    };
    Settle settle{options, out.skipped_, std::nullopt};
    bool stopped = false;
    // Settles the outcome of frame i, then reports progress as i + 1 of n; a false from progress
    // stops the load as interrupted.
    auto consume = [&](size_t i, std::optional<Error> error) {
      const types::Frame& f = frames[selected[i]];
      if (error) {
        if (!settle(f.id, std::move(error))) return false;
        // A skipped frame is left out of frame_ids, select_frames and bytes.
        out.held_[i] = 0;  // skipped: never read
      }
      if (progress && !progress(i + 1, n)) {
        stopped = true;
        return false;
      }
      return true;
    };
    // Interruption (by for_each_frame or by progress) is reported ahead of a failure that settle
    // noted.
    if (!for_each_frame<Scratch, std::optional<Error>>(n, options, work, consume) || stopped) {
      return std::unexpected(Error::interrupted());
    }
    if (settle.failure) return std::unexpected(std::move(*settle.failure));
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::out_of_memory());
  }
}

// Ids of the frames that are both loaded and held, in run order.
std::vector<uint32_t> LoadedRun::frame_ids() const {
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < slot_.size(); ++i) {
    if (slot_[i] >= 0 && held_[static_cast<size_t>(slot_[i])]) ids.push_back(run_->frames()[i].id);
  }
  return ids;
}

// Example: a held frame with 100 peaks and 9 scans adds 100 * 8 + 10 * 4 = 840 bytes to the
// bookkeeping vectors' capacity.
size_t LoadedRun::bytes() const {
  // What the held frames fill; a skipped frame's pages are never touched.
  size_t total = slot_.capacity() * sizeof(int32_t) +
                 (peak_start_.capacity() + scan_start_.capacity()) * sizeof(uint64_t) +
                 sorted_.capacity() + held_.capacity();
  for (size_t i = 0; i < held_.size(); ++i) {
    if (!held_[i]) continue;
    total += (peak_start_[i + 1] - peak_start_[i]) * 2 * sizeof(uint32_t) +
             (scan_start_[i + 1] - scan_start_[i]) * sizeof(uint32_t);
  }
  return total;
}

// The run's selection for q, limited to frames that are loaded and held.
std::vector<size_t> LoadedRun::select_frames(const Query& q) const {
  return held_only(select_loaded(q));
}

// Keeps frames skipped at load time, so callers can still plan them and report them through
// skipped_in.
std::vector<size_t> LoadedRun::select_loaded(const Query& q) const {
  std::vector<size_t> out;
  for (size_t i : run_->select_frames(q)) {
    if (slot_[i] >= 0) out.push_back(i);
  }
  return out;
}

// Expects only loaded indices (slot_ >= 0), as select_loaded returns.
std::vector<size_t> LoadedRun::held_only(const std::vector<size_t>& frames) const {
  std::vector<size_t> out;
  for (size_t i : frames) {
    if (held_[static_cast<size_t>(slot_[i])]) out.push_back(i);
  }
  return out;
}

// `index` is a run frame index that is loaded; offsets count from the frame's first peak, and
// cut_frame and match_frame add them to tof and intensity.
LoadedRun::FramePeaks LoadedRun::frame_peaks(size_t index) const {
  const size_t slot = static_cast<size_t>(slot_[index]);
  FramePeaks fp;
  fp.offsets = offsets_.data() + scan_start_[slot];
  fp.tof = tof_.data() + peak_start_[slot];
  fp.intensity = intensity_.data() + peak_start_[slot];
  fp.num_scans = run_->frames()[index].num_scans;
  fp.sorted = sorted_[slot] != 0;
  return fp;
}

// ---------------------------------------------------------------------------
// Slices of the index

namespace {

// The frames skipped at load time that a call would have decoded (and
// failed on): those `held` leaves out of `loaded` whose plan is not empty.
std::map<uint32_t, std::string> skipped_in(const LoadedRun& loaded, const Shared& sh,
                                           const std::vector<size_t>& loaded_frames) {
  // A skipped frame is reported only when this call's plan would have read it, so a call whose
  // filters drop the frame anyway does not list it.
  std::map<uint32_t, std::string> out;
  if (loaded.skipped().empty()) return out;
  Worker w;
  for (size_t i : loaded_frames) {
    const uint32_t id = loaded.run().frames()[i].id;
    auto it = loaded.skipped().find(id);
    if (it == loaded.skipped().end()) continue;
    FramePlan plan;
    plan_frame(sh, loaded.run().frames(), i, w, plan);
    if (!plan.empty) out.insert(*it);
  }
  return out;
}

// Runs fn(k, worker) for k in [0, n), on the calling thread when n is small.
template <class Fn>
void for_each_selected(size_t n, const Options& options, Fn fn) {
  // Unlike for_each_frame, there is no ordered consume step: fn must write only to slots owned by
  // k. Each thread reuses one Worker across its k, and the arena caps concurrency at
  // thread_count(options).
  const unsigned threads = thread_count(options);
  if (threads == 1 || n < kParallelFrames) {
    Worker w;
    for (size_t k = 0; k < n; ++k) fn(k, w);
    return;
  }
  tbb::enumerable_thread_specific<Worker> workers;
  tbb::task_arena arena(static_cast<int>(threads));
  arena.execute([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n), [&](const tbb::blocked_range<size_t>& r) {
      Worker& w = workers.local();
      for (size_t k = r.begin(); k != r.end(); ++k) fn(k, w);
    });
  });
}

// Calls emit(scan, first, count) for each stretch of consecutive peaks of the
// frame that the plan keeps (first counted from the frame's first peak), in
// the order the frame holds them. The scans the plan keeps are walked; in a
// scan whose TOF never decreases the TOF range is found by binary search.
template <class Emit>
void cut_frame(const FramePlan& plan, const Query& q, const LoadedRun::FramePeaks& fp, Emit emit) {
  // tof_cut is false when the plan leaves the TOF range open.
  const uint32_t tlo = plan.tof.low, thi = plan.tof.high;
  const bool tof_cut = tlo > 0 || thi < kU32Max;
  // Peaks must be tested one by one when m/z is checked per peak, when a minimum intensity is set,
  // or when the TOF is cut in a frame whose scans are not sorted; otherwise each scan (after
  // narrowing) is one stretch.
  const bool each = plan.check_mz || q.min_intensity > 0 || (tof_cut && !fp.sorted);
  for (uint32_t s = 0; s < fp.num_scans; ++s) {
    if (plan.scan_keep && !plan.scan_keep[s]) continue;
    uint32_t a = fp.offsets[s], b = fp.offsets[s + 1];
    if (a >= b) continue;
    if (tof_cut && fp.sorted) {
      const uint32_t* t = fp.tof;
      // Example: scan TOFs {10, 20, 20, 30, 40} with range [20, 30] give a = 1 and b = 4, a
      // stretch of 3 peaks; the upper search starts from the new a.
      a = static_cast<uint32_t>(std::lower_bound(t + a, t + b, tlo) - t);
      b = static_cast<uint32_t>(std::upper_bound(t + a, t + b, thi) - t);
      if (a >= b) continue;
    }
    if (!each) {
      emit(s, a, b - a);
      continue;
    }
    // Consecutive kept peaks are merged into one emit; a rejected peak closes the current stretch.
    uint32_t run_start = a, run_len = 0;
    for (uint32_t p = a; p < b; ++p) {
      const uint32_t tof = fp.tof[p];
      // In a sorted frame the TOF test always passes inside [a, b); it does the cutting in
      // unsorted frames.
      bool keep = tof >= tlo && tof <= thi && fp.intensity[p] >= q.min_intensity;
      if (keep && plan.check_mz) keep = q.mz->contains(plan.cal.tof_to_mz(tof));
      if (keep) {
        if (run_len == 0) run_start = p;
        ++run_len;
      } else if (run_len) {
        emit(s, run_start, run_len);
        run_len = 0;
      }
    }
    if (run_len) emit(s, run_start, run_len);
  }
}

// One stretch kept by cut_frame: its scan, its first peak counted from the frame's first peak, and
// its length.
struct Span {
  uint32_t scan;
  uint32_t first;
  uint32_t count;
};

// Writes the rows of one frame's spans into `out` from row `at` on.
void fill_rows(const FramePlan& plan, const LoadedRun::FramePeaks& fp,
               const std::vector<Span>& spans, std::span<ColumnData> out, size_t at,
               bool calibrated) {
  // Writes rows [at, at + total span length) in span order. Frame-level values are repeated per
  // row, the scan's window fills the precursor columns (-1 or NaN when there is none), and m/z and
  // mobility are computed below.
  const types::Frame& f = *plan.frame;
  types::Peak peaks[kChunk];
  double mz[kChunk], im[kChunk];
  uint32_t intensity[kChunk];
  for (const Span& sp : spans) {
    const uint32_t* tof = fp.tof + sp.first;
    const uint32_t* inten = fp.intensity + sp.first;
    const size_t m = sp.count;
    const Window* win = window_of(plan, sp.scan);
    for (ColumnData& c : out) {
      switch (c.column()) {
        case Column::FrameId:
          std::fill_n(c.values<uint32_t>() + at, m, f.id);
          break;
        case Column::Scan:
          std::fill_n(c.values<uint32_t>() + at, m, sp.scan);
          break;
        case Column::Tof:
          std::memcpy(c.values<uint32_t>() + at, tof, m * sizeof(uint32_t));
          break;
        case Column::Intensity:
          std::memcpy(c.values<uint32_t>() + at, inten, m * sizeof(uint32_t));
          break;
        case Column::Mz:
        case Column::InvMobility:
          break;  // below
        case Column::Rt:
          std::fill_n(c.values<double>() + at, m, f.time);
          break;
        case Column::PrecursorId:
          std::fill_n(c.values<int64_t>() + at, m, win ? win->id : int64_t{-1});
          break;
        case Column::IsolationMz:
          std::fill_n(c.values<double>() + at, m,
                      win ? win->isolation_mz : std::numeric_limits<double>::quiet_NaN());
          break;
        case Column::IsolationWidth:
          std::fill_n(c.values<double>() + at, m,
                      win ? win->isolation_width : std::numeric_limits<double>::quiet_NaN());
          break;
        case Column::CorrectedIntensity: {
          double* d = c.values<double>() + at;
          const double factor = plan.corrected_factor;
          // A NaN factor makes every corrected value NaN.
          for (size_t i = 0; i < m; ++i) d[i] = static_cast<double>(inten[i]) * factor;
          break;
        }
      }
    }
    // Calibration goes in chunks of kChunk peaks through the stack buffers; for example, a span of
    // 5000 peaks takes chunks of 2048, 2048 and 904.
    if (calibrated) {
      // The engine's own conversion of whole pieces, for the same bits.
      for (size_t done = 0; done < m; done += kChunk) {
        const size_t k = std::min(kChunk, m - done);
        for (size_t i = 0; i < k; ++i) peaks[i] = {sp.scan, tof[done + i], inten[done + i]};
        plan.cal.calibrate({peaks, k}, mz, im, intensity);
        for (ColumnData& c : out) {
          if (c.column() == Column::Mz) {
            std::memcpy(c.values<double>() + at + done, mz, k * sizeof(double));
          } else if (c.column() == Column::InvMobility) {
            std::memcpy(c.values<double>() + at + done, im, k * sizeof(double));
          }
        }
      }
    }
    // Spans follow one another, so each frame's rows stay contiguous and in scan order.
    at += m;
  }
}

}  // namespace

// Two passes: the first stores each frame's spans and counts its rows, a prefix sum gives each
// frame's first row, and the second writes disjoint row ranges in parallel. Plans are redone in
// the second pass because a plan points into its worker's scratch, which the worker's next frame
// overwrites.
Result<PeakTable> LoadedRun::peaks(const Query& q, std::span<const Column> columns,
                                   const Options& options) const {
  try {
    // Frames skipped at load stay in the shared plan and in skipped_in; rows come only from held
    // frames.
    const std::vector<size_t> loaded_frames = select_loaded(q);
    const bool calibrated = needs_calibrated(columns);
    auto shared =
        make_shared_plan(*run_, q, calibrated, needs_window_columns(columns), loaded_frames);
    if (!shared) return std::unexpected(std::move(shared.error()));
    const Shared& sh = *shared;
    const std::vector<size_t> selected = held_only(loaded_frames);
    const auto& frames = run_->frames();

    // First the stretches each frame keeps, then the rows, written in place.
    const size_t n = selected.size();
    std::vector<std::vector<Span>> spans(n);
    std::vector<size_t> rows(n + 1, 0);
    // Each k writes only spans[k] and rows[k + 1], so the parallel pass needs no locking.
    for_each_selected(n, options, [&](size_t k, Worker& w) {
      FramePlan plan;
      plan_frame(sh, frames, selected[k], w, plan);
      if (plan.empty) return;
      size_t count = 0;
      cut_frame(plan, q, frame_peaks(selected[k]), [&](uint32_t s, uint32_t first, uint32_t m) {
        spans[k].push_back({s, first, m});
        count += m;
      });
      rows[k + 1] = count;
    });
    // Example: counts 3, 0, 5 give rows = {0, 3, 3, 8}; rows[n] is the table's size.
    for (size_t k = 0; k < n; ++k) rows[k + 1] += rows[k];

    PeakTable table;
    table.skipped = skipped_in(*this, sh, loaded_frames);
    for (Column c : columns) {
      table.columns.emplace_back(c);
      // Every column is sized once to the final row count before any rows are written.
      if (!table.columns.back().reserve_more(rows[n])) {
        return std::unexpected(Error::out_of_memory());
      }
      table.columns.back().set_size(rows[n]);
    }
    table.rows = rows[n];
    for_each_selected(n, options, [&](size_t k, Worker& w) {
      // Frames that keep nothing (including empty plans) are neither planned again nor written.
      if (spans[k].empty()) return;
      FramePlan plan;
      plan_frame(sh, frames, selected[k], w, plan);
      fill_rows(plan, frame_peaks(selected[k]), spans[k], table.columns, rows[k], calibrated);
    });
    return table;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::out_of_memory());
  }
}

// For each held selected frame k: the count, intensity sum and maximum of the peaks the query
// keeps; a frame with an empty plan keeps zeros. No calibrated or window columns are needed.
Result<FrameStats> LoadedRun::frame_stats(const Query& q, const Options& options) const {
  try {
    const std::vector<size_t> loaded_frames = select_loaded(q);
    auto shared = make_shared_plan(*run_, q, false, false, loaded_frames);
    if (!shared) return std::unexpected(std::move(shared.error()));
    const Shared& sh = *shared;
    const std::vector<size_t> selected = held_only(loaded_frames);
    const auto& frames = run_->frames();
    const size_t n = selected.size();
    FrameStats stats;
    stats.skipped = skipped_in(*this, sh, loaded_frames);
    stats.num_peaks.assign(n, 0);
    stats.summed_intensity.assign(n, 0);
    stats.max_intensity.assign(n, 0);
    for_each_selected(n, options, [&](size_t k, Worker& w) {
      FramePlan plan;
      plan_frame(sh, frames, selected[k], w, plan);
      if (plan.empty) return;
      const FramePeaks fp = frame_peaks(selected[k]);
      // The sum is 64-bit, because many 32-bit intensities can overflow 32 bits.
      uint64_t count = 0, sum = 0;
      uint32_t max = 0;
      cut_frame(plan, q, fp, [&](uint32_t, uint32_t first, uint32_t m) {
        for (uint32_t p = first; p < first + m; ++p) {
          sum += fp.intensity[p];
          max = std::max(max, fp.intensity[p]);
        }
        count += m;
      });
      stats.num_peaks[k] = count;
      stats.summed_intensity[k] = sum;
      stats.max_intensity[k] = max;
    });
    // The frame-level vectors are appended in selected order, so entry k matches the stats of
    // frame k.
    for (size_t i : selected) {
      stats.frame_id.push_back(frames[i].id);
      stats.rt.push_back(frames[i].time);
      stats.msms_type.push_back(frames[i].msms_type);
    }
    return stats;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::out_of_memory());
  }
}

// ---------------------------------------------------------------------------
// Many targets in one pass

namespace {

// The targets' windows in one frame, ordered for matching by their low end:
// TOF indices, or m/z when the frame's law must be tested peak by peak.
template <class Key>
struct MatchTable {
  // Entries must be added in non-decreasing order of low. match_frame then finds the last window
  // with low <= key and walks back while reach >= key: once reach falls below the key, no earlier
  // window can hold it.
  std::vector<Key> low, high, reach;  // reach: running maximum of high
  std::vector<uint32_t> target;
  // TOF keys only: one bit per index from low.front() on, set where some
  // window lies, so that most peaks are turned away without a search.
  std::vector<uint64_t> covered;

  void clear() {
    low.clear();
    high.clear();
    reach.clear();
    target.clear();
    covered.clear();
  }
  void add(Key lo, Key hi, uint32_t t) {
    low.push_back(lo);
    high.push_back(hi);
    reach.push_back(reach.empty() ? hi : std::max(reach.back(), hi));
    target.push_back(t);
  }
  // Fills `covered` when the windows span a modest stretch of indices.
  void cover() {
    if constexpr (std::is_same_v<Key, uint32_t>) {
      // Above 2^26 indices the bitmap is not built, and may_hold then lets every key through to
      // the search.
      if (low.empty() || reach.back() - low.front() >= kMaxCovered) return;
      const uint32_t base = low.front();
      covered.assign(((reach.back() - base) >> 6) + 1, 0);
      uint32_t done = 0;  // offsets below this are set where they must be
      for (size_t j = 0; j < low.size(); ++j) {
        // low[j] >= base because the lows are sorted, so the subtraction does not wrap.
        uint32_t b = std::max(low[j] - base, done);
        const uint32_t e = high[j] - base + 1;
        for (; b < e; ++b) covered[b >> 6] |= uint64_t{1} << (b & 63);
        done = std::max(done, e);
      }
    }
  }
  // Expects a key within [low.front(), reach.back()], as match_frame checks first; m/z tables
  // always answer true.
  bool may_hold(Key k) const {
    if constexpr (std::is_same_v<Key, uint32_t>) {
      if (covered.empty()) return true;
      const uint32_t off = k - low.front();
      return (covered[off >> 6] >> (off & 63)) & 1;
    }
    return true;
  }

  static constexpr uint32_t kMaxCovered = uint32_t{1} << 26;  // 8 MiB of bits
};

// Calls hit(target, scan, intensity) for every peak of the frame and every
// target whose window holds the peak's key, and end_scan(scan) after each
// scan with peaks.
template <class Key, class KeyOf, class Hit, class EndScan>
void match_frame(const LoadedRun::FramePeaks& fp, const MatchTable<Key>& t, KeyOf key_of, Hit hit,
                 EndScan end_scan) {
  // An empty table yields no hits and no end_scan calls.
  if (t.low.empty()) return;
  const Key first = t.low.front(), last = t.reach.back();
  for (uint32_t s = 0; s < fp.num_scans; ++s) {
    const uint32_t a = fp.offsets[s], b = fp.offsets[s + 1];
    if (a >= b) continue;
    for (uint32_t p = a; p < b; ++p) {
      const Key k = key_of(fp.tof[p]);
      // The negated range test also turns away a NaN m/z.
      if (!(k >= first && k <= last) || !t.may_hold(k)) continue;
      // Example: lows {10, 20, 30}, highs {25, 22, 35}, reach {25, 25, 35}, key 23: j starts at 2;
      // window 1 has reach 25 but high 22, so it misses; window 0 holds 23 and hits; then the walk
      // ends. One peak can hit several targets.
      size_t j =
          static_cast<size_t>(std::upper_bound(t.low.begin(), t.low.end(), k) - t.low.begin());
      while (j-- > 0 && t.reach[j] >= k) {
        if (t.high[j] >= k) hit(t.target[j], s, fp.intensity[p]);
      }
    }
    // Called for every scan that has peaks, whether or not any of them hit.
    end_scan(s);
  }
}

// The windows of every target per m/z calibration, ordered by low end.
struct CalibrationTargets {
  // by_mz is set when any target needs its m/z checked peak by peak; then every target is matched
  // by m/z, ordered by its m/z low. Otherwise only targets with a non-empty TOF range are kept,
  // ordered by TOF low.
  bool by_mz = false;
  std::vector<uint32_t> order;  // targets whose window holds some TOF index
  std::vector<Range<uint32_t>> tof;
};

// Per-worker scratch of an extraction.
struct Extractor {
  // The decoded-frame vectors are filled only when there is no LoadedRun; they are reused from
  // frame to frame.
  Worker worker;
  std::vector<uint32_t> tof, intensity, offsets;  // a decoded frame
  std::vector<double> inv_mobility;               // per scan
  std::vector<uint8_t> active;                    // per target: the frame is in its rt window
  std::vector<uint64_t> sums;                     // per target
  std::vector<uint32_t> touched;
  MatchTable<uint32_t> by_tof;
  MatchTable<double> by_mz;
};

// What every frame of an extraction shares.
class Extraction {
 public:
  // Keeps references to run, loaded and targets, which must outlive the extraction.
  Extraction(const Run& run, const LoadedRun* loaded, const Targets& targets)
      : run_(run), loaded_(loaded), targets_(targets) {}

  // Selects the frames and plans the targets; the error that prevents it.
  std::optional<Error> prepare(const Query& frames) {
    // Matching needs the calibration of every frame, so a run without one fails at this point.
    if (!run_.calibration()) return Error::bundle(run_.calibration().error());
    calibration_ = &*run_.calibration();
    Query q = frames;
    q.rt.reset();
    // Frames are selected by the hull of all target rt windows; for example, [1, 2] and [5, 6]
    // give [1, 6]. Each target's own window is tested later in mark_active.
    if (targets_.rt && !targets_.rt->empty()) {
      Range<double> hull = targets_.rt->front();
      for (const auto& r : *targets_.rt) {
        hull.low = std::min(hull.low, r.low);
        hull.high = std::max(hull.high, r.high);
      }
      q.rt = hull;
    }
    if (targets_.precursors || targets_.isolation_mz) {
      // Only PASEF and DIA frames have windows.
      q.isolation_mz = Range<double>{-HUGE_VAL, HUGE_VAL};
      auto w = run_.windows();
      if (!w) return std::move(w.error());
      windows_ = *w;
    }
    selected_ = loaded_ ? loaded_->select_frames(q) : run_.select_frames(q);
    // With no targets, no frame is read.
    if (targets_.size() == 0) selected_.clear();
    const auto& frames_ = run_.frames();
    for (size_t i : selected_) {
      const types::Frame& f = frames_[i];
      // Target plans are made once per mz_calibration_id, from the first selected frame that uses
      // it.
      if (plans_.contains(f.mz_calibration_id)) continue;
      const calibration::Calibration cal = calibration_->for_frame(f);
      CalibrationTargets ct;
      ct.tof.resize(targets_.size());
      std::vector<double> low_mz;
      for (uint32_t t = 0; t < targets_.size(); ++t) {
        const MzTofPlan plan = plan_mz(cal, targets_.mz[t]);
        if (plan.check_each) ct.by_mz = true;
        if (plan.empty) continue;
        ct.tof[t] = plan.tof;
        ct.order.push_back(t);
      }
      if (ct.by_mz) {
        ct.order.clear();
        for (uint32_t t = 0; t < targets_.size(); ++t) ct.order.push_back(t);
        // A stable sort keeps targets with equal low ends in target order.
        std::stable_sort(ct.order.begin(), ct.order.end(), [&](uint32_t a, uint32_t b) {
          return targets_.mz[a].low < targets_.mz[b].low;
        });
      } else {
        std::stable_sort(ct.order.begin(), ct.order.end(),
                         [&](uint32_t a, uint32_t b) { return ct.tof[a].low < ct.tof[b].low; });
      }
      plans_.emplace(f.mz_calibration_id, std::move(ct));
    }
    return std::nullopt;
  }

  const std::vector<size_t>& selected() const { return selected_; }

  bool in_window(uint32_t target, double rt) const {
    return !targets_.rt || (*targets_.rt)[target].contains(rt);
  }

  // Matches the peaks of selected frame k against the targets marked in
  // x.active; calls hit(target, scan, intensity) and end_scan(scan).
  template <class Hit, class EndScan>
  std::optional<Error> match(size_t k, Extractor& x, Hit hit, EndScan end_scan) const {
    // Planning with an empty Query gives the frame's calibration and scan windows only; the shared
    // plan holds no m/z plans and decides nothing per scan.
    const size_t index = selected_[k];
    const types::Frame& f = run_.frames()[index];
    Query none;
    Shared sh{none, calibration_, windows_, {}, false};
    FramePlan plan;
    plan_frame(sh, run_.frames(), index, x.worker, plan);

    LoadedRun::FramePeaks fp;
    if (loaded_) {
      fp = loaded_->frame_peaks(index);
    } else {
      x.offsets.assign(uint64_t{f.num_scans} + 1, 0);
      IndexSink sink(f.num_scans, x.offsets.data());
      sink.grow_into(&x.tof, &x.intensity);
      auto decoded = run_.decode_into(index, sink, x.worker.workspace);
      if (!decoded) return Error::bundle(std::move(decoded.error()));
      // No expected count: begin already sized the vectors to the count the decoder announced.
      if (auto bad = sink.finish(std::nullopt)) {
        return Error::bundle(error::Error::corrupt_frame(f.id, std::move(*bad)));
      }
      fp = {x.offsets.data(), x.tof.data(), x.intensity.data(), f.num_scans, sink.sorted()};
    }

    // Mobility is computed once per scan of the frame, not once per hit.
    if (targets_.inv_mobility) {
      x.inv_mobility.resize(f.num_scans);
      for (uint32_t s = 0; s < f.num_scans; ++s) {
        x.inv_mobility[s] = plan.cal.scan_to_inv_mobility(s);
      }
    }
    // A target accepts a hit when the scan's mobility lies in its range and, when precursors or
    // isolation m/z are given, the scan has a window that matches. Example: a window at 500 with
    // width 2 accepts isolation m/z in [499, 501].
    auto accept = [&](uint32_t t, uint32_t scan) {
      if (targets_.inv_mobility && !(*targets_.inv_mobility)[t].contains(x.inv_mobility[scan])) {
        return false;
      }
      if (targets_.precursors || targets_.isolation_mz) {
        const Window* w = window_of(plan, scan);
        if (!w) return false;
        if (targets_.precursors && w->id != (*targets_.precursors)[t]) return false;
        if (targets_.isolation_mz) {
          const double m = (*targets_.isolation_mz)[t];
          const double half = w->isolation_width / 2;
          if (!(w->isolation_mz - half <= m && m <= w->isolation_mz + half)) return false;
        }
      }
      return true;
    };
    auto checked = [&](uint32_t t, uint32_t scan, uint32_t intensity) {
      if (accept(t, scan)) hit(t, scan, intensity);
    };

    // at() cannot miss: prepare made a plan for the calibration of every selected frame.
    const CalibrationTargets& ct = plans_.at(f.mz_calibration_id);
    if (ct.by_mz) {
      // Only active targets are added, in ct.order, so the table's lows stay sorted as MatchTable
      // requires.
      x.by_mz.clear();
      for (uint32_t t : ct.order) {
        if (x.active[t]) x.by_mz.add(targets_.mz[t].low, targets_.mz[t].high, t);
      }
      match_frame(
          fp, x.by_mz, [&](uint32_t tof) { return plan.cal.tof_to_mz(tof); }, checked, end_scan);
    } else {
      x.by_tof.clear();
      for (uint32_t t : ct.order) {
        if (x.active[t]) x.by_tof.add(ct.tof[t].low, ct.tof[t].high, t);
      }
      x.by_tof.cover();
      match_frame(
          fp, x.by_tof, [](uint32_t tof) { return tof; }, checked, end_scan);
    }
    return std::nullopt;
  }

  // Marks in x.active the targets whose rt window holds frame k; false when none does.
  bool mark_active(size_t k, Extractor& x) const {
    // Without target rt windows, in_window marks every target active.
    const double rt = run_.frames()[selected_[k]].time;
    x.active.assign(targets_.size(), 0);
    bool any = false;
    for (uint32_t t = 0; t < targets_.size(); ++t) {
      x.active[t] = in_window(t, rt);
      any = any || x.active[t];
    }
    return any;
  }

 private:
  const Run& run_;
  const LoadedRun* loaded_;
  const Targets& targets_;
  const calibration::BundleCalibration* calibration_ = nullptr;
  const std::vector<std::vector<Window>>* windows_ = nullptr;
  std::vector<size_t> selected_;
  std::map<uint32_t, CalibrationTargets> plans_;
};

// The sums of one frame: per target that gets an entry, in target order.
struct FrameSums {
  // targets and sums are parallel; error set means the frame failed and both vectors are unused.
  std::optional<Error> error;
  std::vector<uint32_t> targets;
  std::vector<uint64_t> sums;
};

}  // namespace

// Returns, per target t, entries offsets[t]..offsets[t + 1], each giving a selected frame position
// (column) and the intensity summed there. The entry counts are fixed before matching: all F
// frames when dense or when targets have no rt windows, otherwise the selected frames whose rt
// lies in the target's window.
Result<Chromatograms> chromatograms(const Run& run, const LoadedRun* loaded, const Query& frames,
                                    const Targets& targets, const Options& options) {
  try {
    Extraction ex(run, loaded, targets);
    if (auto error = ex.prepare(frames)) return std::unexpected(std::move(*error));
    const std::vector<size_t>& selected = ex.selected();
    const size_t n = targets.size(), F = selected.size();

    Chromatograms out;
    for (size_t i : selected) {
      out.frame_id.push_back(run.frames()[i].id);
      out.rt.push_back(run.frames()[i].time);
    }
    // Entries per target: the selected frames its rt window holds.
    out.offsets.assign(n + 1, 0);
    // A NaN rt lies in no window, so it is left out of the counts.
    std::vector<double> times;
    for (double t : out.rt) {
      if (!std::isnan(t)) times.push_back(t);
    }
    std::sort(times.begin(), times.end());
    for (size_t t = 0; t < n; ++t) {
      size_t count = F;
      if (targets.rt && !targets.dense) {
        const Range<double>& r = (*targets.rt)[t];
        // Example: times {1, 2, 3, 4} and window [2, 3.5] give lo at 2 and hi past 3, so 2
        // entries; an inverted window counts none.
        const auto lo = std::lower_bound(times.begin(), times.end(), r.low);
        const auto hi = std::upper_bound(times.begin(), times.end(), r.high);
        count = r.low <= r.high && lo < hi ? static_cast<size_t>(hi - lo) : 0;
      }
      out.offsets[t + 1] = out.offsets[t] + count;
    }
    out.column.resize(out.offsets[n]);
    out.intensity.resize(out.offsets[n]);
    // The next free entry of each target; consume advances it, so each target's entries follow the
    // order in which frames are consumed.
    std::vector<uint64_t> cursor(out.offsets.begin(), out.offsets.end() - 1);

    auto work = [&](size_t k, Extractor& x) {
      FrameSums item;
      const bool any = ex.mark_active(k, x);
      // With dense output, a frame where no target is active still yields zero sums for every
      // target.
      if (!any && !targets.dense) return item;
      x.sums.assign(n, 0);
      if (any) {
        item.error = ex.match(
            k, x, [&](uint32_t t, uint32_t, uint32_t v) { x.sums[t] += v; }, [](uint32_t) {});
        if (item.error) return item;
      }
      for (uint32_t t = 0; t < n; ++t) {
        if (targets.dense || x.active[t]) {
          item.targets.push_back(t);
          item.sums.push_back(x.sums[t]);
        }
      }
      return item;
    };
    std::optional<Error> failure;
    // Stops at the first frame that failed; the other items are placed through the cursors.
    auto consume = [&](size_t k, FrameSums item) {
      if (item.error) {
        failure = std::move(item.error);
        return false;
      }
      for (size_t a = 0; a < item.targets.size(); ++a) {
        const uint64_t e = cursor[item.targets[a]]++;
        out.column[e] = static_cast<uint32_t>(k);
        out.intensity[e] = item.sums[a];
      }
      return true;
    };
    // Interruption is reported ahead of a frame's failure.
    if (!for_each_frame<Extractor, FrameSums>(F, options, work, consume)) {
      return std::unexpected(Error::interrupted());
    }
    if (failure) return std::unexpected(std::move(*failure));
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::out_of_memory());
  }
}

// Sums, for each target and scan, the intensity of matching peaks over all selected frames, stored
// target-major as n rows of S scans, where S is the largest scan count among the selected frames.
Result<Mobilograms> mobilograms(const Run& run, const LoadedRun* loaded, const Query& frames,
                                const Targets& targets, const Options& options) {
  try {
    Extraction ex(run, loaded, targets);
    if (auto error = ex.prepare(frames)) return std::unexpected(std::move(*error));
    const std::vector<size_t>& selected = ex.selected();
    Mobilograms out;
    for (size_t i : selected) out.num_scans = std::max(out.num_scans, run.frames()[i].num_scans);
    if (!selected.empty()) out.first_frame = run.frames()[selected.front()].id;
    const size_t n = targets.size(), S = out.num_scans;
    // Guards n * S entries of 8 bytes against size_t overflow; this is reported as out of memory.
    if (n && S > std::numeric_limits<size_t>::max() / 8 / n) {
      return std::unexpected(Error::out_of_memory());
    }
    out.intensity.assign(n * S, 0);

    using Cells = std::vector<std::tuple<uint32_t, uint32_t, uint64_t>>;  // target, scan, sum
    struct Item {
      std::optional<Error> error;
      Cells cells;
    };
    auto work = [&](size_t k, Extractor& x) {
      Item item;
      if (!ex.mark_active(k, x)) return item;
      x.sums.assign(n, 0);
      x.touched.clear();
      item.error = ex.match(
          k, x,
          [&](uint32_t t, uint32_t, uint32_t v) {
            // A target is recorded once per scan, on its first non-zero contribution; zero
            // intensities add nothing and create no cell.
            if (x.sums[t] == 0 && v) x.touched.push_back(t);
            x.sums[t] += v;
          },
          [&](uint32_t scan) {
            for (uint32_t t : x.touched) {
              item.cells.emplace_back(t, scan, x.sums[t]);
              x.sums[t] = 0;
            }
            x.touched.clear();
          });
      return item;
    };
    std::optional<Error> failure;
    auto consume = [&](size_t, Item item) {
      if (item.error) {
        failure = std::move(item.error);
        return false;
      }
      // scan is below the frame's num_scans, which is at most S, so the cell lies in the target's
      // row.
      for (const auto& [t, scan, sum] : item.cells) out.intensity[size_t{t} * S + scan] += sum;
      return true;
    };
    if (!for_each_frame<Extractor, Item>(selected.size(), options, work, consume)) {
      return std::unexpected(Error::interrupted());
    }
    if (failure) return std::unexpected(std::move(*failure));
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::out_of_memory());
  }
}

}  // namespace engine
