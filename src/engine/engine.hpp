// Whole-run reads: the frames a query selects are decoded on a pool of worker
// threads and their peaks assembled, in frame order, into columns. Filters
// are pushed down: frame filters pick rows of the Frames table, 1/K0 and
// window filters become a set of scans and an m/z range a TOF range per
// frame before anything is decoded.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "calibration.hpp"
#include "engine/acquisition.hpp"
#include "error.hpp"
#include "reader.hpp"
#include "types.hpp"

namespace engine {

// A closed range; an open side is the type's extreme (or an infinity).
template <class T>
struct Range {
  T low;
  T high;
  bool contains(T v) const { return low <= v && v <= high; }
};

// What to read. An absent filter keeps everything.
struct Query {
  std::optional<std::vector<uint32_t>> frames;      // frame ids
  std::optional<Range<double>> rt;                  // Frames.Time, seconds
  std::optional<std::vector<uint32_t>> msms_types;  // Frames.MsMsType
  std::optional<Range<uint32_t>> scans;
  std::optional<Range<double>> inv_mobility;
  std::optional<Range<uint32_t>> tof;
  std::optional<Range<double>> mz;
  uint32_t min_intensity = 0;
  // PASEF precursor ids and DIA window groups; the isolation m/z range is
  // compared with a window's isolation m/z. Either keeps only the peaks of
  // PASEF and DIA frames whose scan falls in a selected window (in any of
  // the windows that hold it, when windows overlap).
  std::optional<std::vector<int64_t>> precursors;
  std::optional<Range<double>> isolation_mz;

  bool selects_windows() const { return precursors.has_value() || isolation_mz.has_value(); }
  // Whether a filter keeps some peaks of a frame and not others.
  bool filters_peaks() const {
    return scans || inv_mobility || tof || mz || min_intensity > 0 || selects_windows();
  }
};

enum class Column : uint8_t {
  FrameId,
  Scan,
  Tof,
  Intensity,
  Mz,
  InvMobility,
  Rt,
  PrecursorId,
  IsolationMz,
  IsolationWidth,
  CorrectedIntensity,
};
inline constexpr Column kAllColumns[] = {Column::FrameId,
                                         Column::Scan,
                                         Column::Tof,
                                         Column::Intensity,
                                         Column::Mz,
                                         Column::InvMobility,
                                         Column::Rt,
                                         Column::PrecursorId,
                                         Column::IsolationMz,
                                         Column::IsolationWidth,
                                         Column::CorrectedIntensity};

enum class ElementType : uint8_t { U32, I64, F64 };

const char* column_name(Column column);
std::optional<Column> column_from_name(std::string_view name);
ElementType column_type(Column column);
size_t element_size(ElementType type);

// The accumulation time the corrected intensity refers to, in milliseconds:
// corrected = intensity * (kReferenceAccumulationMs / AccumulationTime).
inline constexpr double kReferenceAccumulationMs = 100.0;

// A block of memory handed to a caller: from malloc when `mapped_bytes` is 0
// (release with std::free), otherwise a mapping of that many bytes (release
// with release_block).
struct Block {
  void* data = nullptr;
  size_t mapped_bytes = 0;
};
void release_block(Block block);

// One column's values. Grows without zeroing; a large column lives in a
// mapping of its own, grown in place or moved by the kernel without copying,
// with transparent huge pages asked for, so filling it costs few page faults.
class ColumnData {
 public:
  explicit ColumnData(Column column) : column_(column), width_(element_size(column_type(column))) {}
  // A column in memory the caller lends: room for `capacity` values, never
  // grown, freed or released.
  static ColumnData lent(Column column, void* data, size_t capacity) {
    ColumnData c(column);
    c.block_.data = data;
    c.capacity_ = capacity;
    c.lent_ = true;
    return c;
  }
  ColumnData(ColumnData&& o) noexcept
      : column_(o.column_),
        width_(o.width_),
        block_(std::exchange(o.block_, Block{})),
        size_(std::exchange(o.size_, 0)),
        capacity_(std::exchange(o.capacity_, 0)),
        lent_(std::exchange(o.lent_, false)) {}
  ColumnData& operator=(ColumnData&& o) noexcept;
  ColumnData(const ColumnData&) = delete;
  ColumnData& operator=(const ColumnData&) = delete;
  ~ColumnData() {
    if (!lent_) release_block(block_);
  }

  Column column() const { return column_; }
  size_t size() const { return size_; }
  size_t width() const { return width_; }
  template <class T>
  T* values() {
    return static_cast<T*>(block_.data);
  }
  template <class T>
  const T* values() const {
    return static_cast<const T*>(block_.data);
  }
  // Room for `extra` more values after size(); false when memory ran out.
  bool reserve_more(size_t extra);
  void set_size(size_t n) { size_ = n; }
  void clear() { size_ = 0; }
  // Appends the values of `other` (same column); false when memory ran out.
  bool append(const ColumnData& other);
  // Hands the block over (never a null pointer); the column is empty after.
  // Not for a lent column.
  Block release();

 private:
  bool grow_to(size_t capacity);

  Column column_;
  size_t width_;
  Block block_;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool lent_ = false;
};

// Memory a caller lends a peaks call for one column: room for `capacity` values.
struct Lent {
  void* data = nullptr;
  size_t capacity = 0;
};

struct PeakTable {
  std::vector<ColumnData> columns;  // in the order asked for
  size_t rows = 0;
  std::map<uint32_t, std::string> skipped;  // frame id -> message, with skip_corrupt
};

// One row per selected frame, frames whose peaks were all filtered out included.
struct FrameStats {
  std::vector<uint32_t> frame_id;
  std::vector<double> rt;
  std::vector<uint32_t> msms_type;
  std::vector<uint64_t> num_peaks;
  std::vector<uint64_t> summed_intensity;
  std::vector<uint32_t> max_intensity;
  std::map<uint32_t, std::string> skipped;
};

struct Options {
  unsigned threads = 0;  // 0: one per core; 1: the calling thread alone
  bool skip_corrupt = false;
  // Asked between frames (from any worker, often); true stops the call with
  // Error::interrupted(). Keep it cheap: it is called once per frame.
  std::function<bool()> interrupted;
};

// A failure of an engine operation.
class Error {
 public:
  enum class Kind : uint8_t { Bundle, OutOfMemory, UnknownFrame, Precursor, Interrupted };
  static Error bundle(error::Error e) { return Error(Kind::Bundle, std::move(e), 0); }
  // A bundle failure while reading frame `id`: its message names the frame.
  static Error bundle_in_frame(error::Error e, uint32_t id) {
    Error out(Kind::Bundle, std::move(e), id);
    out.in_frame_ = true;
    return out;
  }
  static Error out_of_memory() { return Error(Kind::OutOfMemory, std::nullopt, 0); }
  // Options::interrupted asked the call to stop.
  static Error interrupted() { return Error(Kind::Interrupted, std::nullopt, 0); }
  static Error unknown_frame(uint32_t id) { return Error(Kind::UnknownFrame, std::nullopt, id); }
  // A precursor whose spectrum cannot be made: "precursor {id}: {why}".
  static Error precursor(uint32_t id, std::string why) {
    Error e(Kind::Precursor, std::nullopt, id);
    e.why_ = std::move(why);
    return e;
  }

  Kind kind() const { return kind_; }
  // The bundle error of a Bundle failure.
  const error::Error& bundle_error() const { return *bundle_; }
  uint32_t frame_id() const { return frame_id_; }
  // The precursor of a Precursor failure.
  uint32_t precursor_id() const { return frame_id_; }
  std::string message() const;

 private:
  Error(Kind kind, std::optional<error::Error> e, uint32_t id)
      : kind_(kind), bundle_(std::move(e)), frame_id_(id) {}
  Kind kind_;
  std::optional<error::Error> bundle_;
  uint32_t frame_id_;  // or precursor id
  bool in_frame_ = false;
  std::string why_;
};

template <class T>
using Result = std::expected<T, Error>;

// A window of a PASEF or DIA frame: scans [begin, end).
struct Window {
  uint32_t begin = 0;
  uint32_t end = 0;
  int64_t id = -1;  // precursor id (PASEF; -1 for none) or window group (DIA)
  double isolation_mz = 0.0;
  double isolation_width = 0.0;
  double collision_energy = 0.0;
};

// How an m/z range reaches the peaks of a frame with calibration `cal`: as
// a TOF range when the frame's m/z law never decreases with the TOF index,
// otherwise by testing each peak's m/z.
struct MzTofPlan {
  Range<uint32_t> tof{0, std::numeric_limits<uint32_t>::max()};
  bool empty = false;       // no TOF index has its m/z in range
  bool check_each = false;  // m/z must be tested peak by peak
};
MzTofPlan plan_mz(const calibration::Calibration& cal, const Range<double>& mz);

class Run {
 public:
  // Opens the bundle and reads its Frames table and calibration.
  static Result<Run> open(const std::string& path);

  Run(Run&&) noexcept;
  ~Run();

  const std::string& bundle_dir() const { return reader_->bundle_dir(); }
  const reader::Reader& reader() const { return *reader_; }
  const std::vector<types::Frame>& frames() const { return frames_; }
  // The bundle calibration, or why there is none (the mobility metadata
  // cannot be used, say): m/z and 1/K0 columns and filters need it.
  const reader::Result<calibration::BundleCalibration>& calibration() const { return calibration_; }

  // Indices into frames() of the frames that the frame-level filters keep
  // (ids, retention time, MS/MS type; PASEF and DIA only when windows are
  // selected), in frame order.
  std::vector<size_t> select_frames(const Query& query) const;

  // With `out` (one per column) the columns are written into the caller's
  // memory, which must have room for every peak of the selected frames.
  Result<PeakTable> peaks(const Query& query, std::span<const Column> columns,
                          const Options& options, std::span<const Lent> out = {}) const;
  Result<FrameStats> frame_stats(const Query& query, const Options& options) const;

  // The calibration of one frame.
  Result<calibration::Calibration> calibration_for(uint32_t frame_id) const;

  // The position of frame `id` in frames(), if there is one.
  std::optional<size_t> find_frame(uint32_t id) const;

  // The windows of every frame (empty for frames without any), read once.
  // Windows of a frame may overlap: they come in ScanNumBegin order.
  Result<const std::vector<std::vector<Window>>*> windows() const;

  // The acquisition rows of the whole run (PASEF rows with or without a
  // precursor, PRM rows, MALDI spots), read once.
  Result<const AcquisitionRows*> acquisition() const;

  // Whether frames()[position] was recorded without data (no block): it
  // has no peaks.
  bool no_data(size_t position) const { return no_data_[position] != 0; }
  // Decodes frames()[position] into `sink`; a frame without data gives no peaks.
  reader::Result<void> decode_into(size_t position, codec::PeakSink& sink,
                                   reader::DecodeWorkspace& workspace) const;

 private:
  Run(std::unique_ptr<reader::Reader> reader, FrameRows frames,
      reader::Result<calibration::BundleCalibration> calibration);

  std::unique_ptr<reader::Reader> reader_;
  std::vector<types::Frame> frames_;
  std::vector<uint8_t> no_data_;
  reader::Result<calibration::BundleCalibration> calibration_;
  struct WindowSlot;
  std::unique_ptr<WindowSlot> windows_;
  struct AcquisitionSlot;
  std::unique_ptr<AcquisitionSlot> acquisition_;
};

}  // namespace engine

namespace engine {

// Every window of the run's PASEF, DIA and PRM frames, one row per frame and
// window, in frame order and within a frame as the windows are stored
// (ScanNumBegin order): the table the window columns of peaks() refer to.
struct WindowTable {
  std::vector<uint32_t> frame_id;
  std::vector<uint32_t> msms_type;
  std::vector<int64_t> window_group;  // DIA; -1 otherwise
  std::vector<int64_t> precursor_id;  // PASEF rows with a precursor; -1 otherwise
  std::vector<int64_t> target_id;     // PRM; -1 otherwise
  std::vector<uint32_t> scan_begin;   // scans [begin, end)
  std::vector<uint32_t> scan_end;
  std::vector<double> isolation_mz;
  std::vector<double> isolation_width;
  std::vector<double> collision_energy;
  std::vector<double> inv_mobility_low;   // 1/K0 of scan end - 1 (NaN without calibration)
  std::vector<double> inv_mobility_high;  // 1/K0 of scan begin
};
Result<WindowTable> window_table(const Run& run);

}  // namespace engine
