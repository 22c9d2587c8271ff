// Input: one type-2 frame block (header, zstd payload). The payload is
// decompressed with a bounded buffer and the inner words decoded for the
// peak count the buffer implies, and for one peak more.
#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint32_t scans;
  std::memcpy(&scans, data + 4, 4);
  static uint8_t room[1 << 18];
  size_t n = ZSTD_decompress(room, sizeof room, data + 8, size - 8);
  if (ZSTD_isError(n)) {
    // Not a zstd frame: decode the bytes themselves as an inner buffer.
    n = std::min(size - 8, sizeof room);
    std::memcpy(room, data + 8, n);
  }
  // A copy of exactly n bytes, so reads past the end are caught.
  std::vector<uint8_t> inner(room, room + n);
  const uint64_t words = n / 4;
  const uint32_t peaks = words >= scans ? static_cast<uint32_t>((words - scans) / 2) : 0;
  for (uint32_t p : {peaks, peaks + 1}) {
    auto got = codec::decode_codec2(inner, scans, p);
    if (got && got->size() != p) __builtin_trap();
  }
  return 0;
}
