// One open bundle: the read-only database connection behind its lock, the
// open frame store, and every operation that reads them.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "calibration.hpp"
#include "error.hpp"
#include "sqlite.hpp"
#include "types.hpp"

namespace codec {
class PeakSink;
}
struct ZSTD_DCtx_s;

namespace reader {

template <class T>
using Result = std::expected<T, error::Error>;

// An owned file descriptor.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Fills `buffer` from `file` at `offset` with positional reads; retries on
// EINTR; a premature end of file is "failed to fill whole buffer".
Result<void> read_at_exact(const File& file, uint64_t offset, std::span<std::byte> buffer);

// A mutex with a poisoned flag: an operation that ends by an escaping
// exception while holding it poisons it for good.
class ConnectionLock {
 public:
  class Guard {
   public:
    explicit Guard(ConnectionLock& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    ~Guard() {
      if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }

   private:
    ConnectionLock* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Result<Guard> lock();
  bool poisoned() const { return poisoned_; }
  void poison() { poisoned_ = true; }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_ = false;
};

// The GlobalMetadata value of `key` (column read as text), absent when no row.
// Expects the connection lock held.
Result<std::optional<std::string>> global_meta(const sqlite::Connection& conn,
                                               std::string_view key);
// Whether a table of that exact name exists. Expects the connection lock held.
Result<bool> table_exists(const sqlite::Connection& conn, std::string_view name);

// The linear 1/K0 model: (im_intercept, im_slope). Expects the lock held.
Result<std::pair<double, double>> mobility_calibration(const sqlite::Connection& conn);
// The acquisition-range m/z model. Expects the lock held.
Result<calibration::RangeMzModel> range_mz_calibration(const sqlite::Connection& conn);

// Scratch memory and a decompression context for decoding frames one after
// another on one thread, so a run of frames reuses its buffers instead of
// asking the kernel for fresh pages each time. Not shared between threads.
class DecodeWorkspace {
 public:
  DecodeWorkspace();
  DecodeWorkspace(DecodeWorkspace&&) noexcept;
  DecodeWorkspace& operator=(DecodeWorkspace&&) noexcept;
  ~DecodeWorkspace();

  struct Buffers;  // defined with the decoder

 private:
  friend class Reader;
  std::unique_ptr<Buffers> buffers_;
};

class Reader {
 public:
  static Result<Reader> open(const std::string& path);

  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) = delete;
  ~Reader();

  const std::string& bundle_dir() const { return bundle_dir_; }
  uint32_t compression_type() const { return compression_type_; }
  uint32_t max_num_peaks_per_scan() const { return max_num_peaks_per_scan_; }
  uint64_t file_len() const { return file_len_; }

  Result<types::Metadata> metadata() const;
  Result<std::optional<std::string>> instrument_serial_number() const;

  Result<types::Frame> frame(uint32_t id) const;
  Result<std::vector<types::Frame>> frames() const;

  Result<std::optional<types::Precursor>> precursor(uint32_t precursor_id) const;
  Result<std::optional<types::PrmTarget>> prm_target(uint32_t target_id) const;
  Result<std::optional<types::DiaFrameWindows>> dia_windows_for_frame(uint32_t frame_id) const;
  Result<std::vector<types::PrmMsMsInfo>> prm_msms_info_for_frame(uint32_t frame_id) const;
  Result<std::vector<types::PasefMsMsInfo>> pasef_msms_info_for_frame(uint32_t frame_id) const;
  // Whole-table forms for reading a run at once: every PasefFrameMsMsInfo row
  // ordered by frame and then ScanNumBegin, and every frame of
  // DiaFrameMsMsInfo (by frame id) with its group's windows by ScanNumBegin,
  // and every Precursors row by id. Empty when the table is absent.
  Result<std::vector<types::PasefMsMsInfo>> pasef_msms_info_all() const;
  Result<std::vector<types::DiaFrameWindows>> dia_windows_all() const;
  Result<std::vector<types::Precursor>> precursors_all() const;

  Result<std::vector<types::Peak>> decode_peaks(const types::Frame& frame) const;
  // decode_peaks with the peaks handed to `sink` (see codec::PeakSink) in
  // place of a vector: the same checks, errors and peaks.
  // Each call has a fresh decompression context and fresh buffers, released
  // before it returns.
  Result<void> decode_into(const types::Frame& frame, codec::PeakSink& sink) const;
  // The same checks, errors and peaks, with the buffers and the context of
  // `workspace`, which keeps them for the next frame.
  Result<void> decode_into(const types::Frame& frame, codec::PeakSink& sink,
                           DecodeWorkspace& workspace) const;

  Result<calibration::BundleCalibration> bundle_calibration() const;

  // For tests: mark the connection lock as poisoned.
  void poison_connection_lock_for_testing() const { lock_->poison(); }

 private:
  Reader() = default;
  Result<ConnectionLock::Guard> lock_connection() const;

  std::string bundle_dir_;
  std::unique_ptr<ConnectionLock> lock_;
  File tdf_bin_;  // declared before the connection, so the connection closes first
  std::unique_ptr<sqlite::Connection> conn_;
  uint64_t file_len_ = 0;
  uint32_t compression_type_ = 0;
  uint32_t max_num_peaks_per_scan_ = 0;
};

}  // namespace reader
