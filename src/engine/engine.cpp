/*
 * Opens a run and reads its peaks into columns. Run::open reads the bundle, sorts the frame rows
 * by id and keeps the bundle calibration. The acquisition rows and per-frame isolation windows
 * load on first use under mutexes and stay cached. A query selects frames, make_shared_plan
 * gathers what they share, and plan_frame turns that into one frame's TOF bounds and scan masks.
 * decode_into then streams the frame's peaks through a ColumnSink, which filters and writes the
 * requested columns, or through a StatsSink, which sums them. ColumnData keeps each column in
 * malloc memory or, once large, in aligned huge-page mappings.
 */
#include "engine.hpp"

#include <oneapi/tbb/info.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <unordered_set>

#include "codec.hpp"
#include "frame_plan.hpp"
#include "ordered.hpp"

namespace engine {

using namespace detail;

namespace {

constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// column_name and column_type index this table by the enumerator's value, so its rows must stay in
// the enum's order. column_from_name scans it and gives nothing for an unknown name.
constexpr struct {
  Column column;
  const char* name;
  ElementType type;
} kColumnInfo[] = {
    {Column::FrameId, "frame_id", ElementType::U32},
    {Column::Scan, "scan", ElementType::U32},
    {Column::Tof, "tof", ElementType::U32},
    {Column::Intensity, "intensity", ElementType::U32},
    {Column::Mz, "mz", ElementType::F64},
    {Column::InvMobility, "inv_mobility", ElementType::F64},
    {Column::Rt, "rt", ElementType::F64},
    {Column::PrecursorId, "precursor_id", ElementType::I64},
    {Column::IsolationMz, "isolation_mz", ElementType::F64},
    {Column::IsolationWidth, "isolation_width", ElementType::F64},
    {Column::CorrectedIntensity, "corrected_intensity", ElementType::F64},
};

}  // namespace

const char* column_name(Column column) { return kColumnInfo[static_cast<size_t>(column)].name; }

std::optional<Column> column_from_name(std::string_view name) {
  for (const auto& info : kColumnInfo) {
    if (name == info.name) return info.column;
  }
  return std::nullopt;
}

ElementType column_type(Column column) { return kColumnInfo[static_cast<size_t>(column)].type; }

// Every type other than U32 is eight bytes wide.
size_t element_size(ElementType type) { return type == ElementType::U32 ? 4 : 8; }

// A bundle error raised while decoding a frame is prefixed with the frame id. For a Precursor
// error, frame_id_ carries the precursor's id instead.
std::string Error::message() const {
  switch (kind_) {
    case Kind::Bundle:
      // A corrupt frame's message names it already; a zstd or I/O one does not.
      if (in_frame_ && bundle_->kind() != error::Kind::CorruptFrame) {
        return "frame " + std::to_string(frame_id_) + ": " + bundle_->message();
      }
      return bundle_->message();
    case Kind::OutOfMemory:
      return "out of memory";
    case Kind::UnknownFrame:
      return "unknown frame id " + std::to_string(frame_id_);
    case Kind::Precursor:
      return "precursor " + std::to_string(frame_id_) + ": " + why_;
    case Kind::Interrupted:
      return "interrupted";
  }
  // Reached only for a kind_ outside the enumerators, and it gives an empty message.
  return {};
}

// ---------------------------------------------------------------------------
// Columns

namespace {

constexpr size_t kHugePage = size_t{2} << 20;
// Columns below this size stay with malloc.
constexpr size_t kMapThreshold = size_t{1} << 20;

// Example: round_up(3 MiB, 2 MiB) = 4 MiB.
size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

// A fresh anonymous mapping of `bytes` (a multiple of kHugePage) starting
// on a huge-page boundary, or nullptr.
void* map_aligned(size_t bytes) {
  // One extra huge page guarantees a 2 MiB boundary within the first 2 MiB that has bytes after
  // it. The head before that boundary and the tail past its end are then unmapped.
  const size_t padded = bytes + kHugePage;
  void* raw = ::mmap(nullptr, padded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = round_up(start, kHugePage);
  if (aligned > start) ::munmap(raw, aligned - start);
  const uintptr_t end = start + padded;
  if (end > aligned + bytes)
    ::munmap(reinterpret_cast<void*>(aligned + bytes), end - aligned - bytes);
  return reinterpret_cast<void*>(aligned);
}

}  // namespace

// A zero mapped_bytes marks malloc memory, and anything else is the length to unmap.
void release_block(Block block) {
  if (block.mapped_bytes) {
    ::munmap(block.data, block.mapped_bytes);
  } else {
    std::free(block.data);
  }
}

// A lent block belongs to its lender and is never released here. The moved-from object keeps an
// empty block and is no longer lent.
ColumnData& ColumnData::operator=(ColumnData&& o) noexcept {
  if (this != &o) {
    if (!lent_) release_block(block_);
    lent_ = std::exchange(o.lent_, false);
    column_ = o.column_;
    width_ = o.width_;
    block_ = std::exchange(o.block_, Block{});
    size_ = std::exchange(o.size_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
  }
  return *this;
}

// Lent storage cannot grow, because the lender fixed its capacity. Below 1 MiB the block is
// realloc'ed. Above that, it is rounded to whole 2 MiB and either remapped or moved from malloc
// into a fresh aligned mapping, copying the rows held. On failure the old block stays as it was
// and false comes back.
bool ColumnData::grow_to(size_t capacity) {
  if (lent_) return false;
  const size_t bytes = capacity * width_;
  if (bytes < kMapThreshold) {
    void* grown = std::realloc(block_.data, bytes);
    if (!grown) return false;
    block_.data = grown;
    capacity_ = capacity;
    return true;
  }
  const size_t mapped = round_up(bytes, kHugePage);
  void* grown;
  if (block_.mapped_bytes) {
    grown = ::mremap(block_.data, block_.mapped_bytes, mapped, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED) return false;
  } else {
    grown = map_aligned(mapped);
    if (!grown) return false;
    if (size_) std::memcpy(grown, block_.data, size_ * width_);
    std::free(block_.data);
  }
  // Only a hint: without transparent huge pages the mapping works as it is.
  ::madvise(grown, mapped, MADV_HUGEPAGE);
  block_ = Block{grown, mapped};
  // The capacity uses the whole rounded mapping: 200000 eight-byte values (1.6 MB) map 2 MiB and
  // leave room for 262144.
  capacity_ = mapped / width_;
  return true;
}

bool ColumnData::reserve_more(size_t extra) {
  if (capacity_ - size_ >= extra) return true;
  // limit keeps capacity times width, and its doubling, within size_t.
  const size_t limit = std::numeric_limits<size_t>::max() / width_ / 2;
  if (extra > limit - size_) return false;
  // Doubling, with at least 1024 rows, is tried first, and then exactly what is needed. Example:
  // size 1000, capacity 1000 and extra 10 ask for 2000 rows, then 1010.
  const size_t want = std::max({size_ + extra, std::min(capacity_ * 2, limit), size_t{1024}});
  return grow_to(want) || grow_to(size_ + extra);
}

// other's rows are copied at this column's width, so both columns must have the same element type.
bool ColumnData::append(const ColumnData& other) {
  if (other.size_ == 0) return true;
  if (!reserve_more(other.size_)) return false;
  std::memcpy(static_cast<char*>(block_.data) + size_ * width_, other.block_.data,
              other.size_ * width_);
  size_ += other.size_;
  return true;
}

// Hands the block to the caller, who frees it with release_block, and leaves the column empty. An
// empty column still yields a one-element malloc block. A mapped block is trimmed to its used
// bytes rounded up to 4 KiB: for example, 5000 eight-byte rows keep 40960 bytes.
Block ColumnData::release() {
  Block out = std::exchange(block_, Block{});
  if (!out.data) out.data = std::malloc(width_);
  if (out.data && out.mapped_bytes) {
    // Give back the pages past the end.
    const size_t keep = round_up(std::max<size_t>(size_ * width_, 1), size_t{4096});
    if (keep < out.mapped_bytes) {
      ::munmap(static_cast<char*>(out.data) + keep, out.mapped_bytes - keep);
      out.mapped_bytes = keep;
    }
  }
  size_ = capacity_ = 0;
  return out;
}

// ---------------------------------------------------------------------------
// Opening

struct Run::WindowSlot {
  std::mutex mutex;
  // Holds the loaded windows, or the error from loading them. The mutex serialises the first load.
  std::optional<Result<std::vector<std::vector<Window>>>> value;
};

struct Run::AcquisitionSlot {
  std::mutex mutex;
  std::optional<reader::Result<AcquisitionRows>> value;
};

// frames.frames and frames.no_data must be parallel; open orders them by id, which find_frame's
// binary search relies on.
Run::Run(std::unique_ptr<reader::Reader> reader, FrameRows frames,
         reader::Result<calibration::BundleCalibration> calibration)
    : reader_(std::move(reader)),
      frames_(std::move(frames.frames)),
      no_data_(std::move(frames.no_data)),
      calibration_(std::move(calibration)),
      windows_(std::make_unique<WindowSlot>()),
      acquisition_(std::make_unique<AcquisitionSlot>()) {}
Run::Run(Run&&) noexcept = default;
Run::~Run() = default;

// The calibration result is stored even when it failed, so a bundle without a usable calibration
// still opens. Only the calls that need the calibration fail.
Result<Run> Run::open(const std::string& path) {
  auto reader = reader::Reader::open(path);
  if (!reader) return std::unexpected(Error::bundle(std::move(reader.error())));
  // The engine's own read of the Frames table: the module's, except that
  // it takes frames recorded without data.
  auto frames = read_frame_rows(path);
  if (!frames) return std::unexpected(Error::bundle(std::move(frames.error())));
  // Sorts the positions by id, stably, and rebuilds both vectors in that order, so each no_data
  // flag stays with its frame.
  std::vector<size_t> order(frames->frames.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return frames->frames[a].id < frames->frames[b].id; });
  FrameRows sorted;
  for (size_t i : order) {
    sorted.frames.push_back(std::move(frames->frames[i]));
    sorted.no_data.push_back(frames->no_data[i]);
  }
  auto calibration = reader->bundle_calibration();
  return Run(std::make_unique<reader::Reader>(std::move(*reader)), std::move(sorted),
             std::move(calibration));
}

reader::Result<void> Run::decode_into(size_t position, codec::PeakSink& sink,
                                      reader::DecodeWorkspace& workspace) const {
  // A frame recorded without data reaches its sink as zero peaks, without a read. begin's result
  // is not checked because no peaks follow.
  if (no_data_[position]) {
    sink.begin(0);
    return {};
  }
  return reader_->decode_into(frames_[position], sink, workspace);
}

// The first call reads the rows, and the result is cached even when it is an error, so a failed
// read is reported again without rereading. An allocation failure is not cached, so a later call
// tries again. The pointer lives as long as the Run.
Result<const AcquisitionRows*> Run::acquisition() const {
  std::lock_guard lock(acquisition_->mutex);
  if (!acquisition_->value) {
    try {
      acquisition_->value.emplace(read_acquisition_rows(bundle_dir()));
    } catch (const std::bad_alloc&) {
      return std::unexpected(Error::out_of_memory());
    }
  }
  if (!*acquisition_->value) return std::unexpected(Error::bundle(acquisition_->value->error()));
  return &**acquisition_->value;
}

// Binary search over frames_, which is sorted by id. An id that is not in the run gives nothing.
std::optional<size_t> Run::find_frame(uint32_t id) const {
  auto it = std::lower_bound(frames_.begin(), frames_.end(), id,
                             [](const types::Frame& f, uint32_t v) { return f.id < v; });
  if (it == frames_.end() || it->id != id) return std::nullopt;
  return static_cast<size_t>(it - frames_.begin());
}

Result<const std::vector<std::vector<Window>>*> Run::windows() const {
  // The acquisition lock is released before the windows lock is taken, so the two mutexes are
  // never held together.
  auto rows = acquisition();
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::lock_guard lock(windows_->mutex);
  if (!windows_->value) {
    auto load = [&]() -> Result<std::vector<std::vector<Window>>> {
      std::vector<std::vector<Window>> by_frame(frames_.size());
      // PASEF rows go to frames whose MsMsType is 8, with -1 as the id of a row without a
      // precursor. DIA windows go to type 9 frames, identified by their window group. Rows of
      // unknown frames or of other types are dropped.
      for (const PasefRow& row : (*rows)->pasef) {
        auto at = find_frame(row.info.frame_id);
        if (!at || frames_[*at].msms_type != 8) continue;
        const auto& i = row.info;
        by_frame[*at].push_back({i.scan_num_begin, i.scan_num_end,
                                 row.has_precursor ? int64_t{i.precursor_id} : int64_t{-1},
                                 i.isolation_mz, i.isolation_width, i.collision_energy});
      }
      auto dia = reader_->dia_windows_all();
      if (!dia) return std::unexpected(Error::bundle(std::move(dia.error())));
      for (const auto& fw : *dia) {
        auto at = find_frame(fw.frame_id);
        if (!at || frames_[*at].msms_type != 9) continue;
        for (const auto& w : fw.windows) {
          by_frame[*at].push_back({w.scan_num_begin, w.scan_num_end, int64_t{fw.window_group},
                                   w.isolation_mz, w.isolation_width, w.collision_energy});
        }
      }
      return by_frame;
    };
    try {
      windows_->value.emplace(load());
    } catch (const std::bad_alloc&) {
      return std::unexpected(Error::out_of_memory());
    }
  }
  if (!*windows_->value) return std::unexpected(windows_->value->error());
  return &**windows_->value;
}

Result<calibration::Calibration> Run::calibration_for(uint32_t frame_id) const {
  const auto at = find_frame(frame_id);
  if (!at) return std::unexpected(Error::unknown_frame(frame_id));
  if (!calibration_) return std::unexpected(Error::bundle(calibration_.error()));
  return calibration_->for_frame(frames_[*at]);
}

// Keeps, in id order, the positions of frames that pass every filter the query sets; a filter left
// unset passes all. A window selection also drops frames of any type but 8 or 9, since only those
// get windows.
std::vector<size_t> Run::select_frames(const Query& q) const {
  std::unordered_set<uint32_t> ids;
  if (q.frames) ids.insert(q.frames->begin(), q.frames->end());
  std::vector<size_t> out;
  for (size_t i = 0; i < frames_.size(); ++i) {
    const types::Frame& f = frames_[i];
    if (q.frames && !ids.contains(f.id)) continue;
    if (q.rt && !q.rt->contains(f.time)) continue;
    if (q.msms_types &&
        std::find(q.msms_types->begin(), q.msms_types->end(), f.msms_type) == q.msms_types->end()) {
      continue;
    }
    if (q.selects_windows() && f.msms_type != 8 && f.msms_type != 9) continue;
    out.push_back(i);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Planning: what each frame contributes, worked out before it is decoded.

namespace {

// The first and last TOF index whose m/z lies in `mz`, for a model whose m/z
// never decreases with the TOF index; empty when there is none.
std::optional<Range<uint32_t>> tof_window(const calibration::Calibration& cal,
                                          const Range<double>& mz) {
  // Smallest t with pred(t), or nothing; pred must be monotone (false, then true).
  auto first_true = [](auto pred) -> std::optional<uint32_t> {
    // Searches [0, 2^32], where 2^32 stands for no index that satisfies pred. Sixty-four-bit
    // bounds keep it from overflowing.
    uint64_t lo = 0, hi = uint64_t{kU32Max} + 1;  // answer in [lo, hi]; hi = none
    while (lo < hi) {
      const uint64_t mid = lo + (hi - lo) / 2;
      if (pred(static_cast<uint32_t>(mid))) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    if (lo > kU32Max) return std::nullopt;
    return static_cast<uint32_t>(lo);
  };
  // Example: if m/z first reaches low at index 100 and first exceeds high at index 500, the window
  // is [100, 499]. An above of 0 means every index already exceeds high.
  auto low = first_true([&](uint32_t t) { return cal.tof_to_mz(t) >= mz.low; });
  if (!low) return std::nullopt;
  auto above = first_true([&](uint32_t t) { return cal.tof_to_mz(t) > mz.high; });
  if (above && *above == 0) return std::nullopt;
  // When no index exceeds high, the window runs to the last index.
  const uint32_t high = above ? *above - 1 : kU32Max;
  if (high < *low) return std::nullopt;
  return Range<uint32_t>{*low, high};
}

// Whether the frame's m/z law never decreases with the TOF index over the
// whole index range, so that an m/z range is a TOF range. IEEE arithmetic
// rounds monotonically, so a law built of monotone steps stays monotone. The
// bundle calibration only holds validated tables models (positive timebase,
// finite fields, positive flight time from index 0), whose m/z grows with
// flight time when C2 >= 0, and range models with a positive slope from a
// non-negative root.
bool mz_monotone(const calibration::Calibration& cal) {
  const auto* t = std::get_if<calibration::TablesMzModel>(&cal.mz.model);
  // Range models count as monotone; a tables model does only when C2 >= 0.
  return !t || t->c2 >= 0.0;
}

}  // namespace

// When the law may fall, every candidate's m/z is tested one by one. Otherwise the m/z range
// becomes a TOF window, and the plan is empty when no index maps into it.
MzTofPlan plan_mz(const calibration::Calibration& cal, const Range<double>& mz) {
  MzTofPlan plan;
  if (!mz_monotone(cal)) {
    plan.check_each = true;
  } else if (auto window = tof_window(cal, mz)) {
    plan.tof = *window;
  } else {
    plan.empty = true;
  }
  return plan;
}

namespace detail {

namespace {

// A window passes when its id is among the chosen precursors, if any are chosen, and its isolation
// m/z lies in the chosen range, if one is set.
bool window_selected(const Query& q, const Window& w) {
  if (q.precursors &&
      std::find(q.precursors->begin(), q.precursors->end(), w.id) == q.precursors->end()) {
    return false;
  }
  return !q.isolation_mz || q.isolation_mz->contains(w.isolation_mz);
}

}  // namespace

void plan_frame(const Shared& sh, const std::vector<types::Frame>& frames, size_t index, Worker& w,
                FramePlan& plan) {
  const Query& q = sh.query;
  const types::Frame& f = frames[index];
  plan = FramePlan{};
  plan.frame = &f;
  if (sh.calibration) plan.cal = sh.calibration->for_frame(f);
  // Scales intensities to the reference accumulation time: a frame accumulated for half of it gets
  // a factor of 2. A missing, non-finite or non-positive time leaves the factor at its default.
  if (f.accumulation_time && std::isfinite(*f.accumulation_time) && *f.accumulation_time > 0.0) {
    plan.corrected_factor = kReferenceAccumulationMs / *f.accumulation_time;
  }

  if (q.tof) plan.tof = *q.tof;
  if (q.mz) {
    // at() throws for a calibration id that make_shared_plan did not plan, so the shared plan must
    // come from the same selection.
    const MzPlan& mp = sh.mz_plans.at(f.mz_calibration_id);
    if (mp.empty) {
      plan.empty = true;
      return;
    }
    // Intersects the query's TOF range with the m/z window; disjoint ranges leave low above high.
    plan.tof.low = std::max(plan.tof.low, mp.tof.low);
    plan.tof.high = std::min(plan.tof.high, mp.tof.high);
    plan.check_mz = mp.check_each;
  }
  if (plan.tof.low > plan.tof.high) {
    plan.empty = true;
    return;
  }

  const uint32_t S = f.num_scans;
  const std::vector<Window>* windows = sh.windows ? &(*sh.windows)[index] : nullptr;
  if (windows) {
    // Window ends are clamped to the frame's scan count, and a scan in no window keeps -1.
    // Example: windows 0 over [10, 20) and 1 over [15, 30) leave scans 15 to 19 with window 0.
    w.scan_window.assign(S, -1);
    for (size_t k = windows->size(); k-- > 0;) {
      // Earlier windows win a shared scan: fill from the last one back.
      const Window& win = (*windows)[k];
      const uint32_t end = std::min(win.end, S);
      for (uint32_t s = win.begin; s < end; ++s) w.scan_window[s] = static_cast<int32_t>(k);
    }
    plan.scan_window = w.scan_window.data();
    plan.windows = windows;
  }
  if (sh.scan_level) {
    w.scan_keep.assign(S, 1);
    bool any = false;
    // A scan is selected when any window that holds it is: windows may overlap.
    std::vector<uint8_t>& in_selected = w.window_selected;
    if (q.selects_windows()) {
      in_selected.assign(S, 0);
      for (size_t k = 0; windows && k < windows->size(); ++k) {
        const Window& win = (*windows)[k];
        if (!window_selected(q, win)) continue;
        const uint32_t end = std::min(win.end, S);
        for (uint32_t s = win.begin; s < end; ++s) in_selected[s] = 1;
      }
    }
    // A scan is kept when it lies in the scan range, its inverse mobility lies in the query's
    // range, and, when windows are chosen, a selected window holds it.
    for (uint32_t s = 0; s < S; ++s) {
      bool keep = !q.scans || q.scans->contains(s);
      if (keep && q.inv_mobility) keep = q.inv_mobility->contains(plan.cal.scan_to_inv_mobility(s));
      if (keep && q.selects_windows()) keep = in_selected[s] != 0;
      w.scan_keep[s] = keep;
      any |= keep;
    }
    if (!any) {
      plan.empty = true;
      return;
    }
    plan.scan_keep = w.scan_keep.data();
  }
  // A scan mask, any TOF bound short of the full range, an m/z test or a minimum intensity makes
  // the sinks filter peaks. Otherwise peaks pass through untouched.
  plan.filters_peaks = plan.scan_keep || plan.tof.low > 0 || plan.tof.high < kU32Max ||
                       plan.check_mz || q.min_intensity > 0;
}

const Window* window_of(const FramePlan& plan, uint32_t scan) {
  // Without window data every scan has no window.
  const int32_t k = plan.scan_window ? plan.scan_window[scan] : -1;
  return k < 0 ? nullptr : &(*plan.windows)[static_cast<size_t>(k)];
}

}  // namespace detail

namespace {

// The peaks of `in` that pass the plan's peak filters: `in` itself when no
// filter applies, otherwise copied to `out` (room for in.size()).
std::span<const types::Peak> select_peaks(const FramePlan& plan, const Query& q,
                                          std::span<const types::Peak> in, types::Peak* out) {
  // Without filters the input span itself comes back, with no copy.
  if (!plan.filters_peaks) return in;
  size_t m = 0;
  const uint32_t tlo = plan.tof.low, thi = plan.tof.high, imin = q.min_intensity;
  const uint8_t* keep_scan = plan.scan_keep;
  // Every peak is written, but m advances only for a kept one, so the kept peaks end packed at the
  // front of out in their order.
  for (const types::Peak& p : in) {
    bool keep = p.tof >= tlo && p.tof <= thi && p.intensity >= imin;
    if (keep_scan) keep = keep && keep_scan[p.scan];
    out[m] = p;
    m += keep;
  }
  // Packs the candidates the same way again. It runs after the cheap tests, so only their
  // survivors are converted to m/z.
  if (plan.check_mz) {
    // A law that may fall somewhere: every candidate's m/z is tested.
    size_t k = 0;
    for (size_t i = 0; i < m; ++i) {
      out[k] = out[i];
      k += q.mz->contains(plan.cal.tof_to_mz(out[i].tof));
    }
    m = k;
  }
  return {out, m};
}

// Sinks cut incoming pieces to this many peaks, so their fixed scratch arrays always suffice.
constexpr size_t kChunk = 2048;  // peaks handled at a time, in cache

// Writes the columns of one frame's peaks: appended to `out`, or placed at
// a given row of columns that already have room for the frame.
class ColumnSink final : public codec::PeakSink {
 public:
  // Placement of one frame in placed mode: its first row and the number of rows reserved for it.
  struct Place {
    size_t row;
    size_t room;
  };
  ColumnSink(const FramePlan& plan, const Query& q, std::span<ColumnData> out, bool calibrated,
             std::optional<Place> place)
      : plan_(plan), q_(q), out_(out), calibrated_(calibrated), place_(place) {}

  // In placed mode, writing starts at the given row, and a frame with more peaks than its room is
  // refused and flagged as out of memory. In append mode, writing starts after the current rows,
  // with room for all n reserved first, so write never has to grow a column.
  bool begin(size_t n) override {
    if (place_) {
      at_ = place_->row;
      if (n <= place_->room) return true;
      out_of_memory = true;  // more than the frame's row promised: cannot be placed
      return false;
    }
    // All columns hold the same number of rows, so column 0's size is the append point.
    at_ = out_.empty() ? 0 : out_[0].size();
    for (ColumnData& c : out_) {
      if (!c.reserve_more(n)) {
        out_of_memory = true;
        return false;
      }
    }
    return true;
  }

  void put(std::span<const types::Peak> peaks) override {
    while (!peaks.empty()) {
      const size_t n = std::min(peaks.size(), kChunk);
      write(peaks.first(n));
      peaks = peaks.subspan(n);
    }
  }

  bool out_of_memory = false;
  size_t rows = 0;

 private:
  void write(std::span<const types::Peak> in) {
    const std::span<const types::Peak> peaks = select_peaks(plan_, q_, in, kept_);
    const size_t m = peaks.size();
    if (m == 0) return;
    const types::Frame& f = *plan_.frame;
    const size_t at = at_;
    // calibrate fills m/z and inverse mobility for the kept peaks. A column the query asked for
    // receives the values at its rows, and the scratch arrays take any values that were not asked
    // for.
    if (calibrated_) {
      // Straight into the columns asked for; the scratch takes the other.
      double* mz = mz_;
      double* im = im_;
      for (ColumnData& c : out_) {
        if (c.column() == Column::Mz) mz = c.values<double>() + at;
        if (c.column() == Column::InvMobility) im = c.values<double>() + at;
      }
      plan_.cal.calibrate(peaks, mz, im, intensity_);
    }
    for (ColumnData& c : out_) {
      switch (c.column()) {
        case Column::FrameId:
          std::fill_n(c.values<uint32_t>() + at, m, f.id);
          break;
        case Column::Scan: {
          uint32_t* d = c.values<uint32_t>() + at;
          for (size_t i = 0; i < m; ++i) d[i] = peaks[i].scan;
          break;
        }
        case Column::Tof: {
          uint32_t* d = c.values<uint32_t>() + at;
          for (size_t i = 0; i < m; ++i) d[i] = peaks[i].tof;
          break;
        }
        case Column::Intensity: {
          uint32_t* d = c.values<uint32_t>() + at;
          for (size_t i = 0; i < m; ++i) d[i] = peaks[i].intensity;
          break;
        }
        case Column::Mz:
        case Column::InvMobility:
          break;  // calibrated in place above
        case Column::Rt:
          std::fill_n(c.values<double>() + at, m, f.time);
          break;
        case Column::PrecursorId: {
          int64_t* d = c.values<int64_t>() + at;
          for (size_t i = 0; i < m; ++i) {
            const Window* win = window_of(plan_, peaks[i].scan);
            // Peaks in scans outside every window get -1, and the isolation columns below get NaN
            // for them.
            d[i] = win ? win->id : -1;
          }
          break;
        }
        case Column::IsolationMz:
        case Column::IsolationWidth: {
          const bool width = c.column() == Column::IsolationWidth;
          double* d = c.values<double>() + at;
          for (size_t i = 0; i < m; ++i) {
            const Window* win = window_of(plan_, peaks[i].scan);
            d[i] = !win ? kNaN : width ? win->isolation_width : win->isolation_mz;
          }
          break;
        }
        case Column::CorrectedIntensity: {
          double* d = c.values<double>() + at;
          const double factor = plan_.corrected_factor;
          // Example: intensity 1000 with factor 2 gives 2000.
          for (size_t i = 0; i < m; ++i) d[i] = static_cast<double>(peaks[i].intensity) * factor;
          break;
        }
      }
      // In placed mode the sizes stay as they are; the caller sets them once every frame is
      // written.
      if (!place_) c.set_size(at + m);
    }
    // at_ is the next row to write, and rows is what the caller adds to its row count.
    at_ += m;
    rows += m;
  }

  const FramePlan& plan_;
  const Query& q_;
  std::span<ColumnData> out_;
  bool calibrated_;
  std::optional<Place> place_;
  size_t at_ = 0;
  types::Peak kept_[kChunk];
  double mz_[kChunk];
  double im_[kChunk];
  uint32_t intensity_[kChunk];
};

// Sums a frame's kept peaks without keeping them.
class StatsSink final : public codec::PeakSink {
 public:
  StatsSink(const FramePlan& plan, const Query& q) : plan_(plan), q_(q) {}
  // Keeps nothing, so it accepts any count.
  bool begin(size_t) override { return true; }
  void put(std::span<const types::Peak> peaks) override {
    while (!peaks.empty()) {
      const size_t n = std::min(peaks.size(), kChunk);
      const auto kept = select_peaks(plan_, q_, peaks.first(n), kept_);
      for (const types::Peak& p : kept) {
        // The totals run across every piece of the frame. max stays 0 when no peak is kept.
        sum += p.intensity;
        max = std::max(max, p.intensity);
      }
      count += kept.size();
      peaks = peaks.subspan(n);
    }
  }
  uint64_t count = 0, sum = 0;
  uint32_t max = 0;

 private:
  const FramePlan& plan_;
  const Query& q_;
  types::Peak kept_[kChunk];
};

}  // namespace

// ---------------------------------------------------------------------------
// Reading

namespace detail {

// Calibration is fetched for calibrated columns and for m/z or mobility filters; windows for
// window columns or window selections. A bundle without calibration fails only in those cases.
Result<Shared> make_shared_plan(const Run& run, const Query& q, bool calibrated_columns,
                                bool window_columns, const std::vector<size_t>& selected) {
  Shared sh{q, nullptr, nullptr, {}, false};
  const bool need_cal = calibrated_columns || q.mz || q.inv_mobility;
  if (need_cal) {
    if (!run.calibration()) return std::unexpected(Error::bundle(run.calibration().error()));
    sh.calibration = &*run.calibration();
  }
  if (window_columns || q.selects_windows()) {
    auto w = run.windows();
    if (!w) return std::unexpected(std::move(w.error()));
    sh.windows = *w;
  }
  // Scan masks are built only when a filter works scan by scan.
  sh.scan_level = q.scans || q.inv_mobility || q.selects_windows();
  if (q.mz) {
    // Each m/z calibration id is planned once, from the first selected frame that has it.
    for (size_t i : selected) {
      const types::Frame& f = run.frames()[i];
      if (sh.mz_plans.contains(f.mz_calibration_id)) continue;
      sh.mz_plans.emplace(f.mz_calibration_id, plan_mz(sh.calibration->for_frame(f), *q.mz));
    }
  }
  return sh;
}

bool needs_window_columns(std::span<const Column> columns) {
  return std::any_of(columns.begin(), columns.end(), [](Column c) {
    return c == Column::PrecursorId || c == Column::IsolationMz || c == Column::IsolationWidth;
  });
}

bool needs_calibrated(std::span<const Column> columns) {
  return std::any_of(columns.begin(), columns.end(),
                     [](Column c) { return c == Column::Mz || c == Column::InvMobility; });
}

}  // namespace detail

namespace {

// One decoded frame on its way to the in-order stage.
struct FrameOutput {
  std::optional<Error> error;
  std::vector<ColumnData> columns;
  size_t rows = 0;
};

}  // namespace

// Selects and plans once, then fills the table in one of three ways: rows placed in parallel when
// no peak filter applies, in order on this thread when there is one thread or at most one frame,
// and otherwise per-frame columns appended as each frame is consumed. With `out`, the columns
// write into the caller's blocks and cannot grow past their capacity.
Result<PeakTable> Run::peaks(const Query& q, std::span<const Column> columns,
                             const Options& options, std::span<const Lent> out) const {
  try {
    const std::vector<size_t> selected = select_frames(q);
    const bool window_columns = needs_window_columns(columns);
    const bool calibrated = needs_calibrated(columns);
    auto shared = make_shared_plan(*this, q, calibrated, window_columns, selected);
    if (!shared) return std::unexpected(std::move(shared.error()));
    const Shared& sh = *shared;

    PeakTable table;
    for (size_t i = 0; i < columns.size(); ++i) {
      table.columns.push_back(out.empty()
                                  ? ColumnData(columns[i])
                                  : ColumnData::lent(columns[i], out[i].data, out[i].capacity));
    }
    // settle's result says whether to go on. Its failure field, referenced below, holds the error
    // that ends the read.
    Settle settle_frame{options, table.skipped, std::nullopt};
    auto settle = [&](size_t i, std::optional<Error> error) {
      return settle_frame(frames_[selected[i]].id, std::move(error));
    };
    std::optional<Error>& failure = settle_frame.failure;

    // Decodes frame `i` of the selection into `out`: appended, or placed.
    auto decode = [&](size_t i, Worker& w, std::span<ColumnData> out, size_t& rows,
                      std::optional<ColumnSink::Place> place = {}) -> std::optional<Error> {
      try {
        FramePlan plan;
        plan_frame(sh, frames_, selected[i], w, plan);
        // A frame that no peak can pass adds no rows and no error.
        if (plan.empty) return std::nullopt;
        ColumnSink sink(plan, q, out, calibrated, place);
        auto decoded = decode_into(selected[i], sink, w.workspace);
        if (!decoded) return Error::bundle(std::move(decoded.error()));
        // A sink that refused its frame stops the decoder without an error from it, so the refusal
        // is read from the sink.
        if (sink.out_of_memory) return Error::out_of_memory();
        rows += sink.rows;
        return std::nullopt;
      } catch (const std::bad_alloc&) {
        return Error::out_of_memory();
      }
    };

    // Without peak filters every frame gives as many rows as its Frames row
    // says (the decoder checks it), so each frame's rows have a known place
    // and the workers write straight into the result; frames that fail leave
    // holes that close up at the end.
    std::vector<size_t> start;
    // start[i] is frame i's first row, the running sum of NumPeaks: frames of 3, 5 and 2 peaks
    // give 0, 3, 8, 10.
    if (!q.filters_peaks()) {
      start.resize(selected.size() + 1);
      for (size_t i = 0; i < selected.size(); ++i) {
        start[i + 1] = start[i] + frames_[selected[i]].num_peaks;
      }
      for (ColumnData& c : table.columns) {
        if (!c.reserve_more(start.back())) {
          // Lent columns cannot be replaced by fresh ones, so for them the shortfall is final.
          if (!out.empty()) return std::unexpected(Error::out_of_memory());
          // Rows that claim more than memory holds: decode and append instead.
          start.clear();
          // Fresh columns drop any room reserved so far before the append route is used.
          for (ColumnData& d : table.columns) d = ColumnData(d.column());
          break;
        }
      }
    }
    if (!start.empty()) {
      std::vector<size_t> rows(selected.size());
      auto work = [&](size_t i, Worker& w) {
        const size_t room = start[i + 1] - start[i];
        return decode(i, w, table.columns, rows[i], ColumnSink::Place{start[i], room});
      };
      auto consume = [&](size_t i, std::optional<Error> error) {
        // A failed frame counts no rows, even if it wrote some before failing.
        if (error) rows[i] = 0;
        return settle(i, std::move(error));
      };
      // A false result from for_each_frame is reported as an interruption.
      if (!for_each_frame<Worker, std::optional<Error>>(selected.size(), options, work, consume)) {
        return std::unexpected(Error::interrupted());
      }
      if (failure) return std::unexpected(std::move(*failure));
      size_t end = 0;
      // Closes the holes in order. With the frames above and the second one failing, rows are 3,
      // 0, 2, so the third frame moves from row 8 to row 3 and the table ends with 5 rows. memmove
      // is used because the ranges may overlap.
      for (size_t i = 0; i < selected.size(); ++i) {
        if (end != start[i] && rows[i]) {
          for (ColumnData& c : table.columns) {
            char* base = c.values<char>();
            std::memmove(base + end * c.width(), base + start[i] * c.width(), rows[i] * c.width());
          }
        }
        end += rows[i];
      }
      for (ColumnData& c : table.columns) c.set_size(end);
      table.rows = end;
    } else if (thread_count(options) == 1 || selected.size() <= 1) {
      // In order on this thread: straight into the result.
      Worker w;
      for (size_t i = 0; i < selected.size(); ++i) {
        // The interruption callback is polled before each frame.
        if (options.interrupted && options.interrupted()) {
          return std::unexpected(Error::interrupted());
        }
        const size_t before = table.rows;
        auto error = decode(i, w, table.columns, table.rows);
        if (error) {
          // A frame that failed half-way leaves nothing behind.
          for (ColumnData& c : table.columns) c.set_size(before);
          table.rows = before;
          if (!settle(i, std::move(error))) break;
        }
      }
    } else {
      // Consumed frames' columns go back to a pool that later workers draw from, so column memory
      // is reused across frames.
      std::mutex spare_mutex;
      std::vector<std::vector<ColumnData>> spare;  // emptied outputs, to reuse
      auto work = [&](size_t i, Worker& w) {
        FrameOutput out;
        {
          std::lock_guard lock(spare_mutex);
          if (!spare.empty()) {
            out.columns = std::move(spare.back());
            spare.pop_back();
          }
        }
        // A fresh output gets one column for each requested column.
        if (out.columns.empty()) {
          for (Column c : columns) out.columns.emplace_back(c);
        }
        out.error = decode(i, w, out.columns, out.rows);
        return out;
      };
      auto consume = [&](size_t i, FrameOutput out) {
        bool go_on = settle(i, std::move(out.error));
        if (go_on && out.rows) {
          for (size_t c = 0; c < out.columns.size(); ++c) {
            // A failed append records out of memory as the failure and stops, and table.rows does
            // not take this frame's rows.
            if (!table.columns[c].append(out.columns[c])) {
              failure = Error::out_of_memory();
              go_on = false;
              break;
            }
          }
          if (go_on) table.rows += out.rows;
        }
        // Cleared before going back to the pool, whether or not the rows were appended.
        for (ColumnData& c : out.columns) c.clear();
        std::lock_guard lock(spare_mutex);
        spare.push_back(std::move(out.columns));
        return go_on;
      };
      if (!for_each_frame<Worker, FrameOutput>(selected.size(), options, work, consume)) {
        return std::unexpected(Error::interrupted());
      }
    }
    if (failure) return std::unexpected(std::move(*failure));
    return table;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::out_of_memory());
  }
}

// Counts, sums and takes the maximum of each frame's kept peaks, with the same selection, planning
// and per-frame error handling as peaks. Calibration is needed only for m/z or mobility filters,
// and windows only for a window selection.
Result<FrameStats> Run::frame_stats(const Query& q, const Options& options) const {
  try {
    const std::vector<size_t> selected = select_frames(q);
    auto shared = make_shared_plan(*this, q, false, false, selected);
    if (!shared) return std::unexpected(std::move(shared.error()));
    const Shared& sh = *shared;

    struct Item {
      std::optional<Error> error;
      uint64_t count = 0, sum = 0;
      uint32_t max = 0;
    };
    FrameStats stats;
    Settle settle{options, stats.skipped, std::nullopt};
    auto work = [&](size_t i, Worker& w) {
      Item item;
      try {
        FramePlan plan;
        plan_frame(sh, frames_, selected[i], w, plan);
        // A frame whose plan is empty yields zero totals and is still recorded.
        if (plan.empty) return item;
        StatsSink sink(plan, q);
        auto decoded = decode_into(selected[i], sink, w.workspace);
        if (!decoded) {
          item.error = Error::bundle(std::move(decoded.error()));
        } else {
          item.count = sink.count;
          item.sum = sink.sum;
          item.max = sink.max;
        }
      } catch (const std::bad_alloc&) {
        item.error = Error::out_of_memory();
      }
      return item;
    };
    auto consume = [&](size_t i, Item item) {
      const types::Frame& f = frames_[selected[i]];
      // A failed frame goes to settle and is left out. Every other frame adds one entry to each
      // stats column.
      if (item.error) return settle(f.id, std::move(item.error));
      stats.frame_id.push_back(f.id);
      stats.rt.push_back(f.time);
      stats.msms_type.push_back(f.msms_type);
      stats.num_peaks.push_back(item.count);
      stats.summed_intensity.push_back(item.sum);
      stats.max_intensity.push_back(item.max);
      return true;
    };
    if (!for_each_frame<Worker, Item>(selected.size(), options, work, consume)) {
      return std::unexpected(Error::interrupted());
    }
    if (settle.failure) return std::unexpected(std::move(*settle.failure));
    return stats;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::out_of_memory());
  }
}

}  // namespace engine
