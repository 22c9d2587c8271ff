// Conversion of an open bundle into the canonical records of the record
// library: run metadata, spectrum records and chromatograms.
#pragma once

#include <corvane_core/source.hpp>
#include <corvane_core/types.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "calibration.hpp"
#include "reader.hpp"
#include "types.hpp"

namespace mzml {

namespace cc = corvane_core;

// The instrument-model term for an instrument name (first matching prefix),
// or the generic Bruker term.
cc::types::CvTerm instrument_model_term(std::string_view instrument_name);

// Shape test of an RFC 3339 date-time with a zone.
bool is_rfc3339(std::string_view text);

cc::types::RunMetadata run_metadata_for(const types::Metadata& metadata,
                                        std::string_view source_file_name,
                                        const std::optional<std::string>& instrument_serial_number,
                                        const calibration::BundleCalibration& calibration);

// Native ids: a whole frame, and the scans [begin, end) of one.
std::string frame_native_id(uint32_t frame_id);
std::string window_native_id(uint32_t frame_id, uint32_t begin, uint32_t end);

// The calibrated peaks of one spectrum.
struct PeakArrays {
  std::optional<double> inv_mobility;
  std::vector<double> mz;
  std::vector<float> intensity;
  std::optional<std::vector<float>> inv_mobility_per_peak;
  double total_ion_current = 0.0;
  double base_peak_mz = 0.0;
  double base_peak_intensity = 0.0;
  double low_mz = 0.0;
  double high_mz = 0.0;
};

// Whether the peaks come in scan order, as a frame decodes.
bool in_scan_order(std::span<const types::Peak> peaks);
// The peaks whose scan lies in [lower, upper) (either bound optional) of
// peaks in scan order: found by binary search.
std::span<const types::Peak> scan_stretch(std::span<const types::Peak> peaks,
                                          std::optional<uint32_t> lower,
                                          std::optional<uint32_t> upper);

// The peaks whose scan lies in [lower, upper) (either bound optional),
// calibrated and sorted by m/z; nothing when no peak is selected.
std::optional<PeakArrays> materialize_peaks(std::span<const types::Peak> peaks,
                                            const calibration::Calibration& calibration,
                                            std::optional<uint32_t> lower,
                                            std::optional<uint32_t> upper);

// A record with everything but the precursor and `extra` filled in.
cc::types::SpectrumRecord base_record(uint32_t scan_number, std::string native_id,
                                      uint32_t ms_level, const types::Frame& frame,
                                      PeakArrays peaks);

// What the spectra of one frame take from the acquisition tables: its PASEF
// rows with each row's precursor (nothing where the Precursors table has no
// such row), or its DIA windows (none when the frame has no window group).
struct FrameAcquisition {
  std::span<const types::PasefMsMsInfo> pasef;
  std::span<const std::optional<types::Precursor>> precursors;  // one per PASEF row
  const types::DiaFrameWindows* dia = nullptr;
};

// The acquisition tables of a whole run, read at once, by frame.
class AcquisitionTables {
 public:
  static reader::Result<AcquisitionTables> read(const reader::Reader& reader);
  // Refers to this object.
  FrameAcquisition for_frame(const types::Frame& frame) const;

 private:
  std::vector<types::PasefMsMsInfo> pasef_;
  std::vector<std::optional<types::Precursor>> precursors_;
  std::unordered_map<uint32_t, std::pair<size_t, size_t>> pasef_runs_;
  std::unordered_map<uint32_t, types::DiaFrameWindows> dia_;
};

// The number of spectra that a frame gives.
size_t spectrum_count(const types::Frame& frame, const FrameAcquisition& acquisition);

// The records of one frame from its decoded peaks, numbered from counter + 1.
std::vector<cc::types::SpectrumRecord> spectra_from_peaks(
    const types::Frame& frame, std::span<const types::Peak> peaks,
    const calibration::Calibration& calibration, const FrameAcquisition& acquisition,
    uint32_t counter);

// The records of one frame; `counter` is the running spectrum counter and
// only advances when the frame succeeds.
reader::Result<std::vector<cc::types::SpectrumRecord>> spectra_for_frame(
    const reader::Reader& reader, const types::Frame& frame,
    const calibration::Calibration& calibration, uint32_t& counter);

// Spectrum iterator over `frames`; refers to all three arguments.
std::unique_ptr<cc::source::SpectrumIterator> frame_iter(
    const reader::Reader& reader, const calibration::BundleCalibration& calibration,
    const std::vector<types::Frame>& frames);

// TIC, BPC and PRM target chromatograms, all computed before it returns.
std::unique_ptr<cc::source::ChromatogramIterator> chromatogram_iter(
    const reader::Reader& reader, const std::vector<types::Frame>& frames);

// What a source reads once when it is built.
struct SourceData {
  types::Metadata metadata;
  std::optional<std::string> instrument_serial_number;
  calibration::BundleCalibration calibration;
  std::vector<types::Frame> frames;
  std::string source_file_name;
};

class OwnedTdfSource;

// A source over a reader it borrows; must not outlive the reader.
class TdfSource final : public cc::source::SpectrumSource {
 public:
  // Reads metadata, serial number, bundle calibration and the frame list, in that order.
  static reader::Result<TdfSource> make(const reader::Reader& reader, std::string source_file_name);
  // Opens a reader of its own on `path`; the source file name is the last
  // path component, or "bundle.d" when there is none.
  static reader::Result<OwnedTdfSource> open(const std::string& path);

  cc::types::RunMetadata run_metadata() const override;
  std::unique_ptr<cc::source::SpectrumIterator> iter_spectra() const override;
  std::unique_ptr<cc::source::ChromatogramIterator> iter_chromatograms() const override;

  const SourceData& data() const { return data_; }
  const reader::Reader& reader() const { return *reader_; }

 private:
  friend class OwnedTdfSource;
  TdfSource(const reader::Reader& reader, SourceData data)
      : reader_(&reader), data_(std::move(data)) {}
  const reader::Reader* reader_;
  SourceData data_;
};

// A source that owns its reader; can be moved to another thread whole. It
// answers through a borrowing source over the reader it owns.
class OwnedTdfSource final : public cc::source::SpectrumSource {
 public:
  OwnedTdfSource(std::unique_ptr<reader::Reader> reader, SourceData data)
      : reader_(std::move(reader)), source_(*reader_, std::move(data)) {}

  cc::types::RunMetadata run_metadata() const override { return source_.run_metadata(); }
  std::unique_ptr<cc::source::SpectrumIterator> iter_spectra() const override {
    return source_.iter_spectra();
  }
  std::unique_ptr<cc::source::ChromatogramIterator> iter_chromatograms() const override {
    return source_.iter_chromatograms();
  }

  const SourceData& data() const { return source_.data(); }
  const reader::Reader& reader() const { return *reader_; }

 private:
  std::unique_ptr<reader::Reader> reader_;  // on the heap: the borrowing source points at it
  TdfSource source_;
};

// The last component of a '/'-separated path, ignoring empty and "."
// components; nothing for a root, an empty path, or a path ending in "..".
std::optional<std::string_view> last_path_component(std::string_view path);

// The source file name a stream uses for `path`: its last component as
// UTF-8 (invalid bytes replaced), or "bundle.d" when it has none.
std::string stream_source_file_name(std::string_view path);

}  // namespace mzml
