// Positional reads of analysis.tdf_bin and the decoding of one frame block.
#include <unistd.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "codec.hpp"
#include "reader.hpp"

namespace reader {

// Repeats pread until the buffer is full. A short read continues at offset + done, EINTR retries,
// and reaching end of file early is an error. An empty buffer returns at once.
Result<void> read_at_exact(const File& file, uint64_t offset, std::span<std::byte> buffer) {
  size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t got = ::pread(file.fd(), buffer.data() + done, buffer.size() - done,
                                static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(error::Error::io(error::IoError::from_errno(errno)));
    }
    if (got == 0) {
      return std::unexpected(error::Error::io(error::IoError::own("failed to fill whole buffer")));
    }
    done += static_cast<size_t>(got);
  }
  return {};
}

namespace {

using types::Peak;
using Peaks = std::vector<Peak>;

std::string num(uint64_t v) { return std::to_string(v); }

// Builds a corrupt-frame error that carries the frame's id.
std::unexpected<error::Error> corrupt(const types::Frame& frame, std::string message) {
  return std::unexpected(error::Error::corrupt_frame(frame.id, std::move(message)));
}

// Deleter that lets unique_ptr free a zstd decompression context.
struct DCtxFree {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

// A byte buffer whose first `n` bytes decoding overwrites: grown without
// zeroing, and kept (with its capacity) by a workspace between frames.
std::span<std::byte> writable(codec::ByteBuffer& b, uint64_t n) {
  b.clear();
  // A size of 0 still reserves one byte. The size is then set to n, and the span covers exactly n
  // bytes.
  b.reserve(static_cast<size_t>(n ? n : 1));
  b.set_size(static_cast<size_t>(n));
  return {reinterpret_cast<std::byte*>(b.data()), static_cast<size_t>(n)};
}
std::span<const uint8_t> view(const codec::ByteBuffer& b) { return {b.data(), b.size()}; }

}  // namespace

// Scratch space reused across frames: the type-1 scan table, the compressed payload, the type-2
// decompressed output, and a zstd context created on first use.
struct DecodeWorkspace::Buffers {
  codec::ByteBuffer table;
  codec::ByteBuffer payload;
  codec::ByteBuffer inner;
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx;
};

DecodeWorkspace::DecodeWorkspace() : buffers_(std::make_unique<Buffers>()) {}
DecodeWorkspace::DecodeWorkspace(DecodeWorkspace&&) noexcept = default;
DecodeWorkspace& DecodeWorkspace::operator=(DecodeWorkspace&&) noexcept = default;
DecodeWorkspace::~DecodeWorkspace() = default;

namespace {

using Buffers = DecodeWorkspace::Buffers;

// Block layout: an 8-byte header, then S+1 uint32 scan offsets, then the payload at off+H, where H
// = 4S+12. Stored offsets are relative to the block start and are made payload-relative by
// subtracting H. For example, S=2 gives H=20, a 12-byte table at off+8, and a stored offset of 24
// becomes 4.
Result<void> decode_type1(const File& file, uint64_t file_len, uint32_t max_peaks_per_scan,
                          const types::Frame& frame, uint32_t block_size, uint32_t scan_count,
                          codec::PeakSink& sink, Buffers& work) {
  const uint64_t off = frame.tims_id;
  const uint64_t L = file_len;
  const uint64_t B = block_size;
  const uint64_t S = scan_count;
  // A frame with no peaks reads nothing past the header.
  if (frame.num_peaks == 0) {
    sink.begin(0);
    return {};
  }

  const uint64_t H = 4 * S + 12;
  // The block must be large enough for the header plus the offset table.
  if (H > B) return corrupt(frame, "bin_size " + num(B) + " < compression_offset " + num(H));

  const uint64_t table_len = 4 * S + 4;
  // The check subtracts from L instead of adding to off, so a large table_len cannot wrap the sum.
  if (L < off + 8 || L - (off + 8) < table_len) {
    return corrupt(frame, "scan offset table (scan_count " + num(S) + ") at offset " +
                              num(off + 8) + " exceeds remaining file size (file_len " + num(L) +
                              ")");
  }
  if (auto r = read_at_exact(file, off + 8, writable(work.table, table_len)); !r) {
    return std::unexpected(std::move(r.error()));
  }
  std::vector<uint32_t> offsets(S + 1);
  for (uint64_t k = 0; k <= S; ++k) {
    uint32_t e;
    // memcpy reads each entry in host byte order and needs no alignment.
    std::memcpy(&e, work.table.data() + 4 * k, 4);
    // An entry below H would point before the payload, and the subtraction below would wrap.
    if (e < H) {
      return corrupt(frame, "scan offset " + num(k) + " = " + num(e) + " < header size " + num(H));
    }
    offsets[k] = static_cast<uint32_t>(e - H);
  }

  // The payload runs from the end of the table to the end of the block.
  const uint64_t payload_len = B - H;
  if (L < off + H || payload_len > L - (off + H)) {
    return corrupt(frame, "compressed payload (bin_size " + num(B) + ") at offset " + num(off + H) +
                              " exceeds remaining file size (file_len " + num(L) + ")");
  }
  if (auto r = read_at_exact(file, off + H, writable(work.payload, payload_len)); !r) {
    return std::unexpected(std::move(r.error()));
  }
  auto peaks = codec::decode_codec1(view(work.payload), offsets, frame.num_peaks,
                                    std::max<uint32_t>(max_peaks_per_scan, 1));
  if (!peaks) return corrupt(frame, std::move(peaks.error()));
  // The decoded count must match the Frames row exactly.
  if (peaks->size() != frame.num_peaks) {
    return corrupt(frame, "decoded " + num(peaks->size()) + " peaks but Frames.NumPeaks is " +
                              num(frame.num_peaks));
  }
  sink.take(std::move(*peaks));
  return {};
}

// The block is an 8-byte header followed by B-8 bytes of zstd data. That data must decompress to
// exactly E = 8*num_peaks + 4*scan_count bytes; for example, 100 peaks and 10 scans give 840
// bytes.
Result<void> decode_type2(const File& file, uint64_t file_len, const types::Frame& frame,
                          uint32_t block_size, uint32_t scan_count, codec::PeakSink& sink,
                          Buffers& work) {
  const uint64_t off = frame.tims_id;
  const uint64_t L = file_len;
  const uint64_t B = block_size;
  // B-8 cannot underflow, because decode_into has already rejected any block_size below 9.
  if (L < off + 8 || B - 8 > L - (off + 8)) {
    return corrupt(frame, "block payload (block_size " + num(B) + ") at offset " + num(off + 8) +
                              " exceeds remaining file size (file_len " + num(L) + ")");
  }
  if (auto r = read_at_exact(file, off + 8, writable(work.payload, B - 8)); !r) {
    return std::unexpected(std::move(r.error()));
  }
  const std::span<const uint8_t> payload_view = view(work.payload);

  const uint64_t E = 8 * uint64_t{frame.num_peaks} + 4 * uint64_t{scan_count};
  // The output buffer stands for one of capacity E without trusting E (a
  // row can claim billions of peaks): zstd never writes more than the
  // payload's blocks can hold, so a buffer of that size, when smaller than
  // E, meets the same failure or the same short length.
  const uint64_t capacity = std::min(E, codec::zstd_write_bound(payload_view));
  writable(work.inner, capacity);
  uint8_t* const inner = work.inner.data();
  // The context is created once per workspace and reused for later frames.
  if (!work.dctx) {
    work.dctx.reset(ZSTD_createDCtx());
    if (!work.dctx)
      return std::unexpected(error::Error::zstd(ZSTD_getErrorString(ZSTD_error_memory_allocation)));
  }
  const size_t length =
      ZSTD_decompressDCtx(work.dctx.get(), inner, capacity, payload_view.data(), B - 8);
  if (ZSTD_isError(length)) return std::unexpected(error::Error::zstd(ZSTD_getErrorName(length)));
  // Because capacity never exceeds E, this check catches short output, including output cut short
  // by a capacity below E.
  if (length != E) {
    return corrupt(frame, "decompressed " + num(length) + " bytes, expected " + num(E));
  }
  // decode_codec2 returns a message on failure and nothing on success.
  if (auto bad = codec::decode_codec2({inner, static_cast<size_t>(length)}, scan_count,
                                      frame.num_peaks, sink)) {
    return corrupt(frame, std::move(*bad));
  }
  return {};
}

}  // namespace

// Collects every peak of the frame into one vector.
Result<Peaks> Reader::decode_peaks(const types::Frame& frame) const {
  codec::VectorSink sink;
  if (auto r = decode_into(frame, sink); !r) return std::unexpected(std::move(r.error()));
  return std::move(sink.peaks);
}

// Uses a fresh workspace for each call. Passing your own workspace lets buffers and the zstd
// context carry over between frames.
Result<void> Reader::decode_into(const types::Frame& frame, codec::PeakSink& sink) const {
  DecodeWorkspace fresh;
  return decode_into(frame, sink, fresh);
}

Result<void> Reader::decode_into(const types::Frame& frame, codec::PeakSink& sink,
                                 DecodeWorkspace& workspace) const {
  // The codec is checked before any file read.
  if (compression_type_ != 1 && compression_type_ != 2) {
    return std::unexpected(error::Error::unsupported_codec(std::to_string(compression_type_)));
  }
  const uint64_t off = frame.tims_id;
  const uint64_t L = file_len_;
  // The 8-byte header must fit within the file.
  if (L < off || L - off < 8) {
    return corrupt(frame, "frame block at offset " + num(off) +
                              " is past the end of analysis.tdf_bin (file_len " + num(L) +
                              "); the file is truncated or empty");
  }
  std::byte header[8];
  if (auto r = read_at_exact(tdf_bin_, off, header); !r) {
    return std::unexpected(std::move(r.error()));
  }
  uint32_t block_size, scan_count;
  // The header holds block_size and then scan_count, both read in host byte order.
  std::memcpy(&block_size, header, 4);
  std::memcpy(&scan_count, header + 4, 4);
  if (scan_count != frame.num_scans) {
    return corrupt(frame, "header scan_count " + num(scan_count) + " != Frames.NumScans " +
                              num(frame.num_scans));
  }
  // A block of 8 bytes or fewer has no payload, which is valid only for a frame with no peaks.
  if (block_size < 9) {
    if (frame.num_peaks == 0) {
      sink.begin(0);
      return {};
    }
    return corrupt(frame, "block size " + num(block_size) +
                              " has no payload but Frames.NumPeaks is " + num(frame.num_peaks));
  }
  if (compression_type_ == 1) {
    return decode_type1(tdf_bin_, L, max_num_peaks_per_scan_, frame, block_size, scan_count, sink,
                        *workspace.buffers_);
  }
  return decode_type2(tdf_bin_, L, frame, block_size, scan_count, sink, *workspace.buffers_);
}

}  // namespace reader
