// The native mzML writer against its floor, and the zlib-format compressors
// it could use, on one bundle.
//
//   bench_mzml BUNDLE_DIR OUT_DIR [THREADS] [ROUNDS]
//
// Prints, best of ROUNDS:
//   - the whole conversion (indexed mzML with zlib, m/z, intensity and 1/K0
//     arrays) on THREADS threads;
//   - its floors on the same threads, nothing written: every frame decoded,
//     its peaks calibrated into the three arrays (in decoded order) and each
//     array compressed with the same compressor and level; and every frame
//     decoded into the spectra the document holds (scans selected, peaks in
//     m/z order) and their arrays compressed so;
//   - for the arrays of the first 200 frames: libdeflate against zlib at the
//     levels where their output sizes meet, time and size.
#include <libdeflate.h>
#include <oneapi/tbb/info.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "codec.hpp"
#include "engine/ordered.hpp"
#include "mzml/mzml.hpp"
#include "output/mzml_writer.hpp"
#include "reader.hpp"

namespace {


using bench::best_of;
using bench::die;

// One frame's peaks as a spectrum stores them: m/z as double, intensity and 1/K0 as float, which
// sets the bytes each compressor gets.
struct Arrays {
  std::vector<double> mz;
  std::vector<float> intensity;
  std::vector<float> mobility;
};

// A frame's peaks as the three arrays a spectrum stores.
void fill(const std::vector<types::Peak>& peaks, const calibration::Calibration& cal, Arrays& a) {
  // Resizing rather than clearing lets a reused Arrays keep its storage; entry i of every array
  // comes from peaks[i], so all three keep the decoded order.
  const size_t n = peaks.size();
  a.mz.resize(n);
  a.intensity.resize(n);
  a.mobility.resize(n);
  for (size_t i = 0; i < n; ++i) {
    a.mz[i] = cal.tof_to_mz(peaks[i].tof);
    a.intensity[i] = static_cast<float>(peaks[i].intensity);
    a.mobility[i] = static_cast<float>(cal.scan_to_inv_mobility(peaks[i].scan));
  }
}

// A view of the elements' bytes with no copy; it is valid only while v lives and is not resized.
template <class T>
std::span<const std::byte> bytes_of(const std::vector<T>& v) {
  return std::as_bytes(std::span<const T>(v));
}

// Per-worker state made by the factory given to ordered_tbb; the encoder is fixed to zlib at level
// 1.
struct Scratch {
  reader::DecodeWorkspace workspace;
  codec::VectorSink sink;
  Arrays arrays;
  output::ArrayEncoder encoder{output::Compression::Zlib, 1};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) die("usage: bench_mzml BUNDLE_DIR OUT_DIR [THREADS] [ROUNDS]");
  const std::string bundle = argv[1];
  // Every conversion round writes the same file; overwrite, set below, lets the later rounds
  // replace it.
  const std::string out = std::string(argv[2]) + "/bench.mzML";
  const unsigned threads = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3]))
                                    : static_cast<unsigned>(tbb::info::default_concurrency());
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;

  auto reader = reader::Reader::open(bundle);
  if (!reader) die(reader.error().message());
  auto frames = reader->frames();
  if (!frames) die(frames.error().message());
  auto cal = reader->bundle_calibration();
  if (!cal) die(cal.error().message());

  output::MzmlOptions options;
  options.threads = threads;
  options.overwrite = true;
  // Filled by each conversion round, so the report shows the last round's counts.
  uint64_t spectra = 0, bytes = 0;
  const double convert = best_of(rounds, [&] {
    auto r = output::write_mzml(bundle, out, options);
    if (!r) die(r.error().message());
    spectra = r->spectra;
    bytes = r->bytes;
  });

  // Atomic because frames are compressed on several threads at once; reset at the start of each
  // round, it holds one round's total.
  std::atomic<uint64_t> compressed{0};
  const double floor = best_of(rounds, [&] {
    compressed = 0;
    // The per-frame results carry nothing (0, accepted by the last callback), so the sizes travel
    // through the atomic instead.
    engine::ordered_tbb<Scratch, int>(
        frames->size(), threads, size_t{threads} * 4, [] { return Scratch{}; },
        [&](size_t i, Scratch& s) {
          const types::Frame& f = (*frames)[i];
          if (!reader->decode_into(f, s.sink, s.workspace)) die("decode failed");
          fill(s.sink.peaks, cal->for_frame(f), s.arrays);
          uint64_t n = s.encoder.compress(bytes_of(s.arrays.mz)).size();
          n += s.encoder.compress(bytes_of(s.arrays.intensity)).size();
          n += s.encoder.compress(bytes_of(s.arrays.mobility)).size();
          compressed += n;
          return 0;
        },
        [](size_t, int) { return true; });
  });
  // Read once, outside the timed rounds; for each frame they decide which spectra the document
  // holds.
  auto tables = mzml::AcquisitionTables::read(*reader);
  if (!tables) die(tables.error().message());
  std::atomic<uint64_t> spectrum_bytes{0};
  const double spectra_floor = best_of(rounds, [&] {
    spectrum_bytes = 0;
    engine::ordered_tbb<Scratch, int>(
        frames->size(), threads, size_t{threads} * 4, [] { return Scratch{}; },
        [&](size_t i, Scratch& s) {
          const types::Frame& f = (*frames)[i];
          const auto acquisition = tables->for_frame(f);
          // A frame that yields no spectrum is skipped before decoding, so its peaks cost nothing
          // in this floor.
          if (mzml::spectrum_count(f, acquisition) == 0) return 0;
          if (!reader->decode_into(f, s.sink, s.workspace)) die("decode failed");
          uint64_t n = 0;
          for (const auto& r :
               mzml::spectra_from_peaks(f, s.sink.peaks, cal->for_frame(f), acquisition, 0)) {
            n += s.encoder.compress(bytes_of(r.mz)).size();
            n += s.encoder.compress(bytes_of(r.intensity)).size();
            // The per-peak 1/K0 array is compressed only for records that carry one.
            if (r.inv_mobility_per_peak) {
              n += s.encoder.compress(bytes_of(*r.inv_mobility_per_peak)).size();
            }
          }
          spectrum_bytes += n;
          return 0;
        },
        [](size_t, int) { return true; });
  });
  std::printf("bundle %s, %zu frames, %u threads, best of %d\n", bundle.c_str(), frames->size(),
              threads, rounds);
  std::printf("  native mzML       %7.3f s  (%llu spectra, %.1f MB)\n", convert,
              static_cast<unsigned long long>(spectra), static_cast<double>(bytes) / 1e6);
  std::printf("  decode + compress %7.3f s  (%.1f MB compressed)\n", floor,
              static_cast<double>(compressed.load()) / 1e6);
  // E.g. 6.0 s of conversion against a 4.0 s floor prints 1.50, just at the target.
  std::printf("  ratio             %7.2f    (target <= 1.5)\n", convert / floor);
  std::printf("  decode + spectra + compress %7.3f s  (%.1f MB compressed)\n", spectra_floor,
              static_cast<double>(spectrum_bytes.load()) / 1e6);
  std::printf("  ratio             %7.2f\n", convert / spectra_floor);

  // The compressors on the same arrays.
  std::vector<Arrays> sample;
  codec::VectorSink sink;
  // Up to 200 frames are decoded once, before any timing, so the runs below measure compression
  // alone.
  for (size_t i = 0; i < std::min<size_t>(frames->size(), 200); ++i) {
    if (!reader->decode_into((*frames)[i], sink)) die("decode failed");
    fill(sink.peaks, cal->for_frame((*frames)[i]), sample.emplace_back());
  }
  // Shared by both compressors and resized to the bound before each array.
  std::vector<std::byte> dst;
  std::printf("  compressor on the arrays of %zu frames:\n", sample.size());
  for (int level : {1, 2, 3, 6}) {
    uint64_t size = 0;
    const double t = best_of(rounds, [&] {
      size = 0;
      for (const Arrays& a : sample) {
        // Each array is compressed as its own zlib stream, as in the floors above.
        for (auto b : {bytes_of(a.mz), bytes_of(a.intensity), bytes_of(a.mobility)}) {
          // compressBound is zlib's largest output for this input; compress2 takes n as the
          // capacity and leaves in it the bytes written, which size adds up.
          uLongf n = compressBound(b.size());
          dst.resize(n);
          if (compress2(reinterpret_cast<Bytef*>(dst.data()), &n,
                        reinterpret_cast<const Bytef*>(b.data()), b.size(), level) != Z_OK) {
            die("zlib failed");
          }
          size += n;
        }
      }
    });
    // Sizes are printed in MB of 10^6 bytes; comparing them across the two loops finds the levels
    // where the outputs meet.
    std::printf("    zlib       level %2d  %7.3f s  %9.1f MB\n", level, t,
                static_cast<double>(size) / 1e6);
  }
  for (int level : {1, 2, 3, 6}) {
    uint64_t size = 0;
    // One compressor per level, made before the timed rounds and freed after them, so allocation
    // is not timed.
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    const double t = best_of(rounds, [&] {
      size = 0;
      for (const Arrays& a : sample) {
        for (auto b : {bytes_of(a.mz), bytes_of(a.intensity), bytes_of(a.mobility)}) {
          dst.resize(libdeflate_zlib_compress_bound(c, b.size()));
          // Returns the compressed size, or 0 if it did not fit in dst, which is sized to
          // libdeflate's bound for this input.
          size += libdeflate_zlib_compress(c, b.data(), b.size(), dst.data(), dst.size());
        }
      }
    });
    libdeflate_free_compressor(c);
    std::printf("    libdeflate level %2d  %7.3f s  %9.1f MB\n", level, t,
                static_cast<double>(size) / 1e6);
  }
  return 0;
}
