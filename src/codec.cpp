/*
 * Decodes frame data into peaks: it maps a Frames row to a record, decodes the two frame block
 * formats, and bounds how far a zstd payload can expand. decode_codec1 decompresses each scan's
 * LZF stream with lzf_decompress into one reused ByteBuffer, then turns its four-byte words into
 * peaks. decode_codec2 checks every scan count of a byte-plane buffer before any peak reaches its
 * PeakSink, then streams the peaks in chunks. allocate_pages and release_pages go as a pair: the
 * mapped size that the first reports tells the second whether to unmap or to free.
 */
#include "codec.hpp"

#include <sys/mman.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace codec {

// Blocks are little-endian and are read with plain copies.
static_assert(std::endian::native == std::endian::little);

// The macro reads the columns in index order and returns on the first error, so a record comes
// back only when all twelve columns have been read.
sqlite::Result<types::Frame> frame_from_row(const sqlite::Statement& row) {
  types::Frame f;
// Reads column `col` with `reader` into `field`; a NULL read as absent
// takes `...` (the field's default) where one is given.
#define VELMORA_READ(field, reader, col, ...)                   \
  do {                                                          \
    auto v = row.reader(col);                                   \
    if (!v) return std::unexpected(std::move(v.error()));       \
    f.field = std::move(*v) __VA_OPT__(.value_or(__VA_ARGS__)); \
  } while (0)
  VELMORA_READ(id, u32, 0);
  VELMORA_READ(time, f64, 1);
  VELMORA_READ(num_scans, u32, 2);
  VELMORA_READ(num_peaks, u32, 3);
  VELMORA_READ(tims_id, u64_bits, 4);
  VELMORA_READ(polarity_symbol, text, 5);
  // A NULL ScanMode or MsMsType reads as 0 and a NULL MzCalibration as 1. AccumulationTime and the
  // two intensity columns keep their absence as an empty optional.
  VELMORA_READ(scan_mode, opt_u32_low, 6, 0);
  VELMORA_READ(msms_type, opt_u32_low, 7, 0);
  VELMORA_READ(mz_calibration_id, opt_u32_low, 8, 1);
  VELMORA_READ(accumulation_time, opt_f64, 9);
  VELMORA_READ(summed_intensities, opt_u64_bits, 10);
  VELMORA_READ(max_intensity, opt_u64_bits, 11);
#undef VELMORA_READ
  return f;
}

void* allocate_pages(size_t bytes, size_t* mapped_bytes) {
  *mapped_bytes = 0;
  // A zero-byte request asks malloc for one byte, so a usable pointer can still come back.
  // mapped_bytes stays 0, which marks the memory as malloc's.
  if (bytes < kMapThreshold) return std::malloc(bytes ? bytes : 1);
  // Rejects sizes whose rounding up plus the extra huge page would wrap size_t.
  if (bytes > SIZE_MAX - 2 * kHugePage) return nullptr;
  // Example: 3 MiB rounds up to want = 4 MiB and padded = 6 MiB. The first 2 MiB boundary inside
  // the 6 MiB mapping has at least want bytes after it.
  const size_t want = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  // Over-map by one huge page and cut the ends off to align the start.
  const size_t padded = want + kHugePage;
  void* raw = ::mmap(nullptr, padded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  // Unmaps the head before the boundary and then the tail past aligned + want, so exactly want
  // bytes stay mapped.
  if (aligned > start) ::munmap(raw, aligned - start);
  const uintptr_t end = start + padded;
  if (end > aligned + want) ::munmap(reinterpret_cast<void*>(aligned + want), end - aligned - want);
  // Only a hint: without transparent huge pages the mapping works as it is.
  ::madvise(reinterpret_cast<void*>(aligned), want, MADV_HUGEPAGE);
  *mapped_bytes = want;
  return reinterpret_cast<void*>(aligned);
}

// mapped_bytes must be the value allocate_pages reported: zero means malloc memory, and anything
// else is the length of the mapping.
void release_pages(void* data, size_t mapped_bytes) {
  if (mapped_bytes) {
    ::munmap(data, mapped_bytes);
  } else {
    std::free(data);
  }
}

// Grows to at least the bytes needed, otherwise doubles, with a floor of 64. Example: capacity
// 100, size 90 and extra 20 ask for max(110, 200) = 200. reserve copies the bytes held into the
// new block.
void ByteBuffer::grow(size_t extra) {
  size_t want = size_ + extra;
  size_t next = std::max(want, capacity_ * 2);
  reserve(std::max<size_t>(next, 64));
}

// Writes from out.size() onward and updates the size after each run or reference, so after an
// error the bytes decoded so far remain in out.
const char* lzf_decompress(std::span<const uint8_t> in, ByteBuffer& out) {
  const uint8_t* ip = in.data();
  const uint8_t* const in_end = ip + in.size();
  size_t n = out.size();
  while (ip < in_end) {
    const unsigned c = *ip++;
    // A control byte below 32 starts a literal run of c + 1 bytes copied from the input.
    if (c < 32) {
      const size_t run = c + 1;
      if (static_cast<size_t>(in_end - ip) < run) return "literal run overruns input";
      out.ensure(run);
      std::memcpy(out.data() + n, ip, run);
      n += run;
      out.set_size(n);
      ip += run;
      continue;
    }
    // Otherwise the top three bits give the length, and 7 means a further byte is added to it. The
    // low five bits and the next byte form the distance.
    size_t len = c >> 5;
    if (len == 7) {
      if (ip == in_end) return "ref length byte missing";
      len += *ip++;
    }
    if (ip == in_end) return "ref low byte missing";
    const size_t d = ((c & 0x1Fu) << 8) | *ip++;
    // The source starts d + 1 bytes back from the end of the output, so it exists only when n > d.
    if (n <= d) return "ref distance precedes output start";
    // Lengths are stored less two: a top-bits value of 1 copies 3 bytes, and 7 with an extra byte
    // of 255 copies 264.
    len += 2;
    out.ensure(len);
    uint8_t* dst = out.data() + n;
    const uint8_t* src = dst - d - 1;
    // When d + 1 >= len the source ends before the destination starts, so one memcpy is exact.
    // When d == 0 the last byte repeats len times. Otherwise, for example with d = 1 and len = 5,
    // the last two bytes alternate, and each byte is read after it has been written.
    if (d + 1 >= len) {
      std::memcpy(dst, src, len);
    } else if (d == 0) {
      std::memset(dst, *src, len);
    } else {
      // The reference overlaps what it produces: copy byte by byte.
      for (size_t i = 0; i < len; ++i) dst[i] = src[i];
    }
    n += len;
    out.set_size(n);
  }
  return nullptr;
}

// Walks the frames in order. Any truncated or unknown structure ends the walk and returns the sum
// so far.
uint64_t zstd_write_bound(std::span<const uint8_t> src) {
  constexpr uint32_t kFrameMagic = 0xFD2FB528u;
  constexpr uint32_t kSkippableMagic = 0x184D2A50u;  // low four bits free
  constexpr uint64_t kFullBlock = 128 * 1024;
  const uint8_t* p = src.data();
  const size_t size = src.size();
  auto le32 = [p](size_t at) {
    uint32_t v;
    std::memcpy(&v, p + at, 4);
    return v;
  };
  uint64_t total = 0;
  size_t pos = 0;
  while (size - pos >= 4) {
    const uint32_t magic = le32(pos);
    // In a skippable frame, the four bytes after the magic give a content length, which is skipped
    // whole. A length that runs past the end stops the walk.
    if ((magic & 0xFFFFFFF0u) == kSkippableMagic) {
      if (size - pos < 8 || le32(pos + 4) > size - pos - 8) return total;
      pos += 8 + le32(pos + 4);
      continue;
    }
    if (magic != kFrameMagic) return total;
    pos += 4;
    if (pos == size) return total;
    // In the descriptor, the top two bits choose the content-size width, 0x20 marks a single
    // segment with no window byte, the low two bits give the dictionary id width, and 0x04 adds a
    // trailing checksum.
    const uint8_t fhd = p[pos++];
    const unsigned fcs_code = fhd >> 6;
    const bool single_segment = fhd & 0x20;
    const bool checksum = fhd & 0x04;
    static constexpr size_t kDictIdBytes[4] = {0, 1, 2, 4};
    static constexpr size_t kFcsBytes[4] = {0, 2, 4, 8};
    // Example: descriptor 0x20 gives 0 window bytes, 0 dictionary bytes and 1 content-size byte,
    // so the header is 1 byte.
    const size_t header = (single_segment ? 0 : 1) + kDictIdBytes[fhd & 3] +
                          (fcs_code == 0 && single_segment ? 1 : kFcsBytes[fcs_code]);
    if (size - pos < header) return total;
    pos += header;
    for (;;) {
      if (size - pos < 3) return total;
      // The block header is three bytes, least significant first: bit 0 marks the last block, bits
      // 1 and 2 give the type, and the rest gives the size.
      const uint32_t bh = uint32_t{p[pos]} | uint32_t{p[pos + 1]} << 8 | uint32_t{p[pos + 2]} << 16;
      pos += 3;
      const unsigned type = (bh >> 1) & 3;
      const uint32_t block_size = bh >> 3;
      if (type == 3) return total;  // reserved
      // An RLE block stores one byte but yields block_size bytes. A raw block stores and yields
      // block_size. A compressed block stores block_size but counts as a full 128 KiB, since its
      // output size is not known here.
      const size_t stored = type == 1 ? 1 : block_size;
      if (size - pos < stored) return total;
      total += type == 2 ? kFullBlock : block_size;
      pos += stored;
      if (bh & 1) break;  // last block
    }
    if (checksum) {
      if (size - pos < 4) return total;
      pos += 4;
    }
  }
  return total;
}

namespace {

// Builds the text of an offsets error, naming the scan and the half-open byte range it claimed.
std::string offsets_message(size_t k, uint32_t start, uint32_t end, size_t len) {
  return "scan " + std::to_string(k) + " offsets [" + std::to_string(start) + ".." +
         std::to_string(end) + ") out of compressed slice (len=" + std::to_string(len) + ")";
}

}  // namespace

// Each scan's stream is decompressed on its own into the reused scan buffer, and its words become
// peaks tagged with the scan's index. The first damaged scan returns a message, and the peaks
// collected so far are dropped with it.
PeaksOrMessage decode_codec1(std::span<const uint8_t> payload,
                             std::span<const uint32_t> scan_offsets, uint32_t num_peaks,
                             uint32_t max_peaks_per_scan) {
  // Every peak takes one four-byte word of decompressed output, so the
  // payload bounds how many peaks a block can hold, whatever the row claims.
  const uint64_t max_output = lzf_max_output(payload.size());
  std::vector<types::Peak> peaks;
  peaks.reserve(static_cast<size_t>(std::min<uint64_t>(num_peaks, max_output / 4)));
  // The scratch starts at eight bytes per peak of the fullest scan, at least 64 bytes, but never
  // beyond what the payload could decompress to. ensure grows it when a scan needs more.
  ByteBuffer scan(static_cast<size_t>(std::min<uint64_t>(
      std::max<uint64_t>(8ull * max_peaks_per_scan, 64), std::max<uint64_t>(max_output, 64))));

  // Fewer than two offsets describe no scan, which gives an empty result.
  if (scan_offsets.size() < 2) return peaks;
  const size_t scans = scan_offsets.size() - 1;
  for (size_t k = 0; k < scans; ++k) {
    const uint32_t start = scan_offsets[k];
    const uint32_t end = scan_offsets[k + 1];
    if (start == end) continue;
    // Checking end against both the payload size and start keeps subspan inside the payload.
    if (end > payload.size() || end < start) {
      return std::unexpected(offsets_message(k, start, end, payload.size()));
    }
    scan.clear();
    if (const char* bad = lzf_decompress(payload.subspan(start, end - start), scan)) {
      return std::unexpected("scan " + std::to_string(k) + ": lzf: " + bad);
    }
    const size_t n = scan.size();
    if (n % 4 != 0) {
      return std::unexpected("scan " + std::to_string(k) + ": decompressed size " +
                             std::to_string(n) + " not a multiple of 4");
    }
    const uint8_t* w = scan.data();
    const uint32_t scan_index = static_cast<uint32_t>(k);
    uint32_t t = 0;
    bool after_peak = true;
    // A negative word skips TOF indices by its magnitude. A non-negative word is an intensity at
    // index t - 1, and t moves on by one only when the word before was a peak. Example: words -5,
    // 10, 20 give peaks at TOF 4 and 5, and a lone 10 at the start gives TOF 0.
    for (size_t i = 0; i < n; i += 4) {
      int32_t word;
      std::memcpy(&word, w + i, 4);
      if (word < 0) {
        // Adds the magnitude modulo 2^32 (INT32_MIN included).
        t -= static_cast<uint32_t>(word);
        after_peak = false;
      } else {
        t += after_peak;
        peaks.push_back({scan_index, t - 1, static_cast<uint32_t>(word)});
        after_peak = true;
      }
    }
  }
  return peaks;
}

PeaksOrMessage decode_codec2(std::span<const uint8_t> inner, uint32_t num_scans,
                             uint32_t num_peaks) {
  VectorSink sink;
  if (auto bad = decode_codec2(inner, num_scans, num_peaks, sink)) {
    return std::unexpected(std::move(*bad));
  }
  return std::move(sink.peaks);
}

std::optional<std::string> decode_codec2(std::span<const uint8_t> inner, uint32_t num_scans,
                                         uint32_t num_peaks, PeakSink& sink) {
  // The buffer holds n = S + 2P words in four planes of n bytes each, and plane b supplies byte b
  // of every word. Example: 2 scans and 3 peaks make n = 8, which needs 32 bytes.
  const uint64_t s = num_scans;
  const uint64_t p = num_peaks;
  const uint64_t n = s + 2 * p;
  if (inner.size() != 4 * n) {
    return "inner buffer is " + std::to_string(inner.size()) + " bytes, expected " +
           std::to_string(4 * n) + " for " + std::to_string(num_scans) + " scans and " +
           std::to_string(num_peaks) + " peaks";
  }
  const uint8_t* const b0 = inner.data();
  const uint8_t* const b1 = b0 + n;
  const uint8_t* const b2 = b1 + n;
  const uint8_t* const b3 = b2 + n;
  auto word_at = [&](uint64_t i) {
    return uint32_t{b0[i]} | uint32_t{b1[i]} << 8 | uint32_t{b2[i]} << 16 | uint32_t{b3[i]} << 24;
  };

  // Scan counts first: the peak-by-peak bound test fails at the first pair
  // past the stream, so the first scan whose count overruns what is left is
  // the one named.
  uint64_t claimed = 0;
  // Word j + 1 holds scan j's count in its upper 31 bits. The last scan has no count word and
  // takes whatever peaks remain. claimed never exceeds p, so p - claimed cannot wrap.
  for (uint64_t j = 0; j + 1 < s; ++j) {
    const uint32_t count = word_at(j + 1) >> 1;
    if (count > p - claimed) {
      return "scan " + std::to_string(j) + " header claims " + std::to_string(count) +
             " peaks, which runs past the " + std::to_string(num_peaks) + "-peak stream";
    }
    claimed += count;
  }

  // Exactly P peaks follow once the counts fit.
  if (!sink.begin(num_peaks)) return std::nullopt;
  // With one scan or none, every peak belongs to scan 0.
  const uint64_t last = s == 0 ? 0 : s - 1;
  uint64_t scan = 0;
  uint64_t left = last == 0 ? p : word_at(1) >> 1;  // peaks still due in `scan`
  // Each scan's TOF starts at all ones, so the first delta wraps: deltas 5 then 3 give TOF 4 then
  // 7.
  uint32_t t = 0xFFFFFFFFu;

  // The peak stream is rebuilt from the byte planes a chunk at a time (a
  // pass per chunk that the compiler vectorises), walked scan by scan into a
  // small buffer that stays in cache, and handed to the sink.
  constexpr uint64_t kChunk = 2048;  // pairs
  uint32_t pairs[2 * kChunk];
  types::Peak out[kChunk];
  for (uint64_t base = 0; base < p; base += kChunk) {
    const uint64_t m = std::min(kChunk, p - base);
    // The pairs of peaks base onward start at word s + 2 * base, each a TOF delta followed by an
    // intensity.
    const uint64_t w0 = s + 2 * base;
    for (uint64_t i = 0; i < 2 * m; ++i) {
      pairs[i] = uint32_t{b0[w0 + i]} | uint32_t{b1[w0 + i]} << 8 | uint32_t{b2[w0 + i]} << 16 |
                 uint32_t{b3[w0 + i]} << 24;
    }
    for (uint64_t i = 0; i < m;) {
      // Scans that count zero peaks are passed over here, and each one resets the TOF. The last
      // scan is due whatever is left of P.
      while (left == 0) {
        ++scan;
        t = 0xFFFFFFFFu;
        left = scan == last ? p - (base + i) : word_at(scan + 1) >> 1;
      }
      // A chunk may end inside a scan, and left carries the rest of that scan into the next chunk.
      const uint64_t take = std::min(left, m - i);
      const uint32_t scan_index = static_cast<uint32_t>(scan);
      for (uint64_t k = i; k < i + take; ++k) {
        t += pairs[2 * k];
        out[k] = {scan_index, t, pairs[2 * k + 1]};
      }
      i += take;
      left -= take;
    }
    sink.put({out, static_cast<size_t>(m)});
  }
  return std::nullopt;
}

}  // namespace codec
