// Small runs for the conversion tests: frames with type-2 blocks built from
// given peaks, the acquisition tables filled by SQL, and metadata that puts
// the bundle on the acquisition-range m/z model.
#pragma once

#include <zstd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bundle_fixture.hpp"
#include "types.hpp"

namespace mzml_bundle {

// The m/z and 1/K0 laws that the metadata below gives: sqrt(m/z) runs
// linearly from sqrt(100) at TOF 0 to sqrt(400) at TOF 1000, and 1/K0 from
// 1.6 at scan 0 to 0.6 at scan 20 (every frame has 20 scans).
constexpr uint32_t kNumScans = 20;
inline double mz_of(uint32_t tof) {
  double root = std::sqrt(100.0) + (std::sqrt(400.0) - std::sqrt(100.0)) / 1000.0 * tof;
  return root * root;
}
inline double inv_mobility_of(uint32_t scan) {
  return 1.6 + (0.6 - 1.6) / static_cast<double>(kNumScans) * scan;
}

// A type-2 block: header, then one zstd frame of byte-plane-interleaved
// words. `peaks` must be ordered by scan, each scan below `num_scans`.
inline std::vector<uint8_t> codec2_block(uint32_t num_scans,
                                         const std::vector<types::Peak>& peaks) {
  const size_t n = num_scans + 2 * peaks.size();
  std::vector<uint32_t> words(n, 0);
  for (const types::Peak& p : peaks) {
    if (p.scan + 1 < num_scans) words[p.scan + 1] += 2;
  }
  size_t at = num_scans;
  uint32_t tof = 0xFFFFFFFFu;
  uint32_t scan = 0;
  for (const types::Peak& p : peaks) {
    if (p.scan != scan) {
      scan = p.scan;
      tof = 0xFFFFFFFFu;
    }
    words[at++] = p.tof - tof;
    words[at++] = p.intensity;
    tof = p.tof;
  }
  std::vector<uint8_t> inner(4 * n);
  for (size_t i = 0; i < n; ++i) {
    for (size_t b = 0; b < 4; ++b) inner[b * n + i] = static_cast<uint8_t>(words[i] >> (8 * b));
  }
  std::vector<uint8_t> compressed(ZSTD_compressBound(inner.size()));
  size_t len = ZSTD_compress(compressed.data(), compressed.size(), inner.data(), inner.size(), 1);
  EXPECT_FALSE(ZSTD_isError(len));
  compressed.resize(len);

  std::vector<uint8_t> block;
  testing_bundle::put_u32(block, static_cast<uint32_t>(8 + compressed.size()));
  testing_bundle::put_u32(block, num_scans);
  block.insert(block.end(), compressed.begin(), compressed.end());
  return block;
}

// One frame of a test run, set up by chained calls:
// TestFrame(1, 1.5, 0).with_peaks({...}).with_summed(170).
struct TestFrame {
  TestFrame(uint32_t id_, double time_, uint32_t msms_type_)
      : id(id_), time(time_), msms_type(msms_type_) {}
  TestFrame& with_peaks(std::vector<types::Peak> p) {
    peaks = std::move(p);
    return *this;
  }
  TestFrame& with_polarity(std::string p) {
    polarity = std::move(p);
    return *this;
  }
  TestFrame& with_accumulation(double v) {
    accumulation_time = v;
    return *this;
  }
  TestFrame& with_summed(uint64_t v) {
    summed_intensities = v;
    return *this;
  }
  TestFrame& with_max(uint64_t v) {
    max_intensity = v;
    return *this;
  }
  // The block offset lies past the end of analysis.tdf_bin.
  TestFrame& broken_block() {
    broken = true;
    return *this;
  }

  uint32_t id;
  double time;
  uint32_t msms_type;
  std::vector<types::Peak> peaks;
  std::string polarity = "+";
  std::optional<double> accumulation_time;
  std::optional<uint64_t> summed_intensities;
  std::optional<uint64_t> max_intensity;
  bool broken = false;
};

class TestRun {
 public:
  TestRun() {
    bundle_.sql(
        kNoSync +
        "INSERT INTO GlobalMetadata VALUES ('OneOverK0AcqRangeLower', '0.6'), "
        "('OneOverK0AcqRangeUpper', '1.6'), ('MzAcqRangeLower', '100'), "
        "('MzAcqRangeUpper', '400'), ('DigitizerNumSamples', '1000');"
        "CREATE TABLE Frames (Id INTEGER PRIMARY KEY, Time REAL, NumScans INTEGER, "
        "NumPeaks INTEGER, TimsId INTEGER, Polarity TEXT, ScanMode INTEGER, MsMsType INTEGER, "
        "MzCalibration INTEGER, AccumulationTime REAL, SummedIntensities INTEGER, "
        "MaxIntensity INTEGER);");
  }

  void add(const TestFrame& f) {
    uint64_t tims_id = 1u << 30;  // far past the end for a broken frame
    if (!f.broken) {
      tims_id = bin_.size();
      auto block = codec2_block(kNumScans, f.peaks);
      bin_.insert(bin_.end(), block.begin(), block.end());
      bin_dirty_ = true;
    }
    auto opt_u64 = [](const std::optional<uint64_t>& v) {
      return v ? std::to_string(*v) : std::string("NULL");
    };
    pending_ +=
        ("INSERT INTO Frames VALUES (" + std::to_string(f.id) + ", " + num(f.time) + ", " +
         std::to_string(kNumScans) + ", " + std::to_string(f.peaks.size()) + ", " +
         std::to_string(tims_id) + ", '" + f.polarity + "', 9, " + std::to_string(f.msms_type) +
         ", 1, " + (f.accumulation_time ? num(*f.accumulation_time) : "NULL") + ", " +
         opt_u64(f.summed_intensities) + ", " + opt_u64(f.max_intensity) + ");");
  }

  void sql(const std::string& statements) {
    flush();
    bundle_.sql(kNoSync + statements);
  }
  std::string path() {
    flush();
    return bundle_.path();
  }

  static std::string num(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
  }

 private:
  // A throwaway database needs no syncing to disk.
  static constexpr std::string_view kNoSyncText = "PRAGMA synchronous = OFF;";
  inline static const std::string kNoSync{kNoSyncText};

  // Frames rows and blocks are written in one go, before the bundle is used.
  void flush() {
    if (!pending_.empty()) bundle_.sql(kNoSync + pending_);
    pending_.clear();
    if (bin_dirty_) bundle_.write_bin(bin_);
    bin_dirty_ = false;
  }

  testing_bundle::TempBundle bundle_{"2"};
  std::vector<uint8_t> bin_;
  bool bin_dirty_ = false;
  std::string pending_;
};

}  // namespace mzml_bundle
