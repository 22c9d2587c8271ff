// A whole run as an indexed mzML 1.1.0 file. Frames are decoded, their
// spectra built and their arrays encoded and compressed on worker threads; one
// writer puts the spectra in order into a temporary file beside the output,
// which is renamed onto it only when the document is complete.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "engine/precursors.hpp"
#include "error.hpp"
#include "mzml/mzml.hpp"
#include "output/binary_array.hpp"

namespace output {

enum class Format : uint8_t { Mzml, Mgf };
// MS/MS spectra of PASEF frames: one per selection per frame, or one per
// precursor (its selections summed and centroided). MGF is always by precursor.
enum class Ms2Mode : uint8_t { Selection, Precursor };
// MS1 spectra: the frame's peaks as they are, or summed over its scans and centroided.
enum class Ms1Mode : uint8_t { Frame, Summed };

struct MzmlOptions {
  Format format = Format::Mzml;
  Ms1Mode ms1 = Ms1Mode::Frame;
  Ms2Mode ms2 = Ms2Mode::Selection;
  engine::CentroidOptions centroid;
  bool mobility = true;  // the per-peak 1/K0 array
  Compression compression = Compression::Zlib;
  bool numpress = false;  // linear for m/z and time, short logged float otherwise
  unsigned mz_bits = 64;  // 64 or 32; no effect with numpress
  unsigned threads = 0;   // 0: one per core
  bool skip_corrupt = false;
  bool overwrite = false;
  // The zlib level in libdeflate's scale.
  int zlib_level = 1;
};

struct MzmlSummary {
  uint64_t spectra = 0;
  uint64_t chromatograms = 0;
  uint64_t bytes = 0;
  std::map<uint32_t, std::string> skipped;             // frame id -> why, with skip_corrupt
  std::map<uint32_t, std::string> skipped_precursors;  // precursor id -> why
};

class ConvertError {
 public:
  enum class Kind : uint8_t {
    Bundle,     // the bundle cannot be read (a corrupt frame without skip_corrupt, too)
    Output,     // the output cannot be written
    Exists,     // the output exists and overwrite is off
    Encoding,   // an array cannot be stored as asked
    Cancelled,  // the progress callback asked to stop
    OutOfMemory,
  };
  static ConvertError bundle(error::Error e, std::optional<uint32_t> frame = std::nullopt);
  static ConvertError make(Kind kind, std::string message);

  Kind kind() const { return kind_; }
  // The frame a Bundle failure happened in, when it happened in one.
  std::optional<uint32_t> frame() const { return frame_; }
  const std::string& message() const { return message_; }

 private:
  ConvertError(Kind kind, std::string message, std::optional<uint32_t> frame)
      : kind_(kind), message_(std::move(message)), frame_(frame) {}
  Kind kind_;
  std::string message_;
  std::optional<uint32_t> frame_;
};

// Called by the writer after each frame with the spectra written and their
// total; returning false stops the conversion (nothing is left behind).
using Progress = std::function<bool(uint64_t done, uint64_t total)>;

// How a document differs from indexed mzML (imzML: a plain mzML document
// with one more vocabulary, file-content terms and parameter groups): text
// put in at those places.
struct DocumentForm {
  bool indexed = true;
  std::string cv;                      // more <cv/> lines
  std::string file_content;            // more cvParam lines of fileContent
  std::string after_file_description;  // referenceableParamGroupList, say
  std::string after_software;          // scanSettingsList, say
};

// The document up to and including the opening of <run>.
std::string document_header(const mzml::SourceData& data, const std::string& bundle,
                            const DocumentForm& form);

// What a document says about the run, read through the engine (its frames
// include those recorded without data).
std::expected<mzml::SourceData, ConvertError> run_source_data(const engine::Run& run,
                                                              std::string source_file_name);

std::expected<MzmlSummary, ConvertError> write_mzml(const std::string& bundle,
                                                    const std::string& output,
                                                    const MzmlOptions& options,
                                                    const Progress& progress = nullptr);

}  // namespace output
