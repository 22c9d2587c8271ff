// Row mapping of the Frames table and the two frame-block decoders.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sqlite.hpp"
#include "types.hpp"

namespace codec {

// Maps the current row of a Frames statement (the twelve columns Id, Time,
// NumScans, NumPeaks, TimsId, Polarity, ScanMode, MsMsType, MzCalibration,
// AccumulationTime, SummedIntensities, MaxIntensity, in that order) to a
// record. Columns are read in order; the first unreadable one is the error.
sqlite::Result<types::Frame> frame_from_row(const sqlite::Statement& row);

// Decoder results: the peaks, or a message describing the damage.
using PeaksOrMessage = std::expected<std::vector<types::Peak>, std::string>;

// Type 1. `payload` is the concatenated LZF streams, `scan_offsets` the S + 1
// scan boundaries relative to the payload. `num_peaks` and
// `max_peaks_per_scan` size the buffers (both are capped by what the payload
// can decompress to, so a damaged header cannot make them huge).
PeaksOrMessage decode_codec1(std::span<const uint8_t> payload,
                             std::span<const uint32_t> scan_offsets, uint32_t num_peaks,
                             uint32_t max_peaks_per_scan);

// Receives the peaks of one frame, in order, once every check has passed.
// begin(n) comes first, with the number of peaks that follow; put() then
// delivers them in consecutive pieces. A sink that cannot take the peaks
// (its storage could not be allocated, say) returns false from begin: the
// decoder then stops at once and reports success, and the sink keeps its own
// account of the failure.
class PeakSink {
 public:
  virtual bool begin(size_t n) = 0;
  virtual void put(std::span<const types::Peak> peaks) = 0;
  // A frame that was decoded whole: begin(peaks.size()) and one put().
  virtual bool take(std::vector<types::Peak>&& peaks) {
    if (!begin(peaks.size())) return false;
    put(peaks);
    return true;
  }

 protected:
  ~PeakSink() = default;
};

// Collects the peaks into a vector.
class VectorSink final : public PeakSink {
 public:
  bool begin(size_t n) override {
    peaks.clear();
    peaks.reserve(n);
    return true;
  }
  void put(std::span<const types::Peak> more) override {
    peaks.insert(peaks.end(), more.begin(), more.end());
  }
  bool take(std::vector<types::Peak>&& whole) override {
    peaks = std::move(whole);
    return true;
  }
  std::vector<types::Peak> peaks;
};

// Type 2. `inner` is the decompressed buffer of 4 byte planes.
PeaksOrMessage decode_codec2(std::span<const uint8_t> inner, uint32_t num_scans,
                             uint32_t num_peaks);

// Type 2 into a sink: the message on damage (nothing reaches the sink then),
// otherwise the peaks go to `sink` and the result is empty.
std::optional<std::string> decode_codec2(std::span<const uint8_t> inner, uint32_t num_scans,
                                         uint32_t num_peaks, PeakSink& sink);

// Appends the LZF decompression of `in` to `out` (which starts empty).
// Returns nullptr on success or a static message on a malformed stream.
class ByteBuffer;
const char* lzf_decompress(std::span<const uint8_t> in, ByteBuffer& out);

// Large buffers get pages of their own: a fresh anonymous mapping that
// starts on a 2 MiB boundary, rounded up to whole 2 MiB, with transparent huge
// pages asked for, so that filling it costs one page fault per 2 MiB instead
// of one per 4 KiB. Smaller sizes come from malloc.
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kMapThreshold = size_t{1} << 20;

// `bytes` of uninitialised memory (at least one byte): from malloc when
// `*mapped_bytes` comes back 0, else a mapping of that many bytes. nullptr
// when the memory cannot be had. Give it back with release_pages.
void* allocate_pages(size_t bytes, size_t* mapped_bytes);
void release_pages(void* data, size_t mapped_bytes);

// A growable byte buffer that does not zero what it allocates.
class ByteBuffer {
 public:
  explicit ByteBuffer(size_t capacity = 0) { reserve(capacity); }
  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  void clear() { size_ = 0; }
  void set_size(size_t n) { size_ = n; }
  // Makes room for `extra` more bytes after size().
  void ensure(size_t extra) {
    if (capacity_ - size_ < extra) grow(extra);
  }
  void reserve(size_t capacity) {
    if (capacity > capacity_) {
      auto bigger = std::make_unique_for_overwrite<uint8_t[]>(capacity);
      if (size_) std::copy(data_.get(), data_.get() + size_, bigger.get());
      data_ = std::move(bigger);
      capacity_ = capacity;
    }
  }

 private:
  void grow(size_t extra);
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// The most bytes an LZF stream of `n` bytes can decompress to: a three-byte
// back-reference produces 264 bytes.
constexpr uint64_t lzf_max_output(uint64_t n) { return n / 3 * 264 + 2 * 8; }

// The most bytes zstd's one-shot decompression of `payload` can write before
// it finishes or fails: the frames and blocks are walked (raw and RLE blocks
// count their stated size, compressed blocks a full block), up to the first
// structural fault, where zstd stops too. Sizes that frame headers declare
// are not trusted.
uint64_t zstd_write_bound(std::span<const uint8_t> payload);

}  // namespace codec
