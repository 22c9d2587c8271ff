// Input: one type-1 frame block (header, scan offset table, LZF payload).
// The offsets are made relative as the reader does; the block-size field
// doubles as the peak-count and per-scan hints, so absurd hints are tried.
#include <cstdint>
#include <cstring>
#include <vector>

#include "codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint32_t hint, scans;
  std::memcpy(&hint, data, 4);
  std::memcpy(&scans, data + 4, 4);
  const uint64_t h = 4 * uint64_t{scans} + 12;
  if (h > size) return 0;
  std::vector<uint32_t> offsets;
  for (uint64_t k = 0; k <= scans; ++k) {
    uint32_t e;
    std::memcpy(&e, data + 8 + 4 * k, 4);
    if (e < h) return 0;
    offsets.push_back(static_cast<uint32_t>(e - h));
  }
  std::span<const uint8_t> payload(data + h, size - h);
  auto peaks = codec::decode_codec1(payload, offsets, hint, hint >> 7);
  if (peaks) {
    // Every peak costs at least one word of output.
    if (peaks->size() > codec::lzf_max_output(payload.size()) / 4) __builtin_trap();
    for (const auto& p : *peaks) {
      if (p.scan >= scans || static_cast<int32_t>(p.intensity) < 0) __builtin_trap();
    }
  }
  return 0;
}
