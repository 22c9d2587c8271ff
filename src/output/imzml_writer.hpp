// A MALDI imaging run as imzML 1.1 in processed mode: an mzML document of one
// spectrum per MS1 frame that has a spot, its pixel position shifted so the
// raster starts at (1, 1), and the arrays in a binary file beside it (.ibd:
// the document's UUID, then each spectrum's m/z, intensity and, when asked,
// 1/K0 values). Frames go through the pipeline of the mzML writer: decoded,
// calibrated and packed on worker threads, written in order by one writer
// into temporary files renamed onto their names only when both are complete.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>

#include "output/mzml_writer.hpp"

namespace output {

struct ImzmlOptions {
  bool mobility = false;  // the per-peak 1/K0 as a third array
  unsigned mz_bits = 64;  // 64 or 32
  unsigned threads = 0;   // 0: one per core
  bool skip_corrupt = false;
  bool overwrite = false;
};

struct ImzmlSummary {
  uint64_t spectra = 0;
  uint64_t bytes = 0;                       // of the document
  uint64_t ibd_bytes = 0;                   // of the binary file
  std::string uuid;                         // as the document gives it
  std::string sha1;                         // of the binary file, lower-case hex
  std::map<uint32_t, std::string> skipped;  // frame id -> why, with skip_corrupt
};

// The binary file of a document: its path with the extension made ".ibd".
std::string ibd_path(const std::string& imzml_path);

std::expected<ImzmlSummary, ConvertError> write_imzml(const std::string& bundle,
                                                      const std::string& output,
                                                      const ImzmlOptions& options,
                                                      const Progress& progress = nullptr);

}  // namespace output
