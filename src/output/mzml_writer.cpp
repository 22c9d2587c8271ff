#include "output/mzml_writer.hpp"

#include <oneapi/tbb/info.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "codec.hpp"
#include "engine/ordered.hpp"
#include "engine/precursors.hpp"
#include "mzml/mzml.hpp"
#include "output/output_file.hpp"
#include "output/run_tables.hpp"
#include "output/xml_text.hpp"
#include "reader.hpp"
#include "text.hpp"

namespace output {

namespace cc = corvane_core;

namespace {

// The message of a frame's failure, naming the frame when the message does not.
std::string frame_message(const error::Error& e, std::optional<uint32_t> frame) {
  if (!frame || e.kind() == error::Kind::CorruptFrame) return e.message();
  return "frame " + std::to_string(*frame) + ": " + e.message();
}

}  // namespace

ConvertError ConvertError::bundle(error::Error e, std::optional<uint32_t> frame) {
  return ConvertError(Kind::Bundle, frame_message(e, frame), frame);
}

ConvertError ConvertError::make(Kind kind, std::string message) {
  return ConvertError(kind, std::move(message), std::nullopt);
}

namespace {

using Failure = std::unexpected<ConvertError>;

// Frames between the reader and the writer, per thread: enough that a large
// frame in the way of the in-order writer does not leave workers idle.
constexpr size_t kFramesInFlightPerThread = 16;

constexpr uint32_t kMs1 = 0;
constexpr uint32_t kPasef = 8;
constexpr uint32_t kDia = 9;
constexpr uint32_t kPrm = 10;
// A frame kind no table describes: what a PRM frame that does not decode
// becomes for the chromatograms.
constexpr uint32_t kNotDecoded = 0xffffffff;

constexpr const char* kSourceFileId = "RAW1";
constexpr const char* kInstrumentId = "IC1";
constexpr const char* kSoftwareId = "velmora";
constexpr const char* kProcessingId = "velmora_conversion";

// Spectrum elements start at this depth; the consumer writes the indent and
// the element's opening up to its index.
constexpr int kSpectrumIndent = 6;
constexpr std::string_view kSpectrumOpen = "      <spectrum index=\"";

// A term of PSI-MS or UO, with an optional unit.

constexpr Term kMsLevel{"MS:1000511", "ms level"};
constexpr Term kMs1Spectrum{"MS:1000579", "MS1 spectrum"};
constexpr Term kMsnSpectrum{"MS:1000580", "MSn spectrum"};
constexpr Term kTic{"MS:1000285", "total ion current"};
constexpr Term kBasePeakMz{"MS:1000504", "base peak m/z"};
constexpr Term kBasePeakIntensity{"MS:1000505", "base peak intensity"};
constexpr Term kLowestMz{"MS:1000528", "lowest observed m/z"};
constexpr Term kHighestMz{"MS:1000527", "highest observed m/z"};
constexpr Term kPositive{"MS:1000130", "positive scan"};
constexpr Term kNegative{"MS:1000129", "negative scan"};
constexpr Term kCentroid{"MS:1000127", "centroid spectrum"};
constexpr Term kProfile{"MS:1000128", "profile spectrum"};
constexpr Term kNoCombination{"MS:1000795", "no combination"};
constexpr Term kScanStart{"MS:1000016", "scan start time"};
constexpr Term kInvMobility{"MS:1002815", "inverse reduced ion mobility"};
constexpr Term kInjectionTime{"MS:1000927", "ion injection time"};
constexpr Term kFilterString{"MS:1000512", "filter string"};
constexpr Term kTargetMz{"MS:1000827", "isolation window target m/z"};
constexpr Term kLowerOffset{"MS:1000828", "isolation window lower offset"};
constexpr Term kUpperOffset{"MS:1000829", "isolation window upper offset"};
constexpr Term kSelectedMz{"MS:1000744", "selected ion m/z"};
constexpr Term kPeakIntensity{"MS:1000042", "peak intensity"};
constexpr Term kChargeState{"MS:1000041", "charge state"};
constexpr Term kCollisionEnergy{"MS:1000045", "collision energy"};
constexpr Term kDissociationMethod{"MS:1000044", "dissociation method"};
constexpr Term kChromatogramType{"MS:1000626", "chromatogram type"};
constexpr Term kTicChromatogram{"MS:1000235", "total ion current chromatogram"};
constexpr Term kSrmChromatogram{"MS:1001473", "selected reaction monitoring chromatogram"};
constexpr Term kSerialNumber{"MS:1000529", "instrument serial number"};

constexpr Term kMz{"MS:1000040", "m/z"};
constexpr Term kCounts{"MS:1000131", "number of detector counts"};
constexpr Term kSecond{"UO:0000010", "second"};
constexpr Term kMillisecond{"UO:0000028", "millisecond"};
constexpr Term kElectronvolt{"UO:0000266", "electronvolt"};
constexpr Term kVsPerCm2{"MS:1002814", "volt-second per square centimeter"};

// The activation term of each dissociation method, in enum order (none for
// the one without a term).
constexpr std::optional<Term> kActivation[] = {
    Term{"MS:1000422", "beam-type collision-induced dissociation"},  // HCD
    std::nullopt,                                                    // MPID
    Term{"MS:1000598", "electron transfer dissociation"},
    Term{"MS:1000133", "collision-induced dissociation"},
    Term{"MS:1000250", "electron capture dissociation"},
    Term{"MS:1000262", "infrared multiphoton dissociation"},
    Term{"MS:1000435", "photodissociation"},
    Term{"MS:1000599", "pulsed q dissociation"},
    Term{"MS:1003246", "ultraviolet photodissociation"},
    Term{"MS:1000136", "surface-induced dissociation"},
    Term{"MS:1002631", "electron-transfer/higher-energy collision dissociation"},
};

void param_cv(std::string& out, int depth, const cc::types::CvTerm& term) {
  indent(out, depth);
  out.append("<cvParam cvRef=\"PSI-MS\" accession=\"");
  append_escaped(out, term.accession.view());
  out.append("\" name=\"");
  append_escaped(out, term.name.view());
  out.append("\" value=\"\"/>\n");
}

bool finite(const std::optional<double>& v) { return v && std::isfinite(*v); }

// `text` made into an xs:ID: a letter or underscore first, only letters,
// digits, '_', '.' and '-'.
std::string xml_id(std::string_view text) {
  std::string id;
  for (unsigned char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == '-';
    id.push_back(ok ? static_cast<char>(c) : '_');
  }
  if (id.empty() ||
      !((id[0] >= 'A' && id[0] <= 'Z') || (id[0] >= 'a' && id[0] <= 'z') || id[0] == '_')) {
    id.insert(id.begin(), '_');
  }
  return id;
}

// How the arrays of the document are stored.
struct Storages {
  Storage mz;
  Storage intensity;
  Storage mobility;
  Storage time;
};

Storages storages_for(const MzmlOptions& o) {
  if (o.numpress) {
    return {Storage::NumpressLinear, Storage::NumpressSlof, Storage::NumpressSlof,
            Storage::NumpressLinear};
  }
  return {o.mz_bits == 32 ? Storage::Float32 : Storage::Float64, Storage::Float32, Storage::Float32,
          Storage::Float32};
}

// What every worker reads.
struct Shared {
  const engine::Run* run;
  const calibration::BundleCalibration* calibration;
  const RunTables* tables;
  const std::vector<types::Frame>* frames;
  const engine::PrecursorPlan* plan;
  std::vector<size_t> selected;                 // positions in frames of the frames with output
  std::vector<std::vector<size_t>> completing;  // by selected frame: plan entries it completes
  std::vector<bool> ms1_frame_ids;              // by frame id: an MS1 frame of the run
  std::vector<uint64_t> first_scan;             // by selected frame: its first spectrum's number
  std::vector<uint64_t> ms1_scan;               // by frame id: its MS1 spectrum's number, or 0
  const MzmlOptions* options;
  Storages storages;
};

// The MS1 frame of the run whose spectrum has `native_id` ("frame=N scan=1").
std::optional<uint32_t> parent_ms1_frame(const Shared& sh, const std::string& native_id) {
  constexpr std::string_view kPrefix = "frame=";
  constexpr std::string_view kSuffix = " scan=1";
  std::string_view id(native_id);
  if (!id.starts_with(kPrefix) || !id.ends_with(kSuffix)) return std::nullopt;
  id = id.substr(kPrefix.size(), id.size() - kPrefix.size() - kSuffix.size());
  auto n = text::parse_u32(id);
  if (!n || std::to_string(*n) != id) return std::nullopt;
  if (*n >= sh.ms1_frame_ids.size() || !sh.ms1_frame_ids[*n]) return std::nullopt;
  return *n;
}

// Spectrum ids in the document end in " scan=N", N the spectrum's number,
// unique and increasing across the file (its position from 1 when no
// spectrum is skipped), which readers that take the scan number from the id
// need. What comes before names the spectrum's source: "frame=F" for an MS1
// frame, "frame=F scans=B-E" for a selection of scans B to E, "precursor=P"
// for a precursor's summed spectrum.
std::string numbered_id(std::string_view source, uint64_t number) {
  std::string id(source);
  id.append(" scan=");
  id.append(std::to_string(number));
  return id;
}

// The document's id for a record of the module, whose id is "frame=F scan=1"
// for a whole frame or "frame=F scan=B-E" for a selection.
std::string record_id(std::string_view native_id, uint64_t number) {
  constexpr std::string_view kScan = " scan=";
  const size_t at = native_id.rfind(kScan);
  if (at == std::string_view::npos) return numbered_id(native_id, number);
  const std::string_view scans = native_id.substr(at + kScan.size());
  if (scans.find('-') == std::string_view::npos)
    return numbered_id(native_id.substr(0, at), number);
  std::string source(native_id.substr(0, at));
  source.append(" scans=");
  source.append(scans);
  return numbered_id(source, number);
}

// The part of a document id before its number: what two spectra must not
// share.
std::string_view id_source(std::string_view id) {
  const size_t at = id.rfind(" scan=");
  return at == std::string_view::npos ? id : id.substr(0, at);
}

// A precursor list of one precursor; `inv_mobility` is the selected ion's
// 1/K0, and `ccs` its cross section when the record has none.
void append_precursor(std::string& out, const Shared& sh, const cc::types::PrecursorInfo& p,
                      const std::optional<double>& inv_mobility = std::nullopt,
                      const std::optional<double>& ccs = std::nullopt) {
  const int d = kSpectrumIndent + 2;
  indent(out, d);
  out.append("<precursorList count=\"1\">\n");
  indent(out, d + 2);
  out.append("<precursor");
  if (const auto parent =
          p.precursor_native_id ? parent_ms1_frame(sh, *p.precursor_native_id) : std::nullopt;
      parent && *parent < sh.ms1_scan.size() && sh.ms1_scan[*parent] != 0) {
    out.append(" spectrumRef=\"");
    append_escaped(out, numbered_id("frame=" + std::to_string(*parent), sh.ms1_scan[*parent]));
    out.push_back('"');
  }
  out.append(">\n");
  const bool target = finite(p.target_mz);
  const bool width = finite(p.isolation_width);
  if (target || width) {
    indent(out, d + 4);
    out.append("<isolationWindow>\n");
    if (target) param(out, d + 6, kTargetMz, *p.target_mz, kMz);
    if (width) {
      param(out, d + 6, kLowerOffset, *p.isolation_width / 2.0, kMz);
      param(out, d + 6, kUpperOffset, *p.isolation_width / 2.0, kMz);
    }
    indent(out, d + 4);
    out.append("</isolationWindow>\n");
  }
  if (finite(p.selected_mz)) {
    indent(out, d + 4);
    out.append("<selectedIonList count=\"1\">\n");
    indent(out, d + 6);
    out.append("<selectedIon>\n");
    param(out, d + 8, kSelectedMz, *p.selected_mz, kMz);
    if (finite(p.intensity)) param(out, d + 8, kPeakIntensity, *p.intensity, kCounts);
    if (p.charge) param_int(out, d + 8, kChargeState, *p.charge);
    // The cross section first: some readers take either term as the ion's
    // mobility and keep the last one.
    if (const std::optional<double>& area = finite(p.ccs) ? p.ccs : ccs; finite(area)) {
      param(out, d + 8, {"MS:1002954", "collisional cross sectional area"}, *area,
            Term{"UO:0000324", "square angstrom"});
    }
    if (finite(inv_mobility)) param(out, d + 8, kInvMobility, *inv_mobility, kVsPerCm2);
    indent(out, d + 6);
    out.append("</selectedIon>\n");
    indent(out, d + 4);
    out.append("</selectedIonList>\n");
  }
  indent(out, d + 4);
  out.append("<activation>\n");
  bool any = false;
  if (p.activation) {
    const auto& term = kActivation[static_cast<size_t>(*p.activation)];
    if (term) {
      param(out, d + 6, *term);
      any = true;
    }
  }
  if (finite(p.collision_energy)) {
    param(out, d + 6, kCollisionEnergy, *p.collision_energy, kElectronvolt);
    any = true;
  }
  if (!any) param(out, d + 6, kDissociationMethod);  // the element may not be empty
  indent(out, d + 4);
  out.append("</activation>\n");
  indent(out, d + 2);
  out.append("</precursor>\n");
  indent(out, d);
  out.append("</precursorList>\n");
}

// The end of a spectrum's array list and of the spectrum.
void close_spectrum(std::string& out) {
  indent(out, kSpectrumIndent + 2);
  out.append("</binaryDataArrayList>\n");
  indent(out, kSpectrumIndent);
  out.append("</spectrum>\n");
}

// One spectrum from just after its index value to its closing tag;
// `selected_inv_mobility` is the 1/K0 of its precursor's selected ion.
bool append_spectrum(std::string& out, const Shared& sh, ArrayEncoder& encoder,
                     const std::string& id, const cc::types::SpectrumRecord& r,
                     const std::optional<double>& selected_inv_mobility, std::string& error) {
  const int d = kSpectrumIndent + 2;
  out.append("\" id=\"");
  append_escaped(out, id);
  out.append("\" defaultArrayLength=\"");
  append_uint(out, r.mz.size());
  out.append("\">\n");
  param_int(out, d, kMsLevel, r.ms_level);
  param(out, d, r.ms_level == 1 ? kMs1Spectrum : kMsnSpectrum);
  const double tic = r.effective_tic();
  if (std::isfinite(tic)) param(out, d, kTic, tic);
  if (const auto base = r.effective_base_peak()) {
    if (std::isfinite(base->mz) && std::isfinite(base->intensity)) {
      param(out, d, kBasePeakMz, base->mz, kMz);
      param(out, d, kBasePeakIntensity, base->intensity, kCounts);
    }
  }
  if (!r.mz.empty() && finite(r.low_mz) && finite(r.high_mz)) {
    param(out, d, kLowestMz, *r.low_mz, kMz);
    param(out, d, kHighestMz, *r.high_mz, kMz);
  }
  if (r.polarity) {
    param(out, d, *r.polarity == cc::enums::Polarity::Positive ? kPositive : kNegative);
  }
  param(out, d, r.scan_mode == cc::enums::ScanMode::Profile ? kProfile : kCentroid);

  indent(out, d);
  out.append("<scanList count=\"1\">\n");
  param(out, d + 2, kNoCombination);
  indent(out, d + 2);
  out.append("<scan>\n");
  param(out, d + 4, kScanStart, r.retention_time_sec, kSecond);
  if (finite(r.inv_mobility)) param(out, d + 4, kInvMobility, *r.inv_mobility, kVsPerCm2);
  if (finite(r.ion_injection_time_ms)) {
    param(out, d + 4, kInjectionTime, *r.ion_injection_time_ms, kMillisecond);
  }
  if (r.filter) param_text(out, d + 4, kFilterString, *r.filter);
  indent(out, d + 2);
  out.append("</scan>\n");
  indent(out, d);
  out.append("</scanList>\n");

  if (r.precursor) {
    const cc::types::PrecursorInfo& p = *r.precursor;
    std::optional<double> ccs;
    if (selected_inv_mobility && p.charge && finite(p.selected_mz)) {
      ccs = engine::ccs_from_inv_mobility(*selected_inv_mobility, *p.selected_mz, *p.charge);
    }
    append_precursor(out, sh, p, selected_inv_mobility, ccs);
  }

  const bool mobility = sh.options->mobility && r.inv_mobility_per_peak && !r.mz.empty();
  indent(out, d);
  out.append(mobility ? "<binaryDataArrayList count=\"3\">\n"
                      : "<binaryDataArrayList count=\"2\">\n");
  const Storages& st = sh.storages;
  if (!encoder.append(out, d + 2, kMzArray, std::span<const double>(r.mz), st.mz, error) ||
      !encoder.append(out, d + 2, kIntensityArray, std::span<const float>(r.intensity),
                      st.intensity, error)) {
    return false;
  }
  if (mobility &&
      !encoder.append(out, d + 2, kMobilityArray, std::span<const float>(*r.inv_mobility_per_peak),
                      st.mobility, error)) {
    return false;
  }
  close_spectrum(out);
  return true;
}

// The opening of a spectrum from just after its index value: its id and
// array length, MS level, kind, totals and the base peak.
template <class Intensity>
void spectrum_head(std::string& out, std::string_view id, uint32_t ms_level,
                   std::span<const double> mz, std::span<const Intensity> intensity) {
  const int d = kSpectrumIndent + 2;
  out.append("\" id=\"");
  append_escaped(out, id);
  out.append("\" defaultArrayLength=\"");
  append_uint(out, mz.size());
  out.append("\">\n");
  param_int(out, d, kMsLevel, ms_level);
  param(out, d, ms_level == 1 ? kMs1Spectrum : kMsnSpectrum);
  double tic = 0.0;
  size_t best = 0;
  for (size_t i = 0; i < intensity.size(); ++i) {
    tic += static_cast<double>(intensity[i]);
    if (intensity[i] > intensity[best]) best = i;
  }
  param(out, d, kTic, tic);
  if (!mz.empty()) {
    param(out, d, kBasePeakMz, mz[best], kMz);
    param(out, d, kBasePeakIntensity, static_cast<double>(intensity[best]), kCounts);
    param(out, d, kLowestMz, mz.front(), kMz);
    param(out, d, kHighestMz, mz.back(), kMz);
  }
}

void polarity_param(std::string& out, const types::Frame& frame) {
  const int d = kSpectrumIndent + 2;
  if (frame.polarity_symbol == "+") param(out, d, kPositive);
  if (frame.polarity_symbol == "-") param(out, d, kNegative);
}

// The arrays of a spectrum without per-peak mobility, and its closing tag.
bool spectrum_arrays(std::string& out, const Shared& sh, ArrayEncoder& encoder,
                     const engine::Centroids& c, std::string& error) {
  const int d = kSpectrumIndent + 2;
  indent(out, d);
  out.append("<binaryDataArrayList count=\"2\">\n");
  if (!encoder.append(out, d + 2, kMzArray, std::span<const double>(c.mz), sh.storages.mz, error) ||
      !encoder.append(out, d + 2, kIntensityArray, std::span<const double>(c.intensity),
                      sh.storages.intensity, error)) {
    return false;
  }
  close_spectrum(out);
  return true;
}

// The scan list of a spectrum summed from several: one scan with its time,
// 1/K0 and injection time.
void summed_scan(std::string& out, double time, const std::optional<double>& inv_mobility,
                 const std::optional<double>& injection_time) {
  const int d = kSpectrumIndent + 2;
  indent(out, d);
  out.append("<scanList count=\"1\">\n");
  param(out, d + 2, {"MS:1000571", "sum of spectra"});
  indent(out, d + 2);
  out.append("<scan>\n");
  param(out, d + 4, kScanStart, time, kSecond);
  if (finite(inv_mobility)) param(out, d + 4, kInvMobility, *inv_mobility, kVsPerCm2);
  if (finite(injection_time)) param(out, d + 4, kInjectionTime, *injection_time, kMillisecond);
  indent(out, d + 2);
  out.append("</scan>\n");
  indent(out, d);
  out.append("</scanList>\n");
}

// An MS1 frame summed over its scans.
bool append_summed_frame(std::string& out, const Shared& sh, ArrayEncoder& encoder,
                         const std::string& id, const types::Frame& frame,
                         const engine::Centroids& c, std::string& error) {
  const int d = kSpectrumIndent + 2;
  spectrum_head<double>(out, id, 1, c.mz, c.intensity);
  polarity_param(out, frame);
  param(out, d, kCentroid);
  summed_scan(out, frame.time, std::nullopt, frame.accumulation_time);
  return spectrum_arrays(out, sh, encoder, c, error);
}

std::string precursor_native_id(uint32_t id) { return "precursor=" + std::to_string(id); }

// A precursor's summed spectrum.
bool append_precursor_spectrum(std::string& out, const Shared& sh, ArrayEncoder& encoder,
                               const std::string& id, const engine::PrecursorSpectrum& p,
                               std::string& error) {
  const int d = kSpectrumIndent + 2;
  const engine::Selection& first = p.selections.front();
  const types::Frame& first_frame = sh.run->frames()[*sh.run->find_frame(first.frame_id)];
  spectrum_head<double>(out, id, 2, p.peaks.mz, p.peaks.intensity);
  polarity_param(out, first_frame);
  param(out, d, kCentroid);
  summed_scan(out, p.retention_time, p.inv_mobility, std::nullopt);

  cc::types::PrecursorInfo info;
  info.target_mz = first.isolation_mz;
  info.isolation_width = first.isolation_width;
  info.selected_mz = p.selected_mz;
  if (p.precursor.charge) info.charge = static_cast<int32_t>(*p.precursor.charge);
  info.intensity = p.precursor.intensity;
  info.collision_energy = first.collision_energy;
  info.activation = cc::enums::Activation::HCD;
  info.precursor_native_id = mzml::frame_native_id(p.precursor.parent_frame_id);
  info.ccs = p.ccs;
  append_precursor(out, sh, info, p.inv_mobility);
  return spectrum_arrays(out, sh, encoder, p.peaks, error);
}

// A precursor's spectrum as an MGF entry.
void append_mgf(std::string& out, const engine::PrecursorSpectrum& p) {
  out.append("BEGIN IONS\nTITLE=");
  out.append(precursor_native_id(p.precursor.id));
  out.append(" native_ids=");
  for (size_t i = 0; i < p.selections.size(); ++i) {
    const engine::Selection& s = p.selections[i];
    if (i) out.push_back(';');
    out.append(mzml::window_native_id(s.frame_id, s.scan_begin, s.scan_end));
  }
  // What the bundle said when the isotope envelope changed it.
  if (p.refined_from) {
    out.append(" bundle_mz=");
    if (p.refined_from->monoisotopic_mz) {
      append_double(out, *p.refined_from->monoisotopic_mz);
    } else {
      out.append("none");
    }
    out.append(" bundle_charge=");
    if (p.refined_from->charge) {
      append_int(out, *p.refined_from->charge);
    } else {
      out.append("none");
    }
  }
  // A field whose number is not finite is left out, as in the mzML.
  if (std::isfinite(p.selected_mz)) {
    out.append("\nPEPMASS=");
    append_double(out, p.selected_mz);
    if (std::isfinite(p.precursor.intensity)) {
      out.push_back(' ');
      append_double(out, p.precursor.intensity);
    }
  }
  if (p.precursor.charge) {
    const int32_t charge = static_cast<int32_t>(*p.precursor.charge);
    out.append("\nCHARGE=");
    append_int(out, charge < 0 ? -int64_t{charge} : charge);
    out.push_back(charge < 0 ? '-' : '+');
  }
  if (std::isfinite(p.retention_time)) {
    out.append("\nRTINSECONDS=");
    append_double(out, p.retention_time);
  }
  if (finite(p.inv_mobility)) {
    out.append("\nION_MOBILITY=");
    append_double(out, *p.inv_mobility);
  }
  out.push_back('\n');
  for (size_t i = 0; i < p.peaks.mz.size(); ++i) {
    append_double(out, p.peaks.mz[i]);
    out.push_back(' ');
    append_double(out, p.peaks.intensity[i]);
    out.push_back('\n');
  }
  out.append("END IONS\n\n");
}

// A spectrum's reference to the spectrum of its parent MS1 frame: the
// spectrumRef attribute, which the writer leaves out when that spectrum is
// not in the document.
struct ParentRef {
  size_t spectrum = 0;  // which of the frame's spectra
  size_t at = 0;        // where the attribute starts in the frame's text
  size_t length = 0;
  uint32_t frame = 0;
};

// What a worker hands the writer for one frame.
struct FrameText {
  std::string text;
  std::vector<size_t> starts;    // where each spectrum's text starts
  std::vector<std::string> ids;  // and its native id
  std::vector<ParentRef> parent_refs;
  std::optional<error::Error> error;
  std::map<uint32_t, std::string> failed_precursors;  // id -> why
  std::map<uint32_t, error::Error> failed_frames;     // frames of failed precursors
  std::optional<std::string> encoding_error;
  bool out_of_memory = false;
};

struct Scratch {
  engine::FrameCache cache;
  ArrayEncoder encoder;
};

// Notes the parent reference of the spectrum just appended, which refers to
// the spectrum of MS1 frame `parent` when there is one.
void note_parent_ref(FrameText& out, const std::optional<uint32_t>& parent) {
  if (!parent) return;
  constexpr std::string_view kRef = " spectrumRef=\"";
  const size_t at = out.text.find(kRef, out.starts.back());
  if (at == std::string::npos) return;
  const size_t end = out.text.find('"', at + kRef.size());
  if (end == std::string::npos) return;
  out.parent_refs.push_back({out.starts.size() - 1, at, end + 1 - at, *parent});
}

// The frame's own spectra, in the document's form.
bool frame_spectra(FrameText& out, const Shared& sh, const types::Frame& frame, size_t position,
                   uint64_t first_scan, Scratch& scratch, std::string& error) {
  const MzmlOptions& o = *sh.options;
  const bool by_precursor = o.ms2 == Ms2Mode::Precursor;
  const bool own =
      o.format == Format::Mzml && frame_spectrum_count(frame, *sh.tables, by_precursor) > 0;
  if (!own) return true;
  auto peaks = scratch.cache.peaks(*sh.run, position);
  if (!peaks) {
    out.error = std::move(peaks.error());
    return true;
  }
  const calibration::Calibration calibration = sh.calibration->for_frame(frame);
  if (frame.msms_type == kMs1 && o.ms1 == Ms1Mode::Summed) {
    const engine::Centroids c = engine::summed_spectrum(**peaks, calibration, o.centroid);
    out.starts.push_back(out.text.size());
    out.ids.push_back(numbered_id("frame=" + std::to_string(frame.id), first_scan));
    return append_summed_frame(out.text, sh, scratch.encoder, out.ids.back(), frame, c, error);
  }
  const auto records = frame_records(frame, **peaks, calibration, *sh.tables, by_precursor);
  // A PASEF selection's record i is the frame's row i: its precursor's 1/K0
  // as its summed spectrum (--ms2 precursor) gives it.
  const bool by_rows = frame.msms_type == kPasef && !sh.tables->without_rows(frame);
  const mzml::FrameAcquisition acquisition =
      by_rows ? sh.tables->for_frame(frame, by_precursor) : mzml::FrameAcquisition{};
  for (size_t i = 0; i < records.size(); ++i) {
    std::optional<double> selected_inv_mobility;
    if (by_rows && i < acquisition.precursors.size() && acquisition.precursors[i]) {
      const types::Precursor& p = *acquisition.precursors[i];
      const types::Frame& timed = sh.run->frames()[engine::precursor_frame(*sh.run, p, position)];
      selected_inv_mobility = engine::precursor_inv_mobility(sh.calibration->for_frame(timed), p);
    }
    out.starts.push_back(out.text.size());
    const cc::types::SpectrumRecord& record = records[i];
    out.ids.push_back(record_id(record.native_id, first_scan + i));
    if (!append_spectrum(out.text, sh, scratch.encoder, out.ids.back(), record,
                         selected_inv_mobility, error)) {
      return false;
    }
    if (record.precursor && record.precursor->precursor_native_id) {
      note_parent_ref(out, parent_ms1_frame(sh, *record.precursor->precursor_native_id));
    }
  }
  return true;
}

// The frames of a precursor whose spectrum failed that do not decode, so
// that the failure names them.
void undecodable_frames(FrameText& out, const Shared& sh, const engine::PrecursorPlan::Entry& entry,
                        Scratch& scratch) {
  for (const engine::Selection& s : entry.selections) {
    const auto position = sh.run->find_frame(s.frame_id);
    if (!position || out.failed_frames.contains(s.frame_id)) continue;
    auto peaks = scratch.cache.peaks(*sh.run, *position);
    if (!peaks) out.failed_frames.emplace(s.frame_id, std::move(peaks.error()));
  }
}

FrameText frame_text(const Shared& sh, size_t k, Scratch& scratch) {
  FrameText out;
  try {
    const size_t position = sh.selected[k];
    const types::Frame& frame = (*sh.frames)[position];
    std::string error;
    if (!frame_spectra(out, sh, frame, position, sh.first_scan[k], scratch, error)) {
      out.encoding_error = "frame " + std::to_string(frame.id) + ": " + error;
      return out;
    }
    if (out.error) return out;
    for (size_t e : sh.completing[k]) {
      const engine::PrecursorPlan::Entry& entry = sh.plan->entries[e];
      auto spectrum =
          engine::precursor_spectrum(*sh.run, entry, sh.options->centroid, scratch.cache);
      if (!spectrum) {
        out.failed_precursors.emplace(entry.precursor.id, spectrum.error().message());
        undecodable_frames(out, sh, entry, scratch);
        continue;
      }
      // Numbered after the frame's own spectra, in the order of `completing`.
      const uint64_t number = sh.first_scan[k] + out.ids.size() + (out.failed_precursors.size());
      out.starts.push_back(out.text.size());
      out.ids.push_back(numbered_id(precursor_native_id(entry.precursor.id), number));
      if (sh.options->format == Format::Mgf) {
        append_mgf(out.text, *spectrum);
      } else if (!append_precursor_spectrum(out.text, sh, scratch.encoder, out.ids.back(),
                                            *spectrum, error)) {
        out.encoding_error = "precursor " + std::to_string(entry.precursor.id) + ": " + error;
        return out;
      } else {
        note_parent_ref(
            out, parent_ms1_frame(sh, mzml::frame_native_id(spectrum->precursor.parent_frame_id)));
      }
    }
  } catch (const std::bad_alloc&) {
    out.out_of_memory = true;
  }
  return out;
}

// The model and the reason when the bundle's m/z calibration fell back to
// the acquisition range, which the document records.
std::optional<std::pair<std::string, std::string>> calibration_fallback(
    const calibration::BundleCalibration& c) {
  if (c.model_kind != calibration::MzModelKind::RangeFallback) return std::nullopt;
  return std::pair{std::string(calibration::model_kind_name(c.model_kind)),
                   c.fallback_reason.value_or("")};
}

void user_param(std::string& out, int depth, std::string_view name, std::string_view value) {
  indent(out, depth);
  out.append("<userParam name=\"");
  append_escaped(out, name);
  out.append("\" value=\"");
  append_escaped(out, value);
  out.append("\" type=\"xsd:string\"/>\n");
}

// Comment lines before the first entry of an MGF file: the calibration
// fallback, when there is one, one line each, so that the file says how its
// m/z values were made.
std::string mgf_header(const calibration::BundleCalibration& c) {
  std::string h;
  const auto fallback = calibration_fallback(c);
  if (!fallback) return h;
  auto line = [&](std::string_view label, std::string_view value) {
    h.append("# ");
    h.append(label);
    for (char ch : value) h.push_back(ch == '\n' || ch == '\r' ? ' ' : ch);
    h.push_back('\n');
  };
  line("m/z calibration model: ", fallback->first);
  line("m/z calibration fallback reason: ", fallback->second);
  h.push_back('\n');
  return h;
}

std::string header(const mzml::SourceData& data, const cc::types::RunMetadata& run,
                   const std::string& bundle, bool has_chromatograms, bool tic_chromatogram,
                   const DocumentForm& form = DocumentForm{}) {
  bool ms1 = false, msn = false;
  for (const types::Frame& f : data.frames) {
    ms1 |= f.msms_type == kMs1;
    msn |= f.msms_type == kPasef || f.msms_type == kDia;
  }
  std::string source_name = data.source_file_name;
  std::filesystem::path absolute = std::filesystem::absolute(bundle).lexically_normal();
  if (!absolute.has_filename()) absolute = absolute.parent_path();  // a trailing separator
  if (source_name.empty()) source_name = text::lossy_utf8(absolute.filename().string());
  const std::string location = text::lossy_utf8(absolute.parent_path().string());

  std::string h;
  h.append("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n");
  if (form.indexed) {
    h.append(
        "<indexedmzML xmlns=\"http://psi.hupo.org/ms/mzml\" "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
        "xsi:schemaLocation=\"http://psi.hupo.org/ms/mzml "
        "http://psidev.info/files/ms/mzML/xsd/mzML1.1.2_idx.xsd\">\n");
  }
  h.append(
      "  <mzML xmlns=\"http://psi.hupo.org/ms/mzml\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xsi:schemaLocation=\"http://psi.hupo.org/ms/mzml "
      "http://psidev.info/files/ms/mzML/xsd/mzML1.1.0.xsd\" version=\"1.1.0\">\n");
  h.append(form.cv.empty() ? "    <cvList count=\"2\">\n" : "    <cvList count=\"3\">\n");
  h.append(
      "      <cv id=\"PSI-MS\" fullName=\"PSI-MS\" "
      "URI=\"http://purl.obolibrary.org/obo/ms/psi-ms.obo\" version=\"4.1.258\"/>\n"
      "      <cv id=\"UO\" fullName=\"UNIT-ONTOLOGY\" "
      "URI=\"http://purl.obolibrary.org/obo/uo.obo\" "
      "version=\"releases/2026-07-31\"/>\n");
  h.append(form.cv);
  h.append(
      "    </cvList>\n"
      "    <fileDescription>\n"
      "      <fileContent>\n");
  if (ms1) param(h, 8, kMs1Spectrum);
  if (msn) param(h, 8, kMsnSpectrum);
  if (has_chromatograms) param(h, 8, tic_chromatogram ? kTicChromatogram : kSrmChromatogram);
  h.append(form.file_content);
  h.append(
      "      </fileContent>\n"
      "      <sourceFileList count=\"1\">\n"
      "        <sourceFile id=\"");
  h.append(kSourceFileId);
  h.append("\" name=\"");
  append_escaped(h, source_name);
  h.append("\" location=\"file://");
  append_escaped(h, location);
  h.append("\">\n");
  param_cv(h, 10, run.source_file_format);
  param_cv(h, 10, run.native_id_format);
  h.append(
      "        </sourceFile>\n"
      "      </sourceFileList>\n"
      "    </fileDescription>\n");
  h.append(form.after_file_description);
  const bool acquisition = run.acquisition_software_name.has_value();
  h.append(acquisition ? "    <softwareList count=\"2\">\n" : "    <softwareList count=\"1\">\n");
  h.append("      <software id=\"");
  h.append(kSoftwareId);
  h.append("\" version=\"");
  append_escaped(h, run.software_version);
  h.append("\">\n");
  param_text(h, 8, {"MS:1000799", "custom unreleased software tool"}, run.software_name);
  h.append("      </software>\n");
  if (acquisition) {
    h.append("      <software id=\"acquisition_software\" version=\"");
    append_escaped(h, run.acquisition_software_version.value_or("unknown"));
    h.append("\">\n");
    param_text(h, 8, {"MS:1001455", "acquisition software"}, *run.acquisition_software_name);
    h.append("      </software>\n");
  }
  h.append("    </softwareList>\n");
  h.append(form.after_software);
  h.append(
      "    <instrumentConfigurationList count=\"1\">\n"
      "      <instrumentConfiguration id=\"");
  h.append(kInstrumentId);
  h.append("\">\n");
  param_cv(h, 8, run.instrument);
  if (run.instrument_serial_number && !run.instrument_serial_number->empty()) {
    param_text(h, 8, kSerialNumber, *run.instrument_serial_number);
  }
  h.append("        <componentList count=\"3\">\n          <source order=\"1\">\n");
  param(h, 12, {"MS:1000008", "ionization type"});
  h.append("          </source>\n          <analyzer order=\"2\">\n");
  param(h, 12, {"MS:1000084", "time-of-flight"});
  h.append("          </analyzer>\n          <detector order=\"3\">\n");
  param(h, 12, {"MS:1000026", "detector type"});
  h.append(
      "          </detector>\n"
      "        </componentList>\n"
      "      </instrumentConfiguration>\n"
      "    </instrumentConfigurationList>\n"
      "    <dataProcessingList count=\"1\">\n"
      "      <dataProcessing id=\"");
  h.append(kProcessingId);
  h.append("\">\n        <processingMethod order=\"0\" softwareRef=\"");
  h.append(kSoftwareId);
  h.append("\">\n");
  param(h, 10, {"MS:1000544", "Conversion to mzML"});
  if (const auto fallback = calibration_fallback(data.calibration)) {
    user_param(h, 10, "m/z calibration model", fallback->first);
    user_param(h, 10, "m/z calibration fallback reason", fallback->second);
  }
  h.append(
      "        </processingMethod>\n"
      "      </dataProcessing>\n"
      "    </dataProcessingList>\n"
      "    <run id=\"");
  h.append(xml_id(source_name));
  h.append("\" defaultInstrumentConfigurationRef=\"");
  h.append(kInstrumentId);
  h.append("\" defaultSourceFileRef=\"");
  h.append(kSourceFileId);
  h.push_back('"');
  if (run.start_timestamp) {
    h.append(" startTimeStamp=\"");
    append_escaped(h, *run.start_timestamp);
    h.push_back('"');
  }
  h.append(">\n");
  return h;
}

bool append_chromatogram(std::string& out, ArrayEncoder& encoder, const Storages& st,
                         uint64_t index, const cc::types::ChromatogramRecord& c,
                         std::string& error) {
  const int d = 8;
  out.append("      <chromatogram index=\"");
  append_uint(out, index);
  out.append("\" id=\"");
  append_escaped(out, c.id);
  out.append("\" defaultArrayLength=\"");
  append_uint(out, c.time_sec.size());
  out.append("\">\n");
  if (c.chromatogram_type) {
    param_cv(out, d, *c.chromatogram_type);
  } else {
    param(out, d, kChromatogramType);
  }
  if (finite(c.precursor_mz)) {
    indent(out, d);
    out.append("<precursor>\n");
    indent(out, d + 2);
    out.append("<isolationWindow>\n");
    param(out, d + 4, kTargetMz, *c.precursor_mz, kMz);
    indent(out, d + 2);
    out.append("</isolationWindow>\n");
    indent(out, d + 2);
    out.append("<activation>\n");
    param(out, d + 4, kDissociationMethod);
    indent(out, d + 2);
    out.append("</activation>\n");
    indent(out, d);
    out.append("</precursor>\n");
  }
  indent(out, d);
  out.append("<binaryDataArrayList count=\"2\">\n");
  if (!encoder.append(out, d + 2, kTimeArray, std::span<const float>(c.time_sec), st.time, error) ||
      !encoder.append(out, d + 2, kIntensityArray, std::span<const float>(c.intensity),
                      st.intensity, error)) {
    return false;
  }
  indent(out, d);
  out.append("</binaryDataArrayList>\n      </chromatogram>\n");
  return true;
}

std::string digits_padded(uint64_t value, size_t width) {
  std::string s = std::to_string(value);
  if (s.size() < width) s.insert(0, width - s.size(), '0');
  return s;
}

// A frame id that more than one Frames row carries, if any.
std::optional<uint32_t> duplicate_frame_id(const std::vector<types::Frame>& frames) {
  std::vector<uint32_t> ids;
  ids.reserve(frames.size());
  for (const types::Frame& f : frames) ids.push_back(f.id);
  std::sort(ids.begin(), ids.end());
  const auto twice = std::adjacent_find(ids.begin(), ids.end());
  if (twice == ids.end()) return std::nullopt;
  return *twice;
}

// An id that `ids` holds more than once, if any.
std::optional<std::string> repeated_id(const std::vector<std::string>& ids) {
  std::vector<size_t> order(ids.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return id_source(ids[a]) < id_source(ids[b]); });
  const auto twice = std::adjacent_find(order.begin(), order.end(), [&](size_t a, size_t b) {
    return id_source(ids[a]) == id_source(ids[b]);
  });
  if (twice == order.end()) return std::nullopt;
  return std::string(id_source(ids[*twice]));
}

// The PRM frames with target rows whose peaks do not decode, with why.
std::expected<std::map<uint32_t, error::Error>, ConvertError> undecodable_prm_frames(
    const reader::Reader& reader, const std::vector<types::Frame>& frames) {
  std::map<uint32_t, error::Error> bad;
  for (const types::Frame& frame : frames) {
    if (frame.msms_type != kPrm) continue;
    auto rows = reader.prm_msms_info_for_frame(frame.id);
    if (!rows) return Failure(ConvertError::bundle(std::move(rows.error()), frame.id));
    if (rows->empty()) continue;
    auto peaks = reader.decode_peaks(frame);
    if (!peaks) bad.emplace(frame.id, std::move(peaks.error()));
  }
  return bad;
}

// The run's chromatograms: total ion current and base peak from the Frames
// table, and the PRM target traces, which need the PRM frames decoded. A PRM
// frame that does not decode fails them all; it is then looked for, and
// either named in the failure or, with `skip_corrupt`, added to `skipped`
// and left out of the target traces (its total and base peak points stay).
std::expected<std::vector<cc::types::ChromatogramRecord>, ConvertError> read_chromatograms(
    const reader::Reader& reader, const std::vector<types::Frame>& frames, bool skip_corrupt,
    std::map<uint32_t, std::string>& skipped) {
  auto collect = [](const std::vector<types::Frame>& from, const reader::Reader& r)
      -> std::expected<std::vector<cc::types::ChromatogramRecord>, std::string> {
    std::vector<cc::types::ChromatogramRecord> out;
    auto it = mzml::chromatogram_iter(r, from);
    while (auto item = it->next()) {
      if (!item->has_value()) return std::unexpected(item->error().message());
      out.push_back(std::move(**item));
    }
    return out;
  };
  auto whole = collect(frames, reader);
  if (whole) return std::move(*whole);
  auto bad = undecodable_prm_frames(reader, frames);
  if (!bad) return Failure(std::move(bad.error()));
  if (bad->empty()) return Failure(ConvertError::make(ConvertError::Kind::Bundle, whole.error()));
  if (!skip_corrupt) {
    auto& [id, e] = *bad->begin();
    return Failure(ConvertError::bundle(std::move(e), id));
  }
  // The frames stay, for their points of the summary traces, but no longer
  // as PRM frames, so they are not decoded again.
  std::vector<types::Frame> kept = frames;
  for (types::Frame& f : kept) {
    if (auto it = bad->find(f.id); it != bad->end()) f.msms_type = kNotDecoded;
  }
  auto rest = collect(kept, reader);
  if (!rest) return Failure(ConvertError::make(ConvertError::Kind::Bundle, rest.error()));
  for (const auto& [id, e] : *bad) skipped.emplace(id, frame_message(e, id));
  return std::move(*rest);
}

ConvertError engine_failure(const engine::Error& e) {
  if (e.kind() == engine::Error::Kind::Bundle) return ConvertError::bundle(e.bundle_error());
  if (e.kind() == engine::Error::Kind::OutOfMemory) {
    return ConvertError::make(ConvertError::Kind::OutOfMemory, e.message());
  }
  return ConvertError::make(ConvertError::Kind::Bundle, e.message());
}

}  // namespace

std::expected<mzml::SourceData, ConvertError> run_source_data(const engine::Run& run,
                                                              std::string source_file_name) {
  const reader::Reader& reader = run.reader();
  auto metadata = reader.metadata();
  if (!metadata) return Failure(ConvertError::bundle(std::move(metadata.error())));
  auto serial = reader.instrument_serial_number();
  if (!serial) return Failure(ConvertError::bundle(std::move(serial.error())));
  if (!run.calibration()) return Failure(ConvertError::bundle(run.calibration().error()));
  return mzml::SourceData{std::move(*metadata), std::move(*serial), *run.calibration(),
                          run.frames(), std::move(source_file_name)};
}

namespace {

// A failure to write the output file.
Failure output_error(std::string message) {
  return Failure(ConvertError::make(ConvertError::Kind::Output, std::move(message)));
}

// Whether MS2 spectra go by precursor: always in MGF, in mzML with --ms2
// precursor.
bool spectra_by_precursor(const MzmlOptions& options) {
  return options.format == Format::Mgf || options.ms2 == Ms2Mode::Precursor;
}

std::expected<engine::Run, ConvertError> open_run(const std::string& bundle) {
  auto opened = engine::Run::open(bundle);
  if (!opened) {
    const engine::Error& e = opened.error();
    if (e.kind() == engine::Error::Kind::Bundle) {
      return Failure(ConvertError::bundle(e.bundle_error()));
    }
    return Failure(ConvertError::make(ConvertError::Kind::Bundle, e.message()));
  }
  return std::move(*opened);
}

// What the document reads of the run besides its chromatograms.
struct DocumentInputs {
  mzml::SourceData data;
  RunTables tables;
  engine::PrecursorPlan plan;  // empty unless spectra go by precursor
};

std::expected<DocumentInputs, ConvertError> read_inputs(const engine::Run& run,
                                                        const std::string& bundle,
                                                        const MzmlOptions& options) {
  // The run's name: the last component of the path (none for "/" or ".",
  // then the header takes the directory's own name).
  const auto name = mzml::last_path_component(bundle);
  auto source = run_source_data(run, name ? text::lossy_utf8(*name) : std::string());
  if (!source) return Failure(std::move(source.error()));
  auto tables = RunTables::read(run);
  if (!tables) return Failure(engine_failure(tables.error()));
  engine::PrecursorPlan plan;
  if (spectra_by_precursor(options)) {
    auto planned = engine::plan_precursors(run, std::nullopt);
    if (!planned)
      return Failure(ConvertError::make(ConvertError::Kind::Bundle, planned.error().message()));
    plan = std::move(*planned);
  }
  if (auto duplicate = duplicate_frame_id(source->frames)) {
    return Failure(ConvertError::make(
        ConvertError::Kind::Bundle,
        "frame id " + std::to_string(*duplicate) +
            " appears in more than one Frames row; its spectra would share one id"));
  }
  return DocumentInputs{std::move(*source), std::move(*tables), std::move(plan)};
}

// The chromatograms of an mzML document (an MGF file has none); they are
// read before any spectrum.
std::expected<std::vector<cc::types::ChromatogramRecord>, ConvertError> document_chromatograms(
    const reader::Reader& reader, const std::vector<types::Frame>& frames,
    const MzmlOptions& options, std::map<uint32_t, std::string>& skipped) {
  if (options.format == Format::Mgf) return std::vector<cc::types::ChromatogramRecord>{};
  return read_chromatograms(reader, frames, options.skip_corrupt, skipped);
}

// What the workers read, with no frame selected yet.
Shared shared_state(const engine::Run& run, const DocumentInputs& inputs,
                    const MzmlOptions& options) {
  Shared sh{};
  sh.run = &run;
  sh.calibration = &inputs.data.calibration;
  sh.tables = &inputs.tables;
  sh.frames = &inputs.data.frames;
  sh.plan = &inputs.plan;
  sh.options = &options;
  sh.storages = storages_for(options);
  return sh;
}

// Selects the frames with output, the plan entries each completes and the
// run's MS1 frames into `sh`; returns the number of spectra the document
// holds when nothing is skipped.
uint64_t select_frames(Shared& sh) {
  const std::vector<types::Frame>& frames = *sh.frames;
  const engine::PrecursorPlan& plan = *sh.plan;
  const bool mgf = sh.options->format == Format::Mgf;
  const bool by_precursor = spectra_by_precursor(*sh.options);
  // A precursor is written after the last frame of its selections; one that
  // names a frame the run lacks fails with the first frame.
  std::vector<std::vector<size_t>> completing_at(frames.size());
  for (size_t e = 0; e < plan.entries.size(); ++e) {
    const auto& entry = plan.entries[e];
    completing_at[entry.missing_frame ? 0 : entry.last_frame].push_back(e);
  }
  uint64_t total = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    const types::Frame& f = frames[i];
    if (f.msms_type == kMs1) {
      if (sh.ms1_frame_ids.size() <= f.id) sh.ms1_frame_ids.resize(size_t{f.id} + 1);
      sh.ms1_frame_ids[f.id] = true;
    }
    size_t n = 0;
    if (!mgf) n = frame_spectrum_count(f, *sh.tables, by_precursor);
    if (f.msms_type == kMs1 && n > 0) {
      if (sh.ms1_scan.size() <= f.id) sh.ms1_scan.resize(size_t{f.id} + 1);
      sh.ms1_scan[f.id] = total + 1;
    }
    n += completing_at[i].size();
    if (n == 0) continue;
    sh.first_scan.push_back(total + 1);
    sh.selected.push_back(i);
    sh.completing.push_back(std::move(completing_at[i]));
    total += n;
  }
  return total;
}

// Writes what comes before the spectra: the MGF comment header, or the mzML
// header and the opening of the spectrum list. Returns where the spectrum
// count starts in the file (0 for MGF).
std::expected<uint64_t, ConvertError> write_head(
    OutputFile& file, const mzml::SourceData& data, const std::string& bundle,
    const MzmlOptions& options, const std::vector<cc::types::ChromatogramRecord>& chromatograms,
    uint64_t total) {
  if (options.format == Format::Mgf) {
    if (auto ok = file.write(mgf_header(data.calibration)); !ok) return output_error(ok.error());
    return uint64_t{0};
  }
  bool tic_chromatogram = false;
  for (const auto& c : chromatograms) tic_chromatogram |= c.id == "TIC";
  const cc::types::RunMetadata metadata = mzml::run_metadata_for(
      data.metadata, data.source_file_name, data.instrument_serial_number, data.calibration);
  if (auto ok =
          file.write(header(data, metadata, bundle, !chromatograms.empty(), tic_chromatogram));
      !ok) {
    return output_error(ok.error());
  }
  if (auto ok = file.write("      <spectrumList count=\""); !ok) return output_error(ok.error());
  // With frames skipped the count is known only at the end: it is written
  // with room for the largest and patched, keeping every offset.
  const uint64_t count_at = file.offset();
  if (auto ok = file.write(std::to_string(total) + "\" defaultDataProcessingRef=\"" +
                           kProcessingId + "\">\n");
      !ok) {
    return output_error(ok.error());
  }
  return count_at;
}

// By frame id, what became of an MS1 frame's spectrum.
enum class Ms1State : uint8_t { Unseen, Written, Skipped };

// A parent reference written before its parent's fate was known.
struct Pending {
  uint64_t at;  // in the file
  size_t length;
  uint32_t frame;
};

// The in-order end of the pipeline: takes each selected frame's text as it
// comes, writes its spectra and records their offsets and ids for the index.
// It keeps what became of each MS1 frame, so that a reference to a skipped
// parent is left out, and the first failure, which stops the run.
struct SpectrumWriter {
  SpectrumWriter(OutputFile& file, const Shared& sh, uint64_t total, const Progress& progress,
                 MzmlSummary& summary)
      : file(file), sh(sh), total(total), progress(progress), summary(summary) {
    offsets.reserve(total);
  }

  bool consume(size_t k, FrameText done);

  OutputFile& file;
  const Shared& sh;
  const uint64_t total;
  const Progress& progress;
  MzmlSummary& summary;  // takes the skipped frames and precursors

  std::vector<uint64_t> offsets;  // of each spectrum (0 in MGF)
  std::vector<std::string> ids;   // and its native id (mzML only)
  std::vector<Ms1State> ms1_state;
  std::vector<Pending> pending_refs;
  std::optional<ConvertError> failed;

 private:
  bool take_failures(const types::Frame& frame, FrameText& done);
  bool write_frame(FrameText& done);

  std::string index_text;  // a spectrum's opening, up to its index
};

// Records the frame's failures as skipped with --skip-corrupt; otherwise
// keeps the first as the run's failure and returns false.
bool SpectrumWriter::take_failures(const types::Frame& frame, FrameText& done) {
  const MzmlOptions& options = *sh.options;
  if (done.out_of_memory) {
    failed = ConvertError::make(ConvertError::Kind::OutOfMemory, "out of memory");
    return false;
  }
  if (done.encoding_error) {
    failed = ConvertError::make(ConvertError::Kind::Encoding, *done.encoding_error);
    return false;
  }
  if (done.error) {
    if (!options.skip_corrupt) {
      failed = ConvertError::bundle(std::move(*done.error), frame.id);
      return false;
    }
    summary.skipped.emplace(frame.id, frame_message(*done.error, frame.id));
  }
  if (!done.failed_frames.empty()) {
    auto& [id, e] = *done.failed_frames.begin();
    if (!options.skip_corrupt) {
      failed = ConvertError::bundle(std::move(e), id);
      return false;
    }
    for (auto& [bad, why] : done.failed_frames) {
      summary.skipped.emplace(bad, frame_message(why, bad));
    }
  }
  if (!done.failed_precursors.empty()) {
    if (!options.skip_corrupt) {
      failed =
          ConvertError::make(ConvertError::Kind::Bundle, done.failed_precursors.begin()->second);
      return false;
    }
    summary.skipped_precursors.merge(done.failed_precursors);
  }
  return true;
}

// Writes the frame's spectra, each with its opening and index in mzML.
bool SpectrumWriter::write_frame(FrameText& done) {
  const MzmlOptions& options = *sh.options;
  const bool mgf = options.format == Format::Mgf;
  size_t next_ref = 0;
  for (size_t s = 0; s < done.starts.size(); ++s) {
    const size_t end = s + 1 < done.starts.size() ? done.starts[s + 1] : done.text.size();
    std::string_view text =
        std::string_view(done.text).substr(done.starts[s], end - done.starts[s]);
    // With frames skipped, a reference to a parent that was skipped is
    // left out; one to a parent still to come is blanked at the end if
    // that one is skipped too.
    std::string_view after;
    std::optional<Pending> pending;
    while (next_ref < done.parent_refs.size() && done.parent_refs[next_ref].spectrum < s) {
      ++next_ref;
    }
    if (options.skip_corrupt && next_ref < done.parent_refs.size() &&
        done.parent_refs[next_ref].spectrum == s) {
      const ParentRef& ref = done.parent_refs[next_ref];
      const size_t cut = ref.at - done.starts[s];
      const Ms1State state = ref.frame < ms1_state.size() ? ms1_state[ref.frame] : Ms1State{};
      if (state == Ms1State::Skipped) {
        after = text.substr(cut + ref.length);
        text = text.substr(0, cut);
      } else if (state == Ms1State::Unseen) {
        pending = Pending{cut, ref.length, ref.frame};
      }
    }
    std::expected<void, std::string> ok;
    if (mgf) {
      ok = file.write(text);
      offsets.push_back(0);
    } else {
      offsets.push_back(file.offset() + 6);  // at '<', after the indent
      ids.push_back(std::move(done.ids[s]));
      index_text.assign(kSpectrumOpen);
      append_uint(index_text, offsets.size() - 1);
      ok = file.write(index_text);
      if (pending) pending->at += file.offset();
      if (ok) ok = file.write(text);
      if (ok && !after.empty()) ok = file.write(after);
      if (pending) pending_refs.push_back(*pending);
    }
    if (!ok) {
      failed = ConvertError::make(ConvertError::Kind::Output, ok.error());
      return false;
    }
  }
  return true;
}

bool SpectrumWriter::consume(size_t k, FrameText done) {
  const types::Frame& frame = (*sh.frames)[sh.selected[k]];
  if (!take_failures(frame, done)) return false;
  if (!write_frame(done)) return false;
  if (frame.msms_type == kMs1) {
    if (ms1_state.size() <= frame.id) ms1_state.resize(size_t{frame.id} + 1);
    ms1_state[frame.id] = done.error ? Ms1State::Skipped : Ms1State::Written;
  }
  if (progress && !progress(offsets.size(), total)) {
    failed = ConvertError::make(ConvertError::Kind::Cancelled, "cancelled");
    return false;
  }
  return true;
}

// Makes the selected frames' text on every thread and hands it to `writer`
// in order; then refuses a document in which two spectra share an id.
std::expected<void, ConvertError> write_spectra(SpectrumWriter& writer,
                                                const MzmlOptions& options) {
  const unsigned threads =
      options.threads ? options.threads : static_cast<unsigned>(tbb::info::default_concurrency());
  const Shared& sh = writer.sh;
  engine::ordered_tbb<Scratch, FrameText>(
      sh.selected.size(), threads, size_t{threads} * kFramesInFlightPerThread,
      [&] {
        return Scratch{engine::FrameCache(), ArrayEncoder(options.compression, options.zlib_level)};
      },
      [&](size_t k, Scratch& scratch) { return frame_text(sh, k, scratch); },
      [&](size_t k, FrameText done) { return writer.consume(k, std::move(done)); });
  if (writer.failed) return Failure(std::move(*writer.failed));
  writer.summary.spectra = writer.offsets.size();
  // Rows repeated in the acquisition tables can still give two spectra one
  // source (their ids differing only by number); the file is not kept then.
  if (auto twice = repeated_id(writer.ids)) {
    return Failure(ConvertError::make(ConvertError::Kind::Bundle,
                                      "two spectra would share the source \"" + *twice +
                                          "\" (repeated rows in the bundle's tables)"));
  }
  return {};
}

// Closes the spectrum list, writes the chromatogram list, if any, and closes
// the run; returns where each chromatogram starts.
std::expected<std::vector<uint64_t>, ConvertError> write_chromatogram_list(
    OutputFile& file, const std::vector<cc::types::ChromatogramRecord>& chromatograms,
    const MzmlOptions& options, const Storages& storages) {
  if (auto ok = file.write("      </spectrumList>\n"); !ok) return output_error(ok.error());
  std::vector<uint64_t> offsets;
  if (!chromatograms.empty()) {
    std::string text = "      <chromatogramList count=\"" + std::to_string(chromatograms.size()) +
                       "\" defaultDataProcessingRef=\"" + kProcessingId + "\">\n";
    ArrayEncoder encoder(options.compression, options.zlib_level);
    std::string error;
    for (size_t i = 0; i < chromatograms.size(); ++i) {
      if (auto ok = file.write(text); !ok) return output_error(ok.error());
      text.clear();
      offsets.push_back(file.offset() + 6);
      if (!append_chromatogram(text, encoder, storages, i, chromatograms[i], error)) {
        return Failure(ConvertError::make(ConvertError::Kind::Encoding,
                                          "chromatogram " + chromatograms[i].id + ": " + error));
      }
    }
    text.append("      </chromatogramList>\n");
    if (auto ok = file.write(text); !ok) return output_error(ok.error());
  }
  if (auto ok = file.write("    </run>\n  </mzML>\n"); !ok) return output_error(ok.error());
  return offsets;
}

// Writes the index: spectra by native id in document order, then
// chromatograms; and the index's offset, up to the checksum.
std::expected<void, ConvertError> write_index(
    OutputFile& file, const SpectrumWriter& spectra,
    const std::vector<cc::types::ChromatogramRecord>& chromatograms,
    const std::vector<uint64_t>& chromatogram_offsets) {
  const uint64_t index_at = file.offset() + 2;  // at '<', after the indent
  std::string index =
      chromatograms.empty() ? "  <indexList count=\"1\">\n" : "  <indexList count=\"2\">\n";
  index.append("    <index name=\"spectrum\">\n");
  auto offset_line = [&](const std::string& id, uint64_t at) {
    index.append("      <offset idRef=\"");
    append_escaped(index, id);
    index.append("\">");
    append_uint(index, at);
    index.append("</offset>\n");
  };
  for (size_t i = 0; i < spectra.ids.size(); ++i) {
    offset_line(spectra.ids[i], spectra.offsets[i]);
    if (index.size() > (size_t{1} << 20)) {
      if (auto ok = file.write(index); !ok) return output_error(ok.error());
      index.clear();
    }
  }
  index.append("    </index>\n");
  if (!chromatograms.empty()) {
    index.append("    <index name=\"chromatogram\">\n");
    for (size_t i = 0; i < chromatograms.size(); ++i) {
      offset_line(chromatograms[i].id, chromatogram_offsets[i]);
    }
    index.append("    </index>\n");
  }
  index.append("  </indexList>\n  <indexListOffset>");
  append_uint(index, index_at);
  index.append("</indexListOffset>\n  <fileChecksum>");
  if (auto ok = file.write(index); !ok) return output_error(ok.error());
  return {};
}

// Patches what was known only at the end, keeping every offset: the
// spectrum count when spectra were skipped and the parent references whose
// parent was not written. Then writes the checksum of all before it and the
// document's end.
std::expected<void, ConvertError> patch_and_checksum(OutputFile& file,
                                                     const SpectrumWriter& spectra,
                                                     uint64_t count_at) {
  bool patched = false;
  if (spectra.summary.spectra != spectra.total) {
    const size_t width = std::to_string(spectra.total).size();
    if (auto ok = file.overwrite_at(count_at, digits_padded(spectra.summary.spectra, width)); !ok) {
      return output_error(ok.error());
    }
    patched = true;
  }
  for (const Pending& ref : spectra.pending_refs) {
    if (ref.frame < spectra.ms1_state.size() && spectra.ms1_state[ref.frame] == Ms1State::Written) {
      continue;
    }
    // Spaces between the attributes keep every offset.
    if (auto ok = file.overwrite_at(ref.at, std::string(ref.length, ' ')); !ok) {
      return output_error(ok.error());
    }
    patched = true;
  }
  if (patched) {
    if (auto ok = file.rehash(); !ok) return output_error(ok.error());
  }
  const std::string checksum = file.digest().hex_digest();
  if (auto ok = file.write(checksum + "</fileChecksum>\n</indexedmzML>\n"); !ok) {
    return output_error(ok.error());
  }
  return {};
}

// Renames the finished file onto the output's name.
std::expected<void, ConvertError> commit_document(OutputFile& file, bool overwrite) {
  bool exists = false;
  if (auto ok = file.commit(overwrite, &exists); !ok) {
    return Failure(ConvertError::make(
        exists ? ConvertError::Kind::Exists : ConvertError::Kind::Output,
        exists ? std::string("file exists (use --force to overwrite)") : ok.error()));
  }
  return {};
}

std::expected<MzmlSummary, ConvertError> write_document(const std::string& bundle,
                                                        const std::string& output,
                                                        const MzmlOptions& options,
                                                        const Progress& progress) {
  auto run = open_run(bundle);
  if (!run) return Failure(std::move(run.error()));
  auto inputs = read_inputs(*run, bundle, options);
  if (!inputs) return Failure(std::move(inputs.error()));
  const mzml::SourceData& data = inputs->data;
  MzmlSummary summary;
  auto chromatograms = document_chromatograms(run->reader(), data.frames, options, summary.skipped);
  if (!chromatograms) return Failure(std::move(chromatograms.error()));
  Shared sh = shared_state(*run, *inputs, options);
  const uint64_t total = select_frames(sh);

  auto file = OutputFile::create(output);
  if (!file) return output_error(std::move(file.error()));
  auto count_at = write_head(*file, data, bundle, options, *chromatograms, total);
  if (!count_at) return Failure(std::move(count_at.error()));
  SpectrumWriter spectra(*file, sh, total, progress, summary);
  if (auto ok = write_spectra(spectra, options); !ok) return Failure(std::move(ok.error()));
  if (options.format != Format::Mgf) {
    auto chromatogram_offsets =
        write_chromatogram_list(*file, *chromatograms, options, sh.storages);
    if (!chromatogram_offsets) return Failure(std::move(chromatogram_offsets.error()));
    summary.chromatograms = chromatograms->size();
    if (auto ok = write_index(*file, spectra, *chromatograms, *chromatogram_offsets); !ok) {
      return Failure(std::move(ok.error()));
    }
    if (auto ok = patch_and_checksum(*file, spectra, *count_at); !ok) {
      return Failure(std::move(ok.error()));
    }
  }
  summary.bytes = file->offset();
  if (auto ok = commit_document(*file, options.overwrite); !ok) {
    return Failure(std::move(ok.error()));
  }
  return summary;
}

}  // namespace

std::string document_header(const mzml::SourceData& data, const std::string& bundle,
                            const DocumentForm& form) {
  const cc::types::RunMetadata metadata = mzml::run_metadata_for(
      data.metadata, data.source_file_name, data.instrument_serial_number, data.calibration);
  return header(data, metadata, bundle, false, false, form);
}

std::expected<MzmlSummary, ConvertError> write_mzml(const std::string& bundle,
                                                    const std::string& output,
                                                    const MzmlOptions& options,
                                                    const Progress& progress) {
  try {
    return write_document(bundle, output, options, progress);
  } catch (const std::bad_alloc&) {
    return Failure(ConvertError::make(ConvertError::Kind::OutOfMemory, "out of memory"));
  }
}

}  // namespace output
