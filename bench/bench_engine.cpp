// The whole-run engine against its floors, on one bundle.
//
//   bench_engine BUNDLE_DIR [ROUNDS]
//
// Prints, best of ROUNDS, each measurement beside the one it is compared with:
//   - one thread, raw columns (frame_id, scan, tof, intensity), against the
//     bare zstd decompression of the same blocks (read into memory
//     beforehand, one reused context and buffer), and the same with no
//     columns at all (decoding and filtering, no fresh output memory);
//   - two threads against one, for the raw and for the calibrated columns;
//   - a narrow slice (1 % of the retention time, 10 % of the 1/K0 range,
//     1 % of the m/z range) against the whole run.
#include <fcntl.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "engine/engine.hpp"
#include "reader.hpp"

namespace {


using bench::best_of;
using bench::die;

size_t rows_of(const engine::Run& run, const engine::Query& q,
               std::span<const engine::Column> columns, engine::Options o) {
  auto t = run.peaks(q, columns, o);
  if (!t) die(t.error().message());
  return t->rows;
}

void line(const char* what, double ours, const char* against, double theirs, double target,
          bool at_most) {
  std::printf("  %-30s %7.3f s | %-22s %7.3f s | ratio %5.2f (target %s %.1f)\n", what, ours,
              against, theirs, ours / theirs, at_most ? "<=" : ">=", target);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s BUNDLE_DIR [ROUNDS]\n", argv[0]);
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  auto run = engine::Run::open(argv[1]);
  if (!run) die(run.error().message());
  const auto& frames = run->frames();

  // The zstd payloads in memory, for the floor.
  reader::File file(::open((std::string(argv[1]) + "/analysis.tdf_bin").c_str(), O_RDONLY));
  struct Block {
    std::vector<uint8_t> payload;
    uint64_t expected;
  };
  std::vector<Block> blocks;
  uint64_t max_e = 1, total_peaks = 0;
  for (const auto& f : frames) {
    total_peaks += f.num_peaks;
    uint8_t head[8];
    if (!reader::read_at_exact(file, f.tims_id, std::as_writable_bytes(std::span(head))))
      die("read");
    uint32_t b, s;
    std::memcpy(&b, head, 4);
    std::memcpy(&s, head + 4, 4);
    if (b < 9 || f.num_peaks == 0) continue;
    Block blk{std::vector<uint8_t>(b - 8), 8ull * f.num_peaks + 4ull * s};
    if (!reader::read_at_exact(file, f.tims_id + 8, std::as_writable_bytes(std::span(blk.payload))))
      die("read");
    max_e = std::max(max_e, blk.expected);
    blocks.push_back(std::move(blk));
  }
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  std::vector<uint8_t> dst(max_e);
  const double bare = best_of(rounds, [&] {
    for (const auto& blk : blocks) {
      size_t n = ZSTD_decompressDCtx(dctx.get(), dst.data(), blk.expected, blk.payload.data(),
                                     blk.payload.size());
      if (ZSTD_isError(n)) die("zstd");
    }
  });

  using C = engine::Column;
  const C raw[] = {C::FrameId, C::Scan, C::Tof, C::Intensity};
  const C calibrated[] = {C::FrameId, C::Scan, C::Tof, C::Intensity, C::Mz, C::InvMobility, C::Rt};
  engine::Query all;
  auto timed = [&](std::span<const C> cols, unsigned threads,
                   const engine::Query& q = engine::Query()) {
    return best_of(rounds, [&] { rows_of(*run, q, cols, {threads, false, {}}); });
  };

  std::printf("%zu frames, %llu peaks, best of %d\n", frames.size(),
              static_cast<unsigned long long>(total_peaks), rounds);
  const double raw1 = timed(raw, 1);
  line("raw columns, 1 thread", raw1, "bare zstd, 1 thread", bare, 1.3, true);
  line("no columns, 1 thread", timed({}, 1), "bare zstd, 1 thread", bare, 1.3, true);
  line("raw columns, 1 thread", raw1, "2 threads", timed(raw, 2), 1.7, false);
  line("calibrated columns, 1 thread", timed(calibrated, 1), "2 threads", timed(calibrated, 2), 1.7,
       false);

  // The narrow slice, in the middle of each axis.
  double t_lo = 1e300, t_hi = -1e300;
  for (const auto& f : frames) {
    t_lo = std::min(t_lo, f.time);
    t_hi = std::max(t_hi, f.time);
  }
  const auto& cal = run->calibration();
  if (!cal) die(cal.error().message());
  const auto& c = cal->default_calibration;
  const double k_a = c.scan_to_inv_mobility(0), k_b = c.scan_to_inv_mobility(927);
  const double k_lo = std::min(k_a, k_b), k_span = std::abs(k_b - k_a);
  engine::Query slice;
  slice.rt = engine::Range<double>{t_lo + 0.5 * (t_hi - t_lo), t_lo + 0.51 * (t_hi - t_lo)};
  slice.inv_mobility = engine::Range<double>{k_lo + 0.45 * k_span, k_lo + 0.55 * k_span};
  slice.mz = engine::Range<double>{100.0 + 0.5 * 1600.0, 100.0 + 0.51 * 1600.0};
  const double whole = timed(calibrated, 0);
  const double narrow = timed(calibrated, 0, slice);
  std::printf("  narrow slice: %zu of %zu rows\n", rows_of(*run, slice, calibrated, {}),
              rows_of(*run, all, calibrated, {}));
  line("whole run, default threads", whole, "narrow slice", narrow, 10.0, false);
  return 0;
}
