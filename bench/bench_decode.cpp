// Frame block decoding against the bare decompression of the same blocks.
//
//   bench_decode BUNDLE_DIR [ROUNDS]
//
// Decodes every frame of the bundle with reader::Reader::decode_peaks, and
// separately runs only the decompression of the same blocks, read into
// memory beforehand: ZSTD_decompress for type 2, the LZF streams of every
// scan for type 1. Prints peaks per second of both, best of ROUNDS, and the
// ratio of their times.
#include <fcntl.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codec.hpp"
#include "reader.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// One frame's block held in memory for the bare run; a frame with no peaks or a block size under 9
// keeps an empty Block, which the bare loop passes over.
struct Block {
  std::vector<uint8_t> payload;   // type 2: the zstd frame; type 1: the LZF payload
  std::vector<uint32_t> offsets;  // type 1: relative scan offsets
  // Also the capacity given to ZSTD_decompress: 8 bytes per peak plus 4 per scan, so 1000 peaks
  // over 500 scans give 10000 bytes.
  uint64_t expected = 0;          // type 2: E
};

uint32_t u32_at(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Reads exactly n bytes at offset off into a new vector, or prints the error's message and exits
// with status 1.
std::vector<uint8_t> read(const reader::Reader& r, uint64_t off, uint64_t n,
                          const reader::File& f) {
  (void)r;
  std::vector<uint8_t> out(n);
  auto ok = reader::read_at_exact(f, off, {reinterpret_cast<std::byte*>(out.data()), n});
  if (!ok) {
    std::fprintf(stderr, "%s\n", ok.error().message().c_str());
    std::exit(1);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s BUNDLE_DIR [ROUNDS]\n", argv[0]);
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  auto r = reader::Reader::open(argv[1]);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  auto frames = r->frames();
  if (!frames) {
    std::fprintf(stderr, "%s\n", frames.error().message().c_str());
    return 1;
  }
  // 2 is read as one zstd frame per block; any other value is read as the LZF layout with a scan
  // offset table.
  const uint32_t type = r->compression_type();
  reader::File file(::open((std::string(argv[1]) + "/analysis.tdf_bin").c_str(), O_RDONLY));

  // The blocks, in memory, for the bare runs.
  std::vector<Block> blocks;
  uint64_t total_peaks = 0, max_e = 0;
  for (const auto& f : *frames) {
    total_peaks += f.num_peaks;
    auto head = read(*r, f.tims_id, 8, file);
    // b is the block's size counting this 8-byte head (type 2 reads b - 8 bytes after it); s is
    // the number of scans.
    const uint32_t b = u32_at(head.data()), s = u32_at(head.data() + 4);
    Block blk;
    if (b < 9 || f.num_peaks == 0) {
      blocks.push_back(std::move(blk));
      continue;
    }
    if (type == 2) {
      blk.payload = read(*r, f.tims_id + 8, b - 8, file);
      blk.expected = 8ull * f.num_peaks + 4ull * s;
      max_e = std::max(max_e, blk.expected);
    } else {
      // After the head come s + 1 four-byte offsets counted from the block's start, then the
      // payload: h = 8 + 4(s + 1), so s = 3 gives 24.
      const uint64_t h = 4ull * s + 12;
      auto table = read(*r, f.tims_id + 8, 4ull * s + 4, file);
      // Subtracting h makes the offsets relative to the payload; entries k and k + 1 bound scan
      // k's LZF stream.
      for (uint64_t k = 0; k <= s; ++k) blk.offsets.push_back(u32_at(table.data() + 4 * k) - h);
      blk.payload = read(*r, f.tims_id + h, b - h, file);
    }
    blocks.push_back(std::move(blk));
  }

  double best_ours = 1e300, best_bare = 1e300;
  // max_e stays 0 for type 1; the buffer then still gets one byte.
  std::vector<uint8_t> dst(max_e ? max_e : 1);
  codec::ByteBuffer scan(1 << 16);
  // Each round times decode_peaks from t0 to t1, then the bare pass from t1 to t2, keeping the
  // best of each.
  for (int round = 0; round < rounds; ++round) {
    auto t0 = Clock::now();
    uint64_t decoded = 0;
    for (const auto& f : *frames) {
      auto peaks = r->decode_peaks(f);
      if (!peaks) {
        std::fprintf(stderr, "%s\n", peaks.error().message().c_str());
        return 1;
      }
      decoded += peaks->size();
    }
    auto t1 = Clock::now();
    uint64_t produced = 0;
    for (const auto& blk : blocks) {
      if (type == 2) {
        if (blk.payload.empty()) continue;
        size_t n =
            ZSTD_decompress(dst.data(), blk.expected, blk.payload.data(), blk.payload.size());
        if (ZSTD_isError(n)) return 1;
        produced += n;
      } else {
        for (size_t k = 0; k + 1 < blk.offsets.size(); ++k) {
          if (blk.offsets[k] == blk.offsets[k + 1]) continue;
          scan.clear();
          std::span<const uint8_t> stream(blk.payload.data() + blk.offsets[k],
                                          blk.offsets[k + 1] - blk.offsets[k]);
          if (codec::lzf_decompress(stream, scan)) return 1;
          produced += scan.size();
        }
      }
    }
    auto t2 = Clock::now();
    // A wrong peak count or an empty bare pass ends the program with status 1 before anything is
    // printed.
    if (decoded != total_peaks || produced == 0) return 1;
    best_ours = std::min(best_ours, std::chrono::duration<double>(t1 - t0).count());
    best_bare = std::min(best_bare, std::chrono::duration<double>(t2 - t1).count());
  }
  std::printf("type %u: %zu frames, %llu peaks\n", type, frames->size(),
              static_cast<unsigned long long>(total_peaks));
  std::printf("  decode_peaks       %8.3f s  %7.1f M peaks/s\n", best_ours,
              total_peaks / best_ours / 1e6);
  std::printf("  bare %-13s %8.3f s  %7.1f M peaks/s\n", type == 2 ? "zstd" : "lzf", best_bare,
              total_peaks / best_bare / 1e6);
  // The target is only printed; the exit status does not depend on the ratio.
  std::printf("  ratio decode/bare  %8.2f (target <= %.1f)\n", best_ours / best_bare,
              type == 2 ? 1.3 : 1.5);
  return 0;
}
